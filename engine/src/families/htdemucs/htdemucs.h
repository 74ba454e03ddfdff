// HTDemucs: the loader of the hybrid time/frequency source separator (a
// convolutional U-Net over the spectrogram and the waveform, joined by a
// cross-domain transformer). Every tensor is optional; three computation
// gates (graph, fused, GPU) are resolved from the record and the
// environment and kept process-wide for the separation run.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct htdemucs_context;

struct htdemucs_params {
  int32_t n_threads;  // 0; copied as given
  bool use_gpu;       // false; ORVIKASR_HTDEMUCS_GPU decides when given
};

// The separation output: one sample buffer per stem and a second array.
struct htdemucs_result {
  int32_t n_stems;
  float** stems;
  int32_t* lengths;
};

struct htdemucs_params htdemucs_default_params(void);
struct htdemucs_context* htdemucs_init_from_file(const char* path, struct htdemucs_params params);
void htdemucs_free(struct htdemucs_context* ctx);
void htdemucs_result_free(struct htdemucs_result* result);

#ifdef __cplusplus
}
#endif
