// M2M100: the loader of the many-to-many translation transformer (encoder
// and decoder with learned positions, a shared embedding, a scored
// vocabulary and a table of language codes and their token ids).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct m2m100_context;

struct m2m100_context_params {
  int32_t n_threads;  // 4; kept for the translation stage
  int32_t verbosity;  // 1
  bool use_gpu;       // true; ORVIKASR_M2M100_GPU decides when set
};

struct m2m100_context_params m2m100_context_default_params(void);
struct m2m100_context* m2m100_init_from_file(const char* path, struct m2m100_context_params params);
void m2m100_free(struct m2m100_context* ctx);

#ifdef __cplusplus
}
#endif
