// Pocket TTS: the loader of a flow language model with a flow head and the
// Mimi codec (decoder transformer and SEANet decoder; with voice cloning
// also the encoder side), whose SEANet upsampler weights are re-laid out
// on the main backend while every other weight stays in host memory.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct pocket_tts_context;

struct pocket_tts_context_params {
  int32_t n_threads;  // 4; handed to the CPU backend unchanged
  int32_t verbosity;  // 1
  bool use_gpu;       // true
  float param_f32_0;  // 0.7; carried into the context
  int64_t seed;       // 0: a seed from the operating system's random source
  int32_t param_i32_0;  // 1
  float param_f32_1;    // 3.0
  float param_f32_2;    // 0.5
  int32_t param_i32_1;  // 0
};

struct pocket_tts_context_params pocket_tts_context_default_params(void);
struct pocket_tts_context* pocket_tts_init_from_file(const char* path, const struct pocket_tts_context_params* params);
// Releases the context; the cache that all contexts share goes with the last one.
void pocket_tts_free(struct pocket_tts_context* ctx);

#ifdef __cplusplus
}
#endif
