/* Voxtral: a Whisper-style audio encoder (two-convolution stem, learned
 * positions, 3000 mel frames in, 1500 frames out), a two-matrix projector
 * over four stacked frames (375 audio rows per 30 s) and a grouped-query
 * decoder LLM, with the byte-blob tokenizer of the Mistral models.
 *
 * Contract:
 * - default params, init, free; the step functions the session drives
 *   (mel, encoder, token embedding, cache, decoder step) and the tokenizer.
 *   One caller per context. Arrays returned are malloc'ed and released by
 *   the caller with free.
 * - Failures return null (0 for voxtral_kv_init) after a message prefixed
 *   "voxtral:". A file whose values no graph can run (a missing tensor,
 *   disagreeing shapes, a mel table of the wrong size) is refused at open. */
#ifndef ORVIKASR_VOXTRAL_H
#define ORVIKASR_VOXTRAL_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct voxtral_context_params {
  int32_t n_threads; /* below 1 means 4 */
  int32_t verbosity; /* 1 or more: load summary, fused-weight and cache lines */
  bool use_gpu;
  bool flash_attn; /* stored; the steps do not consult it */
} voxtral_context_params;

typedef struct voxtral_context voxtral_context;

voxtral_context_params voxtral_context_default_params(void);
voxtral_context* voxtral_init_from_file(const char* path, voxtral_context_params params);
void voxtral_free(voxtral_context* ctx);

/* Special strings are matched anywhere in the text. */
int32_t* voxtral_tokenize(voxtral_context* ctx, const char* text, int32_t* out_count);
/* Every byte as ordinary text: never a special id. */
int32_t* voxtral_tokenize_plain(voxtral_context* ctx, const char* text, int32_t* out_count);
/* The token's bytes (not NUL-terminated), valid until the context is freed;
 * null and length 0 for an id without text. */
const char* voxtral_token_text(voxtral_context* ctx, int32_t id, int32_t* out_len);

/* n_mels x n_frames log-mel (mel-major); at least 3000 frames. */
float* voxtral_compute_mel(voxtral_context* ctx, const float* pcm, int32_t n_samples, int32_t* out_n_mels,
                           int32_t* out_n_frames);
/* Exactly n_mels x 3000 in; 375 rows of the decoder width out. */
float* voxtral_run_encoder(voxtral_context* ctx, const float* mel, int32_t n_mels, int32_t n_frames,
                           int32_t* out_n_tokens, int32_t* out_dim);
float* voxtral_embed_tokens(voxtral_context* ctx, const int32_t* ids, int32_t n);
/* 1 when a cache of at least max_ctx positions is ready. */
int32_t voxtral_kv_init(voxtral_context* ctx, int32_t max_ctx);
void voxtral_kv_reset(voxtral_context* ctx);
/* Logits of the last of n rows written at n_past.. (vocabulary floats). */
float* voxtral_run_llm_kv(voxtral_context* ctx, const float* embeddings, int32_t n, int32_t n_past,
                          int32_t* out_rows, int32_t* out_vocab);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace orvikasr::voxtral_detail {
/* Single-token step graphs built so far and kept now (0 without a cache). */
int step_graphs_built(const voxtral_context* ctx);
int step_graphs_kept(const voxtral_context* ctx);
/* Layers whose Q, K and V were fused at load. */
int fused_layers(const voxtral_context* ctx);
int kv_capacity(const voxtral_context* ctx);
}  // namespace orvikasr::voxtral_detail
#endif

#endif
