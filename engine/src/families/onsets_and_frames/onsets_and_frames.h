// Onsets and Frames: the loader of the piano transcriber (four
// convolutional acoustic stacks, three bidirectional LSTMs stored in the
// W/R/b form with the gate order i, o, f, c, five heads, and a log-mel
// front end whose filterbank the file carries). It keeps host copies of the
// recurrent matrices and biases, the filterbank and the window.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct onsets_and_frames_context;

struct onsets_and_frames_params {
  int32_t n_threads;         // 4; kept for the transcription stage
  int32_t verbosity;         // 1
  bool use_gpu;              // false; ORVIKASR_OAF_NO_GPU keeps the CPU
  float transcribe_param_1;  // 0.5; kept for the transcription stage
  float transcribe_param_2;  // 0.5
  int32_t transcribe_param_3;  // 0
};

struct onsets_and_frames_params onsets_and_frames_default_params(void);
struct onsets_and_frames_context* onsets_and_frames_init_from_file(const char* path,
                                                                   const struct onsets_and_frames_params* params);
void onsets_and_frames_free(struct onsets_and_frames_context* ctx);

#ifdef __cplusplus
}
#endif
