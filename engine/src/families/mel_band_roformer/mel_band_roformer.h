// Mel-Band RoFormer: the loader of the band-split source separator (mel
// bands of the spectrogram through alternating time and frequency
// transformers, and a mask estimator per stem). It checks the architecture,
// resolves the separation gates into the context, and reads and checks the
// band layout the file stores as integer tensors.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mel_band_roformer_context;

struct mel_band_roformer_params {
  int32_t n_threads;  // 0; copied as given
  bool use_gpu;       // false; ORVIKASR_MELBAND_GPU decides when given
};

// The separation output; every part comes from malloc.
struct mel_band_roformer_result {
  int32_t n_stems;
  float** stems;
  float* extra;
};

struct mel_band_roformer_params mel_band_roformer_default_params(void);
struct mel_band_roformer_context* mel_band_roformer_init_from_file(const char* path,
                                                                   const struct mel_band_roformer_params* params);
void mel_band_roformer_free(struct mel_band_roformer_context* ctx);
void mel_band_roformer_result_free(struct mel_band_roformer_result* result);

#ifdef __cplusplus
}
#endif
