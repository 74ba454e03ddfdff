// TADA: the loader of a TADA model file (a decoder-only talker whose hidden
// states condition a flow-matching head of acoustic frames) and of its
// codec, a second file given by tada_set_codec_path (see tada_codec.h).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tada_context;

struct tada_context_params {
  int32_t n_threads;         // 4, handed to the CPU backend unchanged
  int32_t verbosity;         // 1
  bool use_gpu;              // false
  bool reserved_flag;        // false, copied only
  float temperature;         // 0.6, for the synthesis code
  int64_t seed;              // 42; 0 means 42
  int32_t max_tokens;        // 0: caches of 1024 positions; above 0: max_tokens + 256
  bool reserved_flag2;       // false, copied only
  int32_t reserved_int;      // 0, copied only
  float cfg_scale;           // 1.6, copied only
  float cfg_decay;           // 0.9, copied only
  int32_t num_candidates;    // 1
  bool do_sample;            // false
  float top_p;               // 0.9
  int32_t top_k;             // 0
  float repetition_penalty;  // 1.1
};

struct tada_context_params tada_context_default_params(void);
// Null after a message on standard error.
struct tada_context* tada_init_from_file(const char* path, const struct tada_context_params* params);
// 0 when the codec loaded, -1 otherwise (an earlier codec is released first).
int32_t tada_set_codec_path(struct tada_context* ctx, const char* path);
void tada_free(struct tada_context* ctx);

#ifdef __cplusplus
}
#endif
