// FireRedTTS3: the loader of a transformer language model, a patch encoder
// over audio latents and a time-modulated DiT, with their speaker
// projections, stop head, default prompt and newline-separated tokenizer.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct fireredtts3_tts_context;

struct fireredtts3_tts_context_params {
  int32_t n_threads;     // 4; below 1 means 4
  int32_t verbosity;     // 1
  bool use_gpu;          // false
  uint64_t seed;         // 0 becomes 1234
  int32_t n_steps;       // below 1 becomes 10
  float guidance_scale;  // negative becomes 2.0
  float temperature;     // 0 or below becomes 0.5
  int32_t max_patches;   // below 1 becomes 400
};

struct fireredtts3_tts_context_params fireredtts3_tts_context_default_params(void);
struct fireredtts3_tts_context* fireredtts3_tts_init_from_file(const char* path,
                                                               struct fireredtts3_tts_context_params params);
// Attaches the ReDAE side file (codec and optional CAM++ encoder): 0 when it
// loaded and its codec tensors are bound, 1 otherwise. A context takes one
// ReDAE file in its lifetime; a second call is refused.
int32_t fireredtts3_tts_set_redae_path(struct fireredtts3_tts_context* ctx, const char* path);
void fireredtts3_tts_free(struct fireredtts3_tts_context* ctx);

#ifdef __cplusplus
}
#endif
