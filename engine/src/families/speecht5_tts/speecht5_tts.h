// SpeechT5 text-to-speech: the loader of an encoder-decoder transformer
// over a small token vocabulary with its HiFi-GAN-style vocoder in the same
// file, whose upsampling kernels are re-laid out and whose convolution
// kernels get F32 copies at load.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct speecht5_tts_context;

struct speecht5_tts_params {
  int32_t n_threads;   // 4; handed to the CPU backends unchanged
  int32_t verbosity;   // 1
  bool use_gpu;        // true
  float param_f32_0;   // 0.5; carried into the context
  int32_t max_len;     // 0: max_speech_positions / reduction_factor
  uint64_t param_u64;  // 0; not read
};

struct speecht5_tts_params speecht5_tts_default_params(void);
struct speecht5_tts_context* speecht5_tts_init(const char* path, struct speecht5_tts_params params);
void speecht5_tts_free(struct speecht5_tts_context* ctx);

#ifdef __cplusplus
}
#endif
