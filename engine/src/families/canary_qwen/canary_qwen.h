/* Canary-Qwen: a FastConformer audio encoder, a linear projection into the
 * embedding space of a Qwen-style decoder-only language model, and that
 * model, which writes the transcript after a chat prompt in which every
 * encoder frame takes the place of one "<|audio_pad|>" token. One GGUF file
 * (keys under "canary_qwen.") holds the front end, the encoder, the
 * projection, the language model and its byte-level BPE tokenizer.
 *
 * Contract:
 * - One caller per context. Results are malloc'ed records released with
 *   canary_qwen_result_free; they carry no times.
 * - Failures return null after a line on standard error prefixed
 *   "canary_qwen: "; null arguments fail silently.
 * - A file no graph can run (a missing required tensor, shapes that disagree
 *   with the keys, a vocabulary without room for the fixed ids of the chat
 *   template) is refused at open with lines naming every missing tensor or
 *   the offending key. */
#ifndef ORVIKASR_CANARY_QWEN_H
#define ORVIKASR_CANARY_QWEN_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct canary_qwen_context_params {
  int32_t n_threads; /* CPU threads */
  int32_t verbosity; /* kept */
  bool use_gpu;
  bool flash_attn; /* kept; not read */
} canary_qwen_context_params;

typedef struct canary_qwen_context canary_qwen_context;

typedef struct canary_qwen_token {
  int32_t id;
  char text[64]; /* the token's own bytes, cut at a character boundary */
  float p;
} canary_qwen_token;

typedef struct canary_qwen_result {
  char* text;
  canary_qwen_token* tokens; /* null when n_tokens is 0 */
  int32_t n_tokens;
} canary_qwen_result;

canary_qwen_context_params canary_qwen_context_default_params(void);
canary_qwen_context* canary_qwen_init_from_file(const char* path, canary_qwen_context_params params);
void canary_qwen_free(canary_qwen_context* ctx);
void canary_qwen_set_max_new_tokens(canary_qwen_context* ctx, int32_t n); /* below 1: unchanged */
void canary_qwen_set_beam_size(canary_qwen_context* ctx, int32_t n);      /* stored; decoding is greedy */

canary_qwen_result* canary_qwen_transcribe_ex(canary_qwen_context* ctx, const float* pcm, int32_t n_samples);
void canary_qwen_result_free(canary_qwen_result* r);

#ifdef __cplusplus
}
#endif

#endif /* ORVIKASR_CANARY_QWEN_H */
