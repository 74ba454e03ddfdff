// CosyVoice3: the loader of a speech language model (a Qwen2-style decoder
// with its own speech-token embedding and head), and of its side files: the
// flow model (a diffusion transformer from speech tokens to mel frames),
// the HiFT vocoder (its residual-block convolutions packed for the CPU
// kernels, all or none) and the table of built-in voices.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct cosyvoice3_tts_context;

struct cosyvoice3_tts_context_params {
  int32_t n_threads;        // 4; below 1 means 4
  int32_t verbosity;        // 1
  bool use_gpu;             // true
  bool flash_attn;          // false; for the synthesis code
  float temperature;        // 0; the session sets 0.8
  uint64_t seed;            // 0 means 42
  int32_t reserved;         // 0
  int32_t top_k;            // 25
  float top_p;              // 0.8
  int32_t sampling_window;  // 10
  float sampling_ratio;     // 0.1
};

struct cosyvoice3_tts_context_params cosyvoice3_tts_context_default_params(void);
struct cosyvoice3_tts_context* cosyvoice3_tts_init_from_file(const char* path,
                                                             struct cosyvoice3_tts_context_params params);
// 0 when loaded, and when the section is already loaded; -1 on failure. A
// failed load leaves the section empty, so a later call starts afresh.
int32_t cosyvoice3_tts_init_flow_from_file(struct cosyvoice3_tts_context* ctx, const char* path);
int32_t cosyvoice3_tts_init_hift_from_file(struct cosyvoice3_tts_context* ctx, const char* path);
// 0 when the voices loaded (replacing any earlier set), -1 otherwise (the
// earlier set stays).
int32_t cosyvoice3_tts_init_voices_from_file(struct cosyvoice3_tts_context* ctx, const char* path);
void cosyvoice3_tts_free(struct cosyvoice3_tts_context* ctx);

#ifdef __cplusplus
}
#endif
