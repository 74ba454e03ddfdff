// CSM: the loader of a CSM model file (a backbone transformer over text and
// audio tokens, a depth transformer for the remaining codebooks of a frame,
// and the Mimi codec's decoder half with its residual quantiser).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct csm_tts_context;

struct csm_tts_context_params {
  int32_t n_threads;   // 4; below 1 means 4
  int32_t verbosity;   // 1
  bool use_gpu;        // false
  float temperature;   // 0.9, for the synthesis code
  int32_t top_k;       // 50, for the synthesis code
  int64_t seed;        // 0: the built-in seed
  int32_t kv_max_ctx;  // 0: the backbone's max_pos; a value in (0, max_pos) shortens the cache
};

struct csm_tts_context_params csm_tts_context_default_params(void);
// Null after a message on standard error.
struct csm_tts_context* csm_tts_init_from_file(const char* path, const struct csm_tts_context_params* params);
void csm_tts_free(struct csm_tts_context* ctx);

#ifdef __cplusplus
}
#endif
