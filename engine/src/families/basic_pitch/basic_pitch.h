// Basic Pitch: the loader of the lightweight polyphonic note transcriber (a
// constant-Q front end with harmonic stacking and three small convolutional
// heads). The model runs on the host: the loader copies the front-end
// tables and the six convolution layers into host arrays, checking sizes.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct basic_pitch_context;

struct basic_pitch_params {
  int32_t n_threads;  // 4; below 2 gives 1
  int32_t verbosity;  // 1
  bool use_gpu;       // false; not read
  // Note decoding, read only by the transcription stage.
  float onset_threshold;     // 0.5
  float frame_threshold;     // 0.3
  float min_note_ms;         // 127.7
  float min_freq;            // 0
  float max_freq;            // 0
  bool melodia_trick;        // true
  bool infer_onsets;         // true
};

struct basic_pitch_params basic_pitch_default_params(void);
struct basic_pitch_context* basic_pitch_init_from_file(const char* path, const struct basic_pitch_params* params);
void basic_pitch_free(struct basic_pitch_context* ctx);

#ifdef __cplusplus
}
#endif
