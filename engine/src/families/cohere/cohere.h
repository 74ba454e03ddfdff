/* Cohere: a conformer encoder over log-mel features and a transformer
 * decoder that writes the text one token at a time after a fixed prompt of
 * task tokens (language, punctuation, diarisation), greedily or by beam
 * search. Token times come from the decoder's cross-attention weights. Long
 * audio is cut at quiet points into slices of one encoder pass each. One GGUF
 * file (keys under "cohere_transcribe.", pieces in "tokenizer.ggml.tokens").
 *
 * Contract:
 * - One caller per context. Results are malloc'ed records released with
 *   cohere_result_free; free functions accept null.
 * - cohere_init_from_file refuses (null, after lines "cohere: ...") a file
 *   without one of its structural keys, with a decoder context too short for
 *   the prompt, without a tensor the graphs use, or with shapes that disagree
 *   with the keys.
 * - cohere_transcribe_ex gives null for bad arguments and when the encoder
 *   or the decoder fails; digital silence gives an empty transcript. */
#ifndef ORVIKASR_COHERE_H
#define ORVIKASR_COHERE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cohere_context_params {
  int32_t n_threads;   /* CPU threads of every graph; below 1 means 4 */
  bool flash_attn;     /* accepted; not read */
  bool use_gpu;        /* ask for a GPU compute backend */
  bool no_punctuation; /* the prompt asks for text without punctuation */
  bool diarize;        /* the prompt asks for speaker-change tokens */
  int32_t verbosity;   /* 0 quiet; 1 load summary, silence and slice lines; 2 per-call progress */
  int32_t reserved;    /* not read */
} cohere_context_params;

typedef struct cohere_token_data {
  int32_t id;    /* vocabulary id (the first byte token of a byte run) */
  char text[64]; /* the piece's text, cut at a character boundary */
  float p;       /* probability (the lowest of a byte run) */
  int64_t t0;    /* centiseconds, with the call's offset */
  int64_t t1;
} cohere_token_data;

typedef struct cohere_result {
  char* text; /* "" when nothing was recognised */
  cohere_token_data* tokens;
  int32_t n_tokens;
} cohere_result;

typedef struct cohere_context cohere_context;

cohere_context_params cohere_context_default_params(void);
cohere_context* cohere_init_from_file(const char* path, cohere_context_params params);
void cohere_free(cohere_context* ctx);

void cohere_set_max_new_tokens(cohere_context* ctx, int32_t n);          /* negative: 0, no limit of its own */
void cohere_set_frequency_penalty(cohere_context* ctx, float penalty); /* negative or NaN: 0 */
void cohere_set_beam_size(cohere_context* ctx, int32_t n);             /* below 2: greedy */

/* 16 kHz mono PCM; `language` may be null ("en" or the model's first). */
cohere_result* cohere_transcribe_ex(cohere_context* ctx, const float* pcm, int32_t n_samples, const char* language,
                                    int64_t t_offset_cs);
void cohere_result_free(cohere_result* r);

#ifdef __cplusplus
}
#endif

#endif /* ORVIKASR_COHERE_H */
