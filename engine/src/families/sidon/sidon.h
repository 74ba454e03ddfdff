// Sidon: the loader of a speech feature predictor (a w2v-BERT-style
// conformer over mel features of 16 kHz audio) and, unless the file is
// encoder-only, its DAC-style 48 kHz waveform decoder. The metadata are
// checked against fixed values and ranges before anything is sized.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sidon_context;

struct sidon_context_params {
  int32_t n_threads;  // 4; below 1 means 4
  int32_t verbosity;  // 1; non-zero prints the shadow-kernel and summary lines
  bool use_gpu;       // true
};

struct sidon_context_params sidon_context_default_params(void);
struct sidon_context* sidon_init_from_file(const char* path, struct sidon_context_params params);
void sidon_free(struct sidon_context* ctx);

#ifdef __cplusplus
}
#endif
