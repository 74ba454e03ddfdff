/* GigaAM, the Russian conformer recogniser: a log-mel front end without
 * centring, two strided 1-D convolutions, conformer layers with rotary
 * positions, and a transducer (one-layer LSTM prediction network and joint)
 * or CTC head named by the model file. One GGUF file (keys under "gigaam.")
 * holds everything, with the vocabulary.
 *
 * Contract:
 * - One caller per context. Results are malloc'ed records released with
 *   gigaam_result_free; times are centiseconds.
 * - Failures return null after a line on standard error prefixed "gigaam: ";
 *   null arguments fail silently.
 * - A file whose values no graph can run (a missing tensor, shapes that
 *   disagree with the keys, a blank outside the head's outputs, a window or
 *   filterbank of the wrong size) is refused at open with a message naming
 *   the tensor or key. */
#ifndef ORVIKASR_GIGAAM_H
#define ORVIKASR_GIGAAM_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct gigaam_context_params {
  int32_t n_threads; /* below 1 means 4; the front end's and the CPU backends' threads */
  bool flash_attn;   /* true: flash attention (otherwise ORVIKASR_GIGAAM_FLASH decides) */
  int32_t verbosity; /* above 0: the backend line */
  bool use_gpu;
} gigaam_context_params;

typedef struct gigaam_context gigaam_context;

typedef struct gigaam_token {
  int32_t id;
  char text[48];
  int64_t t0; /* centiseconds */
  int64_t t1;
  float p;
} gigaam_token;

typedef struct gigaam_word {
  char text[64];
  int64_t t0;
  int64_t t1;
  float p;
} gigaam_word;

typedef struct gigaam_result {
  char* text;
  gigaam_token* tokens;
  int32_t n_tokens;
  gigaam_word* words;
  int32_t n_words;
} gigaam_result;

gigaam_context_params gigaam_context_default_params(void);
gigaam_context* gigaam_init_from_file(const char* path, gigaam_context_params params);
void gigaam_free(gigaam_context* ctx);

/* The transducer's cap of tokens per encoder frame; 0 or below means 10. */
void gigaam_set_max_symbols(gigaam_context* ctx, int32_t n);

gigaam_result* gigaam_transcribe_ex(gigaam_context* ctx, const float* samples, int32_t n_samples, int64_t t_offset_cs);
void gigaam_result_free(gigaam_result* r);

#ifdef __cplusplus
}
#endif

#endif
