/* FunASR: a SANM encoder over low-frame-rate filterbank rows, an adaptor to
 * the width of a decoder-only language model, and that model reading a chat
 * prompt with the adapted audio spliced in and writing the transcript. One
 * GGUF file (keys and tensors under "funasr.", the language model's under
 * "blk.%u." with "token_embd.weight", "output.weight" and
 * "output_norm.weight", the byte-level BPE in "tokenizer.ggml.*").
 *
 * Contract:
 * - One caller per context. Texts are malloc'ed and released with free().
 * - funasr_init_from_file refuses (null, after a line "funasr: ...") a file
 *   that lacks a tensor the graphs need, whose shapes disagree with its
 *   keys, whose adaptor is not as wide as the language model, or whose end
 *   token lies outside the logits.
 * - funasr_set_language takes a language code or name from its table
 *   ("en", "English", "英文", ...; "auto" or "" for none); anything else is
 *   refused with a message and leaves no language in the prompt.
 * - funasr_transcribe gives null for bad arguments only; a failed stage
 *   gives "". */
#ifndef ORVIKASR_FUNASR_H
#define ORVIKASR_FUNASR_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct funasr_context_params {
  int32_t n_threads; /* below 1 means 4 */
  int32_t verbosity; /* 1: the load summary */
  bool use_gpu;
  float temperature; /* 0 or below: argmax */
} funasr_context_params;

typedef struct funasr_context funasr_context;

funasr_context_params funasr_context_default_params(void);
funasr_context* funasr_init_from_file(const char* path, funasr_context_params params);
void funasr_free(funasr_context* ctx);
void funasr_set_beam_size(funasr_context* ctx, int32_t beam_size);
void funasr_set_max_new_tokens(funasr_context* ctx, int32_t n);
/* 1 when the language was taken (or cleared), 0 when it was refused. */
int32_t funasr_set_language(funasr_context* ctx, const char* language);
char* funasr_transcribe(funasr_context* ctx, const float* pcm, int32_t n_samples);

#ifdef __cplusplus
}
#endif

#endif
