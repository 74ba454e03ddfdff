// IndexTTS: the loader of the IndexTTS GPT (text tokens to mel codes, with a
// conditioning encoder and a perceiver reachable through the name map) and
// of its BigVGAN vocoder, a side file that the Confucius4 loader opens too.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct indextts_context;
struct indextts_voc_context;

struct indextts_context_params {
  int32_t n_threads;  // 4
  int32_t verbosity;  // 1
  bool use_gpu;       // false
  float value1;       // 0, for the synthesis code
  float value2;       // 0.8
  int32_t value3;     // 30
  float value4;       // 10.0
  int32_t value5;     // 600
  int64_t seed;       // 0: the built-in seed
};

struct indextts_context_params indextts_context_default_params(void);
struct indextts_context* indextts_init_from_file(const char* path, const struct indextts_context_params* params);
// 0, or -1 for a null argument or a vocoder that does not load (the earlier
// vocoder is freed first either way).
int32_t indextts_set_vocoder_path(struct indextts_context* ctx, const char* path);
void indextts_free(struct indextts_context* ctx);

// The BigVGAN vocoder. Null after its messages; null path: null, silently.
struct indextts_voc_context* indextts_voc_init(const char* path, int32_t n_threads, bool use_gpu);
void indextts_voc_free(struct indextts_voc_context* ctx);

#ifdef __cplusplus
}
#endif
