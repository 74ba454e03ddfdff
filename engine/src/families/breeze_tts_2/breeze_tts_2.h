// Breeze TTS 2: the loader of the speech language model (a text encoder of
// sliding-window and full-attention layers, a backbone decoder predicting
// the first codebook of a frame, a depth decoder predicting the others) and
// of its speech-tokenizer codec, the Qwen3 TTS 12 Hz codec opened codec-only.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct breeze_tts_2_context;

struct breeze_tts_2_context_params {
  int32_t n_threads;          // 4; below 1 means 4; also the codec's
  int32_t verbosity;          // 1; also the codec's
  bool use_gpu;               // false
  float temperature;          // 0.9, kept for synthesis
  float depth_temperature;    // 0.9, kept for synthesis
  int32_t top_k;              // 50, kept for synthesis
  float top_p;                // 1.0, kept for synthesis
  float repetition_penalty;   // 1.1, kept for synthesis
  uint64_t seed;              // 0 keeps the built-in seed
  int32_t max_new_tokens;     // 1 or more replaces the file's limit and widens the backbone cache
  const char* codec_path;     // null or empty: no codec (read during init only)
};

struct breeze_tts_2_context_params breeze_tts_2_context_default_params(void);
struct breeze_tts_2_context* breeze_tts_2_init_from_file(const char* path, struct breeze_tts_2_context_params params);
void breeze_tts_2_free(struct breeze_tts_2_context* ctx);

#ifdef __cplusplus
}
#endif
