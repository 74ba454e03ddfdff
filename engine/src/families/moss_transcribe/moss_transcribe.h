/* MOSS transcription: a 128-band log-mel front end, a chunked transformer
 * audio encoder with a convolution stem and a block-diagonal attention mask,
 * a gated adapter to the language model's width, and a grouped-query
 * decoder LLM that writes the transcript greedily.
 *
 * Contract:
 * - Call order: default params, init, any number of set_max_new_tokens /
 *   transcribe, free. One caller per context.
 * - Arrays and texts returned are malloc'ed and released with free().
 * - Failures return null (0 from kv_init) after a message on standard error
 *   prefixed "moss_transcribe:"; null arguments fail silently. A file whose
 *   shapes, widths or fixed prompt ids no graph can run is refused at open
 *   with a message naming the tensor or key. */
#ifndef ORVIKASR_MOSS_TRANSCRIBE_H
#define ORVIKASR_MOSS_TRANSCRIBE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct moss_transcribe_context_params {
  int32_t n_threads; /* default 4 */
  int32_t verbosity; /* >= 1 prints per-call diagnostics, the transcript among them */
  bool use_gpu;
} moss_transcribe_context_params;

typedef struct moss_transcribe_context moss_transcribe_context;

moss_transcribe_context_params moss_transcribe_context_default_params(void);
moss_transcribe_context* moss_transcribe_init_from_file(const char* path, moss_transcribe_context_params params);
void moss_transcribe_free(moss_transcribe_context* ctx);
/* Below 1 leaves the budget (default 512) unchanged. */
void moss_transcribe_set_max_new_tokens(moss_transcribe_context* ctx, int32_t n);
char* moss_transcribe_transcribe(moss_transcribe_context* ctx, const float* samples, int32_t n_samples);

/* n_mels x n_frames floats, band-major. */
float* moss_transcribe_compute_mel(moss_transcribe_context* ctx, const float* samples, int32_t n_samples,
                                   int32_t* out_n_mels, int32_t* out_n_frames);
/* n_tokens x output_dim floats, token-major. */
float* moss_transcribe_run_encoder(moss_transcribe_context* ctx, const float* mel, int32_t n_mels, int32_t n_frames,
                                   int32_t* out_n_tokens, int32_t* out_dim);
/* n x hidden floats. */
float* moss_transcribe_run_adapter(moss_transcribe_context* ctx, const float* enc, int32_t n, int32_t dim,
                                   int32_t* out_n, int32_t* out_width);
int moss_transcribe_kv_init(moss_transcribe_context* ctx, int32_t max_ctx);
float* moss_transcribe_embed_tokens(moss_transcribe_context* ctx, const int32_t* ids, int32_t n);
float* moss_transcribe_run_llm_kv(moss_transcribe_context* ctx, const float* embeddings, int32_t n, int32_t n_past,
                                  int32_t* out_rows, int32_t* out_vocab);

#ifdef __cplusplus
}
#endif

#endif /* ORVIKASR_MOSS_TRANSCRIBE_H */
