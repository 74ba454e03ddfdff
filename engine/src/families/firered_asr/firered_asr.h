/* FireRed ASR: a conformer encoder with relative positions, an attention
 * decoder searched greedily or by beam, and a CTC head that decides when the
 * decoder gives no text. One GGUF file (keys under "firered.", pieces in
 * "tokenizer.ggml.tokens").
 *
 * Contract:
 * - One caller per context. Results are released with
 *   firered_asr_result_free.
 * - firered_asr_init_from_file refuses (null, after a line
 *   "firered_asr: ...") a file without a tensor the encoder or the CTC head
 *   needs, a decoder with a layer tensor missing, CMVN vectors that are not
 *   `idim` F32 values, or a position table shorter than 2 x pe_maxlen - 1
 *   rows.
 * - firered_asr_transcribe_with_probs gives null for bad arguments, for
 *   input without a subsampled frame or longer than pe_maxlen frames, and
 *   when neither head gives text. */
#ifndef ORVIKASR_FIRERED_ASR_H
#define ORVIKASR_FIRERED_ASR_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct firered_asr_context_params {
  int32_t n_threads; /* below 1 means 4 */
  int32_t verbosity; /* 1: summaries */
  bool use_gpu;
  bool reserved;
  int32_t beam_size; /* below 2: greedy */
} firered_asr_context_params;

typedef struct firered_asr_result {
  char* text;
  int32_t* token_ids;
  float* probs;
  int32_t n_tokens;
} firered_asr_result;

typedef struct firered_asr_context firered_asr_context;

firered_asr_context_params firered_asr_context_default_params(void);
firered_asr_context* firered_asr_init_from_file(const char* path, firered_asr_context_params params);
void firered_asr_set_beam_size(firered_asr_context* ctx, int32_t beam);
void firered_asr_free(firered_asr_context* ctx);
firered_asr_result* firered_asr_transcribe_with_probs(firered_asr_context* ctx, const float* pcm, int32_t n_samples);
void firered_asr_result_free(firered_asr_result* r);
const char* firered_asr_token_text(const firered_asr_context* ctx, int32_t id);

#ifdef __cplusplus
}
#endif

#endif
