/* Paraformer, the non-autoregressive recogniser: a SANM encoder over
 * low-frame-rate filterbank rows, a continuous integrate-and-fire predictor
 * that decides the token count and forms one acoustic embedding per token,
 * and a decoder that turns all embeddings into tokens in one pass. One GGUF
 * file (keys and tensors under "paraformer.", pieces in "tokenizer.tokens").
 *
 * Contract:
 * - One caller per context. Texts are malloc'ed and released with free().
 * - paraformer_init_from_file refuses (null, after a line "paraformer: ...")
 *   a file that lacks a tensor the pass needs or whose shapes disagree with
 *   its keys; CMVN vectors that are not F32 of exactly n_mels * lfr_m
 *   values are skipped with a warning.
 * - paraformer_transcribe gives null for bad arguments only; a failed stage
 *   or no token gives "". */
#ifndef ORVIKASR_PARAFORMER_H
#define ORVIKASR_PARAFORMER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct paraformer_context_params {
  int32_t n_threads; /* below 1 means 4 */
  int32_t verbosity; /* 1: load summary and token counts; 2: diagnostics */
  bool flash_attn;
  bool use_gpu;
} paraformer_context_params;

typedef struct paraformer_context paraformer_context;

paraformer_context_params paraformer_context_default_params(void);
paraformer_context* paraformer_init_from_file(const char* path, paraformer_context_params params);
void paraformer_free(paraformer_context* ctx);
char* paraformer_transcribe(paraformer_context* ctx, const float* pcm, int32_t n_samples);

#ifdef __cplusplus
}
#endif

#endif
