// BananaMind: the loader of an attention-based spectrogram text-to-speech
// model with its HiFi-GAN vocoder in the same file, whose upsampling
// weights are re-laid out and whose convolution kernels get F32 copies at
// load (unless the legacy vocoder switch is on).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct bananamind_tts_context;

struct bananamind_tts_params {
  int32_t n_threads;  // 4; handed to the CPU backend unchanged
  int32_t verbosity;  // 1
  bool use_gpu;       // false
};

struct bananamind_tts_params bananamind_tts_default_params(void);
struct bananamind_tts_context* bananamind_tts_init_from_file(const char* path, struct bananamind_tts_params params);
void bananamind_tts_free(struct bananamind_tts_context* ctx);

#ifdef __cplusplus
}
#endif
