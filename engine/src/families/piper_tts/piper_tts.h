// Piper: the loader of a VITS-style text-to-speech model (text encoder over
// phoneme ids, stochastic duration predictor, coupling-layer flow with
// WaveNet-style stacks, HiFi-GAN-style decoder) with its phoneme-to-id map.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct piper_tts_context;

struct piper_tts_params {
  int32_t n_threads;     // 4; handed to the CPU backend unchanged
  int32_t verbosity;     // 1
  bool use_gpu;          // false; a GPU is asked for only when the byte is exactly 1
  float noise_scale;     // -1: the file's value; 0 or more replaces it
  float length_scale;    // -1
  float noise_w;         // -1
  uint32_t param_u32_0;  // 0; carried into the context
  uint32_t param_u32_1;  // 0
};

struct piper_tts_params piper_tts_default_params(void);
struct piper_tts_context* piper_tts_init_from_file(const char* path, struct piper_tts_params params);
void piper_tts_free(struct piper_tts_context* ctx);

#ifdef __cplusplus
}
#endif
