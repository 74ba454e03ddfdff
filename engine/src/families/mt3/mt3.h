// MT3: the loader of the multi-instrument music transcriber (a T5-style
// encoder-decoder over log-mel segments writing event-codec tokens). It
// refuses the model variants this runtime has no path for, checks the event
// codec, binds every tensor and precomputes the spectrogram front end.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mt3_context;

struct mt3_params {
  int32_t n_threads;         // 4; kept for the transcription stage
  int32_t verbosity;         // 1
  bool use_gpu;              // false; ORVIKASR_MT3_GPU decides when set
  int32_t max_decode_steps;  // 0: not set
  int32_t max_segments;      // 0: not set
};

struct mt3_params mt3_default_params(void);
struct mt3_context* mt3_init_from_file(const char* path, const struct mt3_params* params);
void mt3_free(struct mt3_context* ctx);

#ifdef __cplusplus
}
#endif
