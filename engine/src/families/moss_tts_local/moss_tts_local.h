// MOSS-TTS local: the loader of the two-transformer synthesis model (a large
// language model under "llm.", a small local transformer under "local.",
// one audio embedding and head per codebook) and of its codec, a side file.
// Missing tensors are named and leave their slots empty; the load goes on.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct moss_tts_local_context;

struct moss_tts_local_context_params {
  int32_t n_threads;  // 4
  int32_t verbosity;  // 1; also handed to the codec loader
  bool use_gpu;       // true
  bool flash_attn;    // true
};

struct moss_tts_local_context_params moss_tts_local_context_default_params(void);
struct moss_tts_local_context* moss_tts_local_init_from_file(const char* path,
                                                             struct moss_tts_local_context_params params);
// 1 when the codec loaded, 0 otherwise (also for a null argument); the codec
// held so far is released first.
int32_t moss_tts_local_set_codec_path(struct moss_tts_local_context* ctx, const char* path);
void moss_tts_local_free(struct moss_tts_local_context* ctx);

#ifdef __cplusplus
}
#endif
