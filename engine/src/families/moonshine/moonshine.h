/* Moonshine, the compact encoder-decoder recogniser on the raw 16 kHz
 * waveform: a stem of three 1-D convolutions, a transformer encoder with
 * rotary positions, and a transformer decoder with self- and
 * cross-attention writing token ids, turned into text by the token file
 * "tokenizer.bin". One GGUF file (keys under "moonshine.") holds the weights.
 *
 * Contract:
 * - One caller per context; nothing locks.
 * - moonshine_transcribe_with_probs returns a malloc'd record released with
 *   moonshine_result_free, or null for a null context, no audio, audio
 *   shorter than the stem, or a failed encoder.
 * - moonshine_token_text returns a string owned by the context: it stays
 *   valid until the next moonshine_token_text call on that context or
 *   moonshine_free. The text of the last transcription is kept by the
 *   context until the next one.
 * - A file whose values no graph can run (missing tensors, key types other
 *   than the format's, shapes that disagree with the keys, a vocabulary
 *   larger than the output rows) is refused at open with a message. */
#ifndef ORVIKASR_MOONSHINE_H
#define ORVIKASR_MOONSHINE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct moonshine_context_params {
  const char* model_path;
  const char* tokenizer_path; /* null: "tokenizer.bin" beside the model */
  int32_t n_threads;          /* below 1 means 4 */
  bool use_gpu;
} moonshine_context_params;

typedef struct moonshine_context moonshine_context;

typedef struct moonshine_result {
  char* text;
  int32_t* token_ids; /* null when n_tokens is 0 */
  float* probs;
  int32_t n_tokens;
} moonshine_result;

moonshine_context* moonshine_init_with_params(const moonshine_context_params* params);
void moonshine_free(moonshine_context* ctx);
void moonshine_set_max_new_tokens(moonshine_context* ctx, int32_t n); /* below 1: unchanged */
void moonshine_set_beam_size(moonshine_context* ctx, int32_t n);      /* below 2: greedy */
moonshine_result* moonshine_transcribe_with_probs(moonshine_context* ctx, const float* samples, int32_t n_samples);
void moonshine_result_free(moonshine_result* result);
const char* moonshine_token_text(moonshine_context* ctx, int32_t id);

#ifdef __cplusplus
}
#endif

#endif
