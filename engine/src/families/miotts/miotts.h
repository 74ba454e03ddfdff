// MioTTS: the loader of a MioTTS model file (a decoder-only language model
// whose vocabulary holds the speech tokens, and its waveform codec: an FSQ
// projection, a transformer wave prenet and decoder, convolution nets around
// an upsampling convolution, an inverse-STFT head and, in the 44.1 kHz codec,
// an extra upsampler), and its byte-level BPE tokenizer from the model file
// or from a tokenizer.json beside it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct miotts_context;

struct miotts_context_params {
  int32_t n_threads;   // 4
  int32_t verbosity;   // 1
  bool use_gpu;        // false; the main backend is always the engine's GPU choice
  float temperature;   // 0.8, for the synthesis code
  int64_t seed;        // 0, for the synthesis code
  int32_t max_tokens;  // 750, for the synthesis code
  bool greedy;         // false, for the synthesis code
};

struct miotts_context_params miotts_context_default_params(void);
// Null after a message on standard error.
struct miotts_context* miotts_init_from_file(const char* path, struct miotts_context_params params);
// 0, or -1 for a null argument, an unreadable file, a file without a
// vocabulary or an empty one (the context is then unchanged).
int32_t miotts_load_tokenizer(struct miotts_context* ctx, const char* path);
void miotts_free(struct miotts_context* ctx);

#ifdef __cplusplus
}
#endif
