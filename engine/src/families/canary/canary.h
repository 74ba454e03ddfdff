/* Canary, the attention encoder-decoder member of the FastConformer family:
 * the FastConformer encoder turns 16 kHz mono PCM into encoder frames, and a
 * transformer decoder with cross attention, conditioned on a task prompt
 * (source language, target language, punctuation), writes the text token by
 * token, greedily or by beam search. Token times come from the decoder's
 * cross-attention weights. Long audio is cut into overlapping windows whose
 * token lists are merged at the seams. One GGUF file (keys under "canary.")
 * holds the front end, the encoder, the decoder and the vocabulary.
 *
 * Contract:
 * - One caller per context. Results are malloc'ed records released with
 *   canary_result_free.
 * - Failures return null after a line on standard error prefixed
 *   "canary: "; null arguments fail silently.
 * - A file no graph can run (a missing required tensor, shapes that disagree
 *   with the keys, a depthwise weight neither F32 nor F16) is refused at open
 *   with lines naming every missing tensor or the offending key. */
#ifndef ORVIKASR_CANARY_H
#define ORVIKASR_CANARY_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct canary_context_params {
  int32_t n_threads; /* below 1 means 4 */
  bool flash_attn;   /* accepted; not read */
  int32_t verbosity; /* 1: degeneration warning; 2: prompt and first greedy steps */
  bool use_gpu;
} canary_context_params;

typedef struct canary_context canary_context;

typedef struct canary_token {
  int32_t id;
  char text[64]; /* display text, cut at a character boundary */
  int64_t t0;    /* centiseconds, with the caller's offset */
  int64_t t1;
  float p;
} canary_token;

typedef struct canary_word {
  char text[64];
  int64_t t0;
  int64_t t1;
} canary_word;

typedef struct canary_result {
  char* text;
  canary_token* tokens;
  int32_t n_tokens;
  canary_word* words; /* null after beam decoding */
  int32_t n_words;
} canary_result;

canary_context_params canary_context_default_params(void);
canary_context* canary_init_from_file(const char* path, canary_context_params params);
void canary_free(canary_context* ctx);

void canary_set_beam_size(canary_context* ctx, int32_t n);      /* below 2: greedy */
void canary_set_max_new_tokens(canary_context* ctx, int32_t n); /* 0 or below: unchanged */
int32_t canary_str_to_token(const canary_context* ctx, const char* piece);

/* One window: mel, encoder, prompt, decode. */
canary_result* canary_transcribe_ex(canary_context* ctx, const float* pcm, int32_t n_samples, const char* src_lang,
                                    const char* tgt_lang, bool punctuation, int64_t t_offset_cs);

/* Any length: windows of 30 to 40 s (window_s below 1: automatic) with
 * overlap_s of overlap (below 0: 1 s), merged at the seams. */
canary_result* canary_transcribe_streamed(canary_context* ctx, const float* pcm, int32_t n_samples,
                                          const char* src_lang, const char* tgt_lang, bool punctuation,
                                          int64_t t_offset_cs, int32_t window_s, int32_t overlap_s);

void canary_result_free(canary_result* r);

#ifdef __cplusplus
}
#endif

#endif /* ORVIKASR_CANARY_H */
