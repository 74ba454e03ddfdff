/* Granite Speech: a conformer audio encoder (block-local attention with
 * relative positions, a batch norm folded at load, a middle CTC step), a
 * windowed query-transformer projector and a Granite decoder LLM (scaled
 * embeddings, residual branches and logits) with a byte-level BPE.
 *
 * Contract:
 * - default params, init, free; the step functions the session drives
 *   (features, encoder, projector, token embedding, cache, decoder step),
 *   the two special ids and the tokenizer. One caller per context. Arrays
 *   and texts returned are malloc'ed and released by the caller with free.
 * - Failures return null (false for the cache) after a message prefixed
 *   "granite_speech:" where the cause lies in the file. A file whose values
 *   no graph can run (a missing required tensor, disagreeing shapes, a
 *   batch-norm or position table of the wrong size, an out-of-range
 *   concatenated layer) is refused at open. */
#ifndef ORVIKASR_GRANITE_SPEECH_H
#define ORVIKASR_GRANITE_SPEECH_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct granite_speech_context_params {
  int32_t n_threads; /* below 1 means 4 */
  int32_t verbosity;
  bool use_gpu;
  bool flash_attn; /* stored; not consulted */
} granite_speech_context_params;

typedef struct granite_speech_context granite_speech_context;

granite_speech_context_params granite_speech_context_default_params(void);
granite_speech_context* granite_speech_init_from_file(const char* path, granite_speech_context_params params);
void granite_speech_free(granite_speech_context* ctx);

/* R x 160 features: log-mel frames 2k and 2k+1 side by side; null below
 * 160 samples. */
float* granite_speech_compute_mel(granite_speech_context* ctx, const float* samples, int32_t n_samples,
                                  int32_t* out_n_mels, int32_t* out_n_frames);
/* T x W encoder frames for T feature rows (n_mels must be 160). */
float* granite_speech_run_encoder(granite_speech_context* ctx, const float* features, int32_t n_mels, int32_t n_frames,
                                  int32_t* out_t, int32_t* out_width);
/* ceil(T / window) x queries audio rows of the decoder width. */
float* granite_speech_run_projector(granite_speech_context* ctx, const float* enc, int32_t enc_len, int32_t enc_dim,
                                    int32_t* out_n_tokens, int32_t* out_dim);
float* granite_speech_embed_tokens(granite_speech_context* ctx, const int32_t* ids, int32_t n);
bool granite_speech_kv_init(granite_speech_context* ctx, int32_t capacity);
void granite_speech_kv_reset(granite_speech_context* ctx);
float* granite_speech_run_llm_kv(granite_speech_context* ctx, const float* embeds, int32_t n, int32_t n_past,
                                 int32_t* out_n_rows, int32_t* out_n_vocab);
int32_t granite_speech_audio_token_id(granite_speech_context* ctx);
int32_t granite_speech_eos_token_id(granite_speech_context* ctx);

/* "<|...|>" markers of the vocabulary matched anywhere, BPE in between. */
int32_t* granite_speech_tokenize(granite_speech_context* ctx, const char* text, int32_t* out_n);
/* Caller text: never a marker id. */
int32_t* granite_speech_tokenize_plain(granite_speech_context* ctx, const char* text, int32_t* out_n);
char* granite_speech_decode_tokens(granite_speech_context* ctx, const int32_t* ids, int32_t n);
/* The stored byte-level piece; "" outside the vocabulary. */
const char* granite_speech_token_text(granite_speech_context* ctx, int32_t id);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <vector>
namespace orvikasr::granite_speech_detail {
/* The precomputed relative-position rows of a layer (C x C x head_dim). */
const std::vector<float>* rpe_lookup(const granite_speech_context* ctx, int layer);
const std::vector<int32_t>& cat_layers(const granite_speech_context* ctx);
/* Folded batch-norm scale and shift of a layer (empty when not folded). */
std::vector<float> bn_scale(const granite_speech_context* ctx, int layer);
std::vector<float> bn_shift(const granite_speech_context* ctx, int layer);
}  // namespace orvikasr::granite_speech_detail
#endif

#endif
