// MOSS TTS: the loader of the speech language model (a grouped-query
// transformer with per-head query and key norms, one audio embedding and
// head per code stream) and of its codec, a side file with a transformer
// decoder, an optional encoder and a 32-codebook quantizer. Missing model
// tensors are named and leave their slots empty; the load goes on.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct moss_tts_context;

struct moss_tts_context_params {
  int32_t n_threads;  // 4; 0 or below means 4
  int32_t verbosity;  // 1; also handed to the codec loader
  bool use_gpu;       // true
  bool flash_attn;    // true; kept for the synthesis code
};

struct moss_tts_context_params moss_tts_context_default_params(void);
struct moss_tts_context* moss_tts_init_from_file(const char* path, struct moss_tts_context_params params);
// 1 when the codec loaded, 0 otherwise. A null context or path changes
// nothing; otherwise the codec held so far is released before the load.
int32_t moss_tts_set_codec_path(struct moss_tts_context* ctx, const char* path);
void moss_tts_free(struct moss_tts_context* ctx);

#ifdef __cplusplus
}
#endif
