// Zonos: the loader of a Zonos model file (a transformer backbone over a
// conditioning prefix, with an input embedding and an output head per
// codebook of a nine-codebook DAC codec), its speaker embedding (from a file
// or a seeded draw) and the stored path of the DAC codec.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct zonos_tts_context;

struct zonos_tts_params {
  int32_t n_threads;  // 4; below 1 means 4
  int32_t verbosity;  // 1
  bool use_gpu;       // false
  float temperature;  // 1.0, for the synthesis code
  int64_t seed;       // 0 keeps the built-in seed
  int32_t reserved;   // 0, for the synthesis code
  float cfg_scale;    // 2.0, for the synthesis code
};

struct zonos_tts_params zonos_tts_default_params(void);
// Null for a null path and after a message otherwise.
struct zonos_tts_context* zonos_tts_init_from_file(const char* path, const struct zonos_tts_params* params);
// Stores the path (0); -1 for a null context or path, the earlier path kept.
int32_t zonos_tts_set_codec_path(struct zonos_tts_context* ctx, const char* path);
void zonos_tts_free(struct zonos_tts_context* ctx);

#ifdef __cplusplus
}
#endif
