// Qwen3 TTS: the loader of the talker (the autoregressive language model
// over speech-codec tokens), its code predictor (the small model that fills
// the remaining codebooks of a frame), the ECAPA-TDNN speaker encoder and the
// text vocabulary, and of the 12 Hz speech-tokenizer codec, a side file.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qwen3_tts_context;

struct qwen3_tts_context_params {
  int32_t n_threads;  // 4; 0 or below means 4
  int32_t verbosity;  // 1
  bool use_gpu;       // true
  bool flash_attn;    // true; kept for the synthesis code
};

struct qwen3_tts_context_params qwen3_tts_context_default_params(void);
struct qwen3_tts_context* qwen3_tts_init_from_file(const char* path, struct qwen3_tts_context_params params);
// A context that holds only the codec (every model default, no model
// weights); null after a line when the codec does not load.
struct qwen3_tts_context* qwen3_tts_init_codec_only(const char* path, struct qwen3_tts_context_params params);
// 0 when the codec loaded, -1 otherwise. A null context or path changes
// nothing; otherwise the codec held so far is released before the load.
int32_t qwen3_tts_set_codec_path(struct qwen3_tts_context* ctx, const char* path);
void qwen3_tts_free(struct qwen3_tts_context* ctx);

#ifdef __cplusplus
}
#endif
