// T5 translation: the loader of the T5-style translation transformer
// (RMS norms, gated feed-forward blocks, a relative position bias). Most
// tensors have an alternate name; the output projection may be tied to the
// token embedding, and a stack's relative bias may come from its layer 0.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct t5_translate_context;

struct t5_translate_context_params {
  int32_t n_threads;  // 4; kept for the translation stage
  int32_t verbosity;  // 1
  bool use_gpu;       // true; ORVIKASR_T5_GPU decides when set
};

struct t5_translate_context_params t5_translate_context_default_params(void);
struct t5_translate_context* t5_translate_init_from_file(const char* path, struct t5_translate_context_params params);
void t5_translate_free(struct t5_translate_context* ctx);

#ifdef __cplusplus
}
#endif
