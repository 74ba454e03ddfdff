// FastPitch: the loader of a non-autoregressive text-to-speech model
// (transformer encoder and decoder, duration and pitch predictors) with
// its HiFi-GAN vocoder in the same file, whose upsampling weights are
// re-laid out at load.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct fastpitch_tts_context;

struct fastpitch_tts_params {
  int32_t n_threads;     // 4; handed to the CPU backend unchanged
  int32_t verbosity;     // 1
  bool use_gpu;          // false
  int32_t param_i32_0;   // 0; carried into the context
  float param_f32_0;     // 1.0
  uint32_t param_u32_0;  // 0
};

struct fastpitch_tts_params fastpitch_tts_default_params(void);
struct fastpitch_tts_context* fastpitch_tts_init_from_file(const char* path, struct fastpitch_tts_params params);
void fastpitch_tts_free(struct fastpitch_tts_context* ctx);

#ifdef __cplusplus
}
#endif
