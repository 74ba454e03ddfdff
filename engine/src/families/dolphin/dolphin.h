/* Dolphin, the multilingual recogniser: an E-Branchformer encoder, a CTC
 * head whose prefix beam proposes candidates, and an attention decoder,
 * prompted with a language and a region token, that picks among them. One
 * GGUF file (keys under "dolphin.", pieces in "tokenizer.ggml.tokens").
 *
 * Contract:
 * - One caller per context. Results are released with dolphin_result_free.
 * - dolphin_init_from_file refuses (null, after "dolphin: failed to load")
 *   a file that lacks any tensor, whose shapes disagree with its keys, or
 *   whose vocabulary size differs from its output heads.
 * - dolphin_transcribe_ex gives null for bad arguments, for input without
 *   an encoder frame, for input longer than the position tables (after a
 *   message) and when a graph fails. */
#ifndef ORVIKASR_DOLPHIN_H
#define ORVIKASR_DOLPHIN_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dolphin_context_params {
  int32_t n_threads; /* below 1 means 4 */
  int32_t verbosity; /* 1: the load summary; 2: one line per rescored candidate */
  bool use_gpu;
  int32_t beam_size; /* below 1 means 10; never more than the vocabulary */
} dolphin_context_params;

typedef struct dolphin_result {
  char* text;     /* the transcript without special tokens */
  char* raw_text; /* every piece of `tokens`, as stored */
  char language[32];
  char region[32];
  int32_t* tokens; /* language, region, task, no-timestamp, then the text's tokens */
  int32_t n_tokens;
} dolphin_result;

typedef struct dolphin_context dolphin_context;

dolphin_context_params dolphin_context_default_params(void);
dolphin_context* dolphin_init_from_file(const char* path, dolphin_context_params params);
void dolphin_free(dolphin_context* ctx);
/* language and region: the codes inside the model's "<..>" tokens (such as
 * "zh" and "CN"); null or unknown codes are detected by the decoder. */
dolphin_result* dolphin_transcribe_ex(dolphin_context* ctx, const float* samples, int32_t n_samples,
                                      const char* language, const char* region);
void dolphin_result_free(dolphin_result* r);
/* The id of the piece "<code>", or -1. */
int32_t dolphin_token_id(const dolphin_context* ctx, const char* code);

#ifdef __cplusplus
}
#endif

#endif
