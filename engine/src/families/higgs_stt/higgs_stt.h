/* Higgs STT: a Whisper-style audio encoder (two convolutions, learned
 * positions, LayerNorm blocks), pooled by two and projected into the
 * embedding space of a Qwen-style decoder LLM, which writes the transcript
 * greedily after a chat prompt whose audio placeholders carry the projected
 * rows. One GGUF file holds the encoder, the projector, the LLM and the
 * tokenizer.
 *
 * Contract:
 * - default params, init, then per call set_ask / set_max_new_tokens and
 *   transcribe; free. One caller per context.
 * - Every array and text returned is malloc'ed and released with free().
 * - Failures return null (false from kv_init) after a message on standard
 *   error prefixed "higgs_stt:". A transcription of audio too short for one
 *   chunk, or whose first token ends the answer, is "", not a failure.
 * - A file whose values no graph can run (shapes that disagree, token ids
 *   outside the embedding or the logits, a position table shorter than one
 *   chunk's encoder length) is refused at open with a message naming the
 *   tensor or key. */
#ifndef ORVIKASR_HIGGS_STT_H
#define ORVIKASR_HIGGS_STT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct higgs_stt_context_params {
  int32_t n_threads; /* below 1 means 4 */
  int32_t verbosity; /* >= 1 prints the load, fusion and cache summaries */
  bool use_gpu;
  bool flash_attn; /* not read by this family */
} higgs_stt_context_params;

typedef struct higgs_stt_context higgs_stt_context;

higgs_stt_context_params higgs_stt_context_default_params(void);
higgs_stt_context* higgs_stt_init_from_file(const char* path, higgs_stt_context_params params);
void higgs_stt_free(higgs_stt_context* ctx);

/* Null or "" selects the built-in instruction. The text is tokenised as
 * plain text: control-token spellings in it stay text. */
void higgs_stt_set_ask(higgs_stt_context* ctx, const char* text);
/* Kept when n >= 1. */
void higgs_stt_set_max_new_tokens(higgs_stt_context* ctx, int32_t n);

/* n_mels x n_frames floats, band-major. */
float* higgs_stt_compute_mel(higgs_stt_context* ctx, const float* pcm, int32_t n_samples, int32_t* out_n_mels,
                             int32_t* out_n_frames);
/* One chunk's features to n_rows x dim projected rows (dim = LLM width). */
float* higgs_stt_run_encoder(higgs_stt_context* ctx, const float* mel, int32_t n_mels, int32_t n_frames,
                             int32_t* out_n_rows, int32_t* out_dim);
/* 4 s chunks of PCM (a tail under 16 hops is skipped) to projected rows; null
 * when a chunk fails or none is long enough (then *out_n_rows is 0). */
float* higgs_stt_encode_audio(higgs_stt_context* ctx, const float* pcm, int32_t n_samples, int32_t* out_n_rows,
                              int32_t* out_dim);
/* Plain-text ids of `text`. */
int32_t* higgs_stt_tokenize(higgs_stt_context* ctx, const char* text, int32_t* out_count);
float* higgs_stt_embed_tokens(higgs_stt_context* ctx, const int32_t* ids, int32_t count);
/* A cache of at least max_ctx positions; growing keeps the rows written. */
bool higgs_stt_kv_init(higgs_stt_context* ctx, int32_t max_ctx);
float* higgs_stt_run_llm_kv(higgs_stt_context* ctx, const float* embeddings, int32_t n_tokens, int32_t n_past,
                            int32_t* out_n_rows, int32_t* out_n_vocab);

/* The transcript; null when a stage fails. */
char* higgs_stt_transcribe(higgs_stt_context* ctx, const float* pcm, int32_t n_samples);

#ifdef __cplusplus
}
#endif

#endif
