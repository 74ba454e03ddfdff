/* MOSS diarisation: a Whisper-style audio encoder over 30-second windows, an
 * adaptor that merges groups of encoder frames into language-model rows, and
 * a grouped-query decoder LLM that writes speaker-attributed segments (start
 * time, speaker tag, text, end time) greedily. The prompt interleaves the
 * audio placeholders with spoken-out second counts.
 *
 * Contract:
 * - Call order: default params, init, any number of set_ask /
 *   set_max_new_tokens / transcribe, free. One caller per context.
 * - Arrays and texts returned are malloc'ed and released with free().
 * - Failures return null (0 from kv_init) after a message on standard error
 *   prefixed "moss_diarize:"; null arguments fail silently. A file whose
 *   shapes, widths or fixed prompt ids no graph can run is refused at open
 *   with a message naming the tensor or key. */
#ifndef ORVIKASR_MOSS_DIARIZE_H
#define ORVIKASR_MOSS_DIARIZE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct moss_diarize_context_params {
  int32_t n_threads; /* default 4 */
  int32_t verbosity; /* >= 1 per-call diagnostics (the text among them); >= 2 step and prompt dumps */
  bool use_gpu;
} moss_diarize_context_params;

typedef struct moss_diarize_context moss_diarize_context;

moss_diarize_context_params moss_diarize_default_params(void);
moss_diarize_context* moss_diarize_init_from_file(const char* path, moss_diarize_context_params params);
void moss_diarize_free(moss_diarize_context* ctx);
/* Null or "": the built-in instruction. */
void moss_diarize_set_ask(moss_diarize_context* ctx, const char* text);
/* Below 1 leaves the budget (default 1024) unchanged. */
void moss_diarize_set_max_new_tokens(moss_diarize_context* ctx, int32_t n);
char* moss_diarize_transcribe(moss_diarize_context* ctx, const float* samples, int32_t n_samples);
/* Ids written (at most max). */
int32_t moss_diarize_tokenize(moss_diarize_context* ctx, const char* text, int32_t* ids, int32_t max);

float* moss_diarize_compute_mel(moss_diarize_context* ctx, const float* samples, int32_t n_samples, int32_t* out_n_mels,
                                int32_t* out_n_frames);
/* n_frames x d floats over every window. */
float* moss_diarize_run_encoder(moss_diarize_context* ctx, const float* samples, int32_t n_samples,
                                int32_t* out_n_frames, int32_t* out_dim);
/* n x out_dim floats. */
float* moss_diarize_run_adaptor(moss_diarize_context* ctx, const float* frames, int32_t n_frames, int32_t dim,
                                int32_t* out_n, int32_t* out_dim);
int moss_diarize_kv_init(moss_diarize_context* ctx, int32_t max_ctx);
float* moss_diarize_embed_tokens(moss_diarize_context* ctx, const int32_t* ids, int32_t n);
float* moss_diarize_run_llm_kv(moss_diarize_context* ctx, const float* embeddings, int32_t n, int32_t n_past,
                               int32_t* out_rows, int32_t* out_vocab);

#ifdef __cplusplus
}
#endif

#endif /* ORVIKASR_MOSS_DIARIZE_H */
