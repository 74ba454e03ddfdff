/* MiMo audio tokenizer: 16 kHz mono speech to 8 parallel streams of audio
 * codes, about 25 frames a second. The audio is resampled to the file's rate
 * (24 kHz), turned into a 128-band natural-log magnitude mel spectrogram,
 * run through a strided Transformer encoder and a pooling convolution, and
 * each pooled frame is quantised by the first 8 stages of a residual vector
 * quantiser.
 *
 * Contract:
 * - default params, init, encode; free (null accepted). One caller per
 *   context.
 * - The codes returned are malloc'ed, frame-major (8 per frame), released
 *   with free. Failures return null after a message prefixed
 *   "mimo_tokenizer:" and leave the context usable.
 * - A file whose shapes no graph can run (widths that disagree with the
 *   keys, stem or pooling kernels of another width) is refused at open. */
#ifndef ORVIKASR_MIMO_TOKENIZER_H
#define ORVIKASR_MIMO_TOKENIZER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mimo_tokenizer_context_params {
  int32_t n_threads; /* below 1 means 4 */
  int32_t verbosity; /* above 0: load summary */
  bool use_gpu;
  bool flash_attn; /* carried; not consulted */
} mimo_tokenizer_context_params;

typedef struct mimo_tokenizer_context mimo_tokenizer_context;

mimo_tokenizer_context_params mimo_tokenizer_context_default_params(void);
mimo_tokenizer_context* mimo_tokenizer_init_from_file(const char* path, mimo_tokenizer_context_params params);
/* n samples of 16 kHz PCM; *n_frames (may be null) receives the frame count. */
int32_t* mimo_tokenizer_encode_pcm16k(mimo_tokenizer_context* ctx, const float* pcm, int n, int* n_frames);
void mimo_tokenizer_free(mimo_tokenizer_context* ctx);

#ifdef __cplusplus
}

#include <vector>

namespace orvikasr::mimo_tokenizer_detail {
/* The front end alone: 128 x T mel-major log-mel values of the resampled
 * audio; T through n_frames. */
std::vector<float> log_mel(const mimo_tokenizer_context* ctx, const float* pcm, int n, int& n_frames);
/* The encoder's pooled features, d_model values per code frame (frame-major);
 * P code frames through n_frames. Empty on failure. */
std::vector<float> pooled_features(mimo_tokenizer_context* ctx, const float* pcm, int n, int& n_frames);
}  // namespace orvikasr::mimo_tokenizer_detail
#endif

#endif
