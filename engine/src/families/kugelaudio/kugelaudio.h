// KugelAudio: the loader of a decoder-only language model with a diffusion
// head and the decoder of an acoustic tokenizer, whose upsampling kernels
// are re-laid out at load.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kugelaudio_context;

struct kugelaudio_context_params {
  int32_t n_threads;    // 4; below 2 gives 1
  int32_t param_i32_0;  // 2048; carried into the context
  int32_t verbosity;    // 1
  bool use_gpu;         // true
  int32_t param_i32_1;  // 20
  float param_f32_0;    // 3.0
  uint32_t seed;        // 0: the current time in seconds
  bool flash_attn;      // true; carried into the context
};

struct kugelaudio_context_params kugelaudio_context_default_params(void);
struct kugelaudio_context* kugelaudio_init_from_file(const char* path, struct kugelaudio_context_params params);
void kugelaudio_free(struct kugelaudio_context* ctx);

#ifdef __cplusplus
}
#endif
