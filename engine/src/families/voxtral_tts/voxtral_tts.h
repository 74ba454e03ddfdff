// Voxtral TTS: the loader of a Voxtral speech-synthesis model file (a
// decoder-only language model over text and audio tokens, a flow-matching
// head that turns its hidden state into one frame of semantic and acoustic
// codes, and the codec's decoder half), with its built-in voices and its
// tekken vocabulary.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct voxtral_tts_context;

struct voxtral_tts_context_params {
  int32_t n_threads;  // 4; handed to the CPU backend when 1 or more
  int32_t verbosity;  // 1
  bool use_gpu;       // false
  int64_t seed;       // 0, for the synthesis code
};

struct voxtral_tts_context_params voxtral_tts_context_default_params(void);
// Null for a null or empty path (no message) and after a message otherwise.
struct voxtral_tts_context* voxtral_tts_init_from_file(const char* path, struct voxtral_tts_context_params params);
void voxtral_tts_free(struct voxtral_tts_context* ctx);

#ifdef __cplusplus
}
#endif
