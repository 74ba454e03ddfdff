// Dots TTS: the loader of a Dots TTS model file (a decoder-only language
// model, a patch encoder over audio latents and a diffusion transformer,
// with their projection heads and latent statistics) and of its two side
// files, the vocoder and the CAM++ speaker encoder.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct dots_tts_context;

struct dots_tts_context_params {
  int32_t n_threads;  // 4, handed to the CPU backend
  int32_t verbosity;  // 1
  bool use_gpu;       // false
  float temperature;  // 0.7, for the synthesis code
  int64_t seed;       // 42; 0 means 42; seeds the context's generator
  int32_t synth_i1;   // 256, for the synthesis code
  int32_t synth_i2;   // 16, for the synthesis code
  float synth_f1;     // 3.0, for the synthesis code
  float synth_f2;     // 0.8, for the synthesis code
  bool synth_flag;    // false, for the synthesis code
};

struct dots_tts_context_params dots_tts_context_default_params(void);
// Null for a null or empty path (no message) and after a message otherwise.
struct dots_tts_context* dots_tts_init_from_file(const char* path, const struct dots_tts_context_params* params);
// 0, or -1 for a null argument or a file that does not load. A vocoder or
// speaker encoder already loaded is released first.
int32_t dots_tts_set_vocoder_path(struct dots_tts_context* ctx, const char* path);
int32_t dots_tts_set_speaker_path(struct dots_tts_context* ctx, const char* path);
void dots_tts_free(struct dots_tts_context* ctx);

#ifdef __cplusplus
}
#endif
