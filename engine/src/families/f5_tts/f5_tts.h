// F5-TTS: the loader of a flow-matching text-to-speech model (ConvNeXt text
// blocks, a diffusion transformer with adaptive norms) with a Vocos or a
// HiFi-GAN vocoder, whose text side and Vocos vocoder are kept as host
// float copies.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct f5_tts_context;

struct f5_tts_params {
  int32_t n_threads;         // 4; handed to the CPU backend unchanged
  int32_t verbosity;         // 1
  bool use_gpu;              // false
  int32_t seed;              // 42
  int32_t ode_steps;         // 0: the file's; above 0 replaces it
  float cfg_strength;        // 0: the file's; above 0 replaces it
  float sway_sampling_coef;  // 0: the file's; any other value replaces it
  float param_f32_0;         // 1.0; carried into the context
};

struct f5_tts_params f5_tts_default_params(void);
struct f5_tts_context* f5_tts_init_from_file(const char* path, struct f5_tts_params params);
void f5_tts_free(struct f5_tts_context* ctx);

#ifdef __cplusplus
}
#endif
