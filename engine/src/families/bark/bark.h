// Bark: the loader of a Bark file (text, coarse and fine GPT-style models,
// the EnCodec decoder and the BERT vocabulary of the text model's input).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct bark_context;

struct bark_context_params {
  int32_t n_threads;   // 4; below 1 means 4
  int32_t verbosity;   // 1
  bool use_gpu;        // false
  float text_temp;     // 0.7, for the synthesis code
  float coarse_temp;   // 0.7, for the synthesis code
  float min_eos_p;     // 0.5, for the synthesis code
  uint64_t seed;       // 0: the current time
  int32_t reserved;    // 0, for the synthesis code
};

struct bark_context_params bark_context_default_params(void);
// Null after a message on standard error (silently for a null path).
struct bark_context* bark_init_from_file(const char* path, struct bark_context_params params);
void bark_free(struct bark_context* ctx);

#ifdef __cplusplus
}
#endif
