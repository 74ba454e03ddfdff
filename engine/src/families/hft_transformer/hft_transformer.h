// hFT-Transformer: the loader of the two-level frequency-and-time piano
// transcriber (a fused convolutional token embedding, an encoder, a
// frequency decoder whose first layer has only cross-attention, a time
// decoder and four heads). It checks the front end against its margin, the
// width against the heads, probes a GPU for the file's weight types and
// repacks weight matrices on the CPU.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct hft_transformer_context;

struct hft_transformer_params {
  int32_t n_threads;  // 4; kept for the transcription stage
  int32_t verbosity;  // 1
  bool use_gpu;       // false; ORVIKASR_HFT_NO_GPU keeps the CPU
  float transcribe_param_1;  // 0.5; kept for the transcription stage
  float transcribe_param_2;  // 0.5
  float transcribe_param_3;  // 0.5
  bool transcribe_param_4;   // true
  int32_t transcribe_param_5;  // 0
};

struct hft_transformer_params hft_transformer_default_params(void);
struct hft_transformer_context* hft_transformer_init_from_file(const char* path,
                                                               const struct hft_transformer_params* params);
void hft_transformer_free(struct hft_transformer_context* ctx);

#ifdef __cplusplus
}
#endif
