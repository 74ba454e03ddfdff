// Piano transcription: the loader of the note-and-pedal transcriber (four
// note and three pedal acoustic sub-models of convolution blocks, a fully
// connected layer and bidirectional GRUs, two refinement GRUs, and a log-mel
// front end). Every tensor is optional; the mel filterbank comes from the
// file when it has the right size, else from the engine's HTK filterbank.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct piano_transcription_context;

struct piano_transcription_params {
  int32_t n_threads;  // 4; kept for the transcription stage
  int32_t verbosity;  // 1
  bool use_gpu;       // false; not read: the model loads on the CPU
  float transcribe_param_1;  // 0.3; kept for the transcription stage
  float transcribe_param_2;  // 0.3
  float transcribe_param_3;  // 0.1
  float transcribe_param_4;  // 0.2
};

struct piano_transcription_params piano_transcription_default_params(void);
struct piano_transcription_context* piano_transcription_init_from_file(const char* path,
                                                                       const struct piano_transcription_params* params);
void piano_transcription_free(struct piano_transcription_context* ctx);

#ifdef __cplusplus
}
#endif
