/* Nemotron, the cache-aware streaming FastConformer transducer: a causal
 * convolutional subsampler and conformer layers whose attention is limited
 * to chunks of an attention-context preset, a language-prompt kernel over
 * the encoder frames and a greedy RNN-T decoder (LSTM prediction network and
 * joint). One GGUF file (keys under "nemotron.") holds the front end, the
 * encoder, the prompt kernel, the decoder and the vocabulary.
 *
 * Contract:
 * - One caller per context. Results are malloc'ed records released with
 *   nemotron_result_free; times are centiseconds.
 * - Failures return null after a line on standard error prefixed
 *   "nemotron: "; null arguments fail silently.
 * - A file whose values no graph can run (a missing required tensor, shapes
 *   that disagree with the keys, a blank outside the joint output, a window
 *   or filterbank of the wrong size) is refused at open with a message naming
 *   the tensor or key. */
#ifndef ORVIKASR_NEMOTRON_H
#define ORVIKASR_NEMOTRON_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nemotron_context_params {
  int32_t n_threads; /* thread count of the CPU backends (below 1 means 4) */
  bool flash_attn;   /* accepted; ORVIKASR_NEMOTRON_FLASH chooses flash attention */
  int32_t verbosity; /* above 0: the backend line */
  bool use_gpu;
} nemotron_context_params;

typedef struct nemotron_context nemotron_context;

typedef struct nemotron_token {
  int32_t id;
  char text[48];
  int64_t t0; /* centiseconds */
  int64_t t1;
  float p;
} nemotron_token;

typedef struct nemotron_word {
  char text[64];
  int64_t t0;
  int64_t t1;
  float p;
} nemotron_word;

typedef struct nemotron_result {
  char* text;
  nemotron_token* tokens;
  int32_t n_tokens;
  nemotron_word* words;
  int32_t n_words;
} nemotron_result;

nemotron_context_params nemotron_context_default_params(void);
nemotron_context* nemotron_init_from_file(const char* path, nemotron_context_params params);
void nemotron_free(nemotron_context* ctx);

/* The language prompt: a locale ("en-US", "zh-CN", also in lower case) or a
 * short code ("en", "zh", "auto"); an unknown code selects en-US. */
void nemotron_set_language(nemotron_context* ctx, const char* language);

nemotron_result* nemotron_transcribe_ex(nemotron_context* ctx, const float* samples, int32_t n_samples,
                                        int64_t t_offset_cs);
void nemotron_result_free(nemotron_result* r);

#ifdef __cplusplus
}
#endif

#endif
