/* Moonshine streaming, the encoder-decoder recogniser whose encoder is built
 * for streaming: a causal front end on 5 ms frames (per-frame
 * normalisation, asinh compression, projection and two causal strided
 * convolutions) and encoder layers that attend inside per-layer windows of
 * frames. The decoder attends to every encoder frame of the call. One GGUF
 * file (keys under "moonshine_streaming.") holds the weights; the token file
 * "tokenizer.bin" sits beside it.
 *
 * Contract:
 * - One caller per context; the whole buffer is transcribed in one call and
 *   nothing is carried to the next.
 * - moonshine_streaming_transcribe_with_probs returns a malloc'd record
 *   released with moonshine_streaming_result_free, or null (no audio, fewer
 *   samples than one frame, more encoder frames than the decoder's position
 *   table holds, a failed graph).
 * - moonshine_streaming_token_text returns a per-thread buffer: valid until
 *   the next call on the same thread.
 * - A file whose values no graph can run is refused at open with a message
 *   naming the tensor or key. */
#ifndef ORVIKASR_MOONSHINE_STREAMING_H
#define ORVIKASR_MOONSHINE_STREAMING_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct moonshine_streaming_context_params {
  int32_t n_threads; /* below 1 means 4 */
  int32_t verbosity; /* 0 silent; 1 the load summary and per-call counts; 2 value dumps */
  bool use_gpu;
} moonshine_streaming_context_params;

typedef struct moonshine_streaming_context moonshine_streaming_context;

typedef struct moonshine_streaming_result {
  char* text;
  int32_t* token_ids; /* null when n_tokens is 0 */
  float* probs;
  int32_t n_tokens;
} moonshine_streaming_result;

moonshine_streaming_context_params moonshine_streaming_context_default_params(void);
moonshine_streaming_context* moonshine_streaming_init_from_file(const char* path,
                                                                moonshine_streaming_context_params params);
void moonshine_streaming_free(moonshine_streaming_context* ctx);
void moonshine_streaming_set_beam_size(moonshine_streaming_context* ctx, int32_t beam_size); /* below 2: greedy */
moonshine_streaming_result* moonshine_streaming_transcribe_with_probs(moonshine_streaming_context* ctx,
                                                                      const float* samples, int32_t n_samples);
void moonshine_streaming_result_free(moonshine_streaming_result* result);
const char* moonshine_streaming_token_text(moonshine_streaming_context* ctx, int32_t id);

#ifdef __cplusplus
}
#endif

#endif
