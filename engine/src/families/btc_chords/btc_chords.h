// BTC: the loader of the bi-directional transformer chord recogniser. It
// binds the forward and backward blocks of every layer and builds the chord
// label table (170 labels, or the 25 major/minor ones).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct btc_chords_context;

struct btc_chords_params {
  int32_t n_threads;  // 0; stored for the recognition code
  bool use_gpu;       // true
  int32_t mode;       // 0; stored for the recognition code
};

struct btc_chords_params btc_chords_default_params(void);
struct btc_chords_context* btc_chords_init_from_file(const char* path, struct btc_chords_params params);
void btc_chords_free(struct btc_chords_context* ctx);

#ifdef __cplusplus
}
#endif
