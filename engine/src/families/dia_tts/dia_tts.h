// Dia: the loader of a Dia model file (a text encoder and an audio decoder
// with self- and cross-attention over parallel, delayed code streams) and of
// its DAC codec (44.1 kHz), which a context takes at most once.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct dia_tts_context;

struct dia_tts_context_params {
  int32_t n_threads;   // 4
  int32_t verbosity;   // 1
  bool use_gpu;        // false
  float temperature;   // 1.2, for the synthesis code
  float cfg_scale;     // 3.0, for the synthesis code
  float top_p;         // 0.95, for the synthesis code
  int32_t cfg_filter;  // 45, for the synthesis code
  int64_t seed;        // 0: drawn from the system's random source
  int32_t reserved;    // 0, for the synthesis code
};

struct dia_tts_context_params dia_tts_context_default_params(void);
// Null for a null path and after a message otherwise.
struct dia_tts_context* dia_tts_init_from_file(const char* path, const struct dia_tts_context_params* params);
// 0 when the codec loaded or one is already present (a second one is
// refused with a line); -1 for a null argument or a codec that does not load.
int32_t dia_tts_set_codec_path(struct dia_tts_context* ctx, const char* path);
void dia_tts_free(struct dia_tts_context* ctx);

#ifdef __cplusplus
}
#endif
