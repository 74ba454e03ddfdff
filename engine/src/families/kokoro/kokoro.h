// Kokoro: the loader of a StyleTTS2-style text-to-speech model (PL-BERT
// phoneme encoder, text encoder, prosody predictor, iSTFT generator) whose
// generator upsampling weights are re-laid out and whose 3-D F16
// convolution kernels are swapped for F32 copies at load.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kokoro_context;

struct kokoro_context_params {
  int32_t n_threads;  // 4; below 1 means 4
  int32_t verbosity;  // 1
  bool use_gpu;       // true
  bool flash_attn;    // true; carried into the context
  float param_f32_0;  // 1.0; carried into the context
  bool gen_gpu;       // the generator switches when the defaults are made
  char language[32];  // "en-us"
};

struct kokoro_context_params kokoro_context_default_params(void);
struct kokoro_context* kokoro_init_from_file(const char* path, struct kokoro_context_params params);
// Ignored for a null context or n below 1.
void kokoro_set_n_threads(struct kokoro_context* ctx, int32_t n);
void kokoro_free(struct kokoro_context* ctx);

#ifdef __cplusplus
}
#endif
