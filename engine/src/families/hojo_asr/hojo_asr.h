/* Hojo ASR: a Whisper-sized audio encoder (three stride-2 convolutions run
 * in overlapping tiles, sinusoidal positions restarting in each 30 s chunk,
 * attention inside a chunk), a conformer adapter with learned position
 * biases, and a decoder-only LLM with per-head RMS norms on queries and keys
 * that writes the transcript after the begin-of-sequence token and the
 * speech embeddings, greedily or by beam search. One GGUF file holds the
 * three networks, the tokenizer and optionally the mel filterbank.
 *
 * Contract:
 * - default params, init, then per call set_max_new_tokens and transcribe;
 *   free. One caller per context.
 * - Every array and text returned is malloc'ed and released with free().
 * - Failures return null (false from kv_init and beam search) after a
 *   message on standard error prefixed "hojo_asr:"; bad arguments return
 *   null silently.
 * - A file whose values no graph can run (shapes that disagree, token ids
 *   outside the embedding or the logits, counts out of range) is refused at
 *   open with a message naming the tensor or key. */
#ifndef ORVIKASR_HOJO_ASR_H
#define ORVIKASR_HOJO_ASR_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
#include <vector>
extern "C" {
#endif

typedef struct hojo_asr_context_params {
  int32_t n_threads; /* threads of the CPU backends (default 4) */
  int32_t verbosity; /* >= 1 progress lines, >= 2 also the first decode steps */
  bool use_gpu;
  bool flash_attn; /* not read by this family */
} hojo_asr_context_params;

typedef struct hojo_asr_context hojo_asr_context;

hojo_asr_context_params hojo_asr_context_default_params(void);
hojo_asr_context* hojo_asr_init_from_file(const char* path, hojo_asr_context_params params);
void hojo_asr_free(hojo_asr_context* ctx);

/* Kept when n >= 1; 0 or less leaves the budget as it is. */
void hojo_asr_set_max_new_tokens(hojo_asr_context* ctx, int32_t n);

/* The transcript; null when a stage fails. */
char* hojo_asr_transcribe(hojo_asr_context* ctx, const float* pcm, int32_t n_samples);

/* n_mels x n_frames floats, band-major. */
float* hojo_asr_compute_mel(hojo_asr_context* ctx, const float* pcm, int32_t n_samples, int32_t* out_n_mels,
                            int32_t* out_n_frames);
/* T_enc x output_dim floats, 8 mel frames per row, chunk by chunk. */
float* hojo_asr_run_encoder(hojo_asr_context* ctx, const float* mel, int32_t n_mels, int32_t n_frames,
                            int32_t* out_t_enc, int32_t* out_dim);
/* T x hidden_size speech embeddings; *out_after_norm (when given) receives
 * the state before the final LayerNorm (null unless the call succeeds). */
float* hojo_asr_run_adapter(hojo_asr_context* ctx, const float* enc, int32_t T, int32_t width, int32_t* out_t,
                            int32_t* out_dim, float** out_after_norm);
/* A cache of max_ctx positions (an existing one is released first). */
bool hojo_asr_kv_init(hojo_asr_context* ctx, int32_t max_ctx);
float* hojo_asr_embed_tokens(hojo_asr_context* ctx, const int32_t* ids, int32_t n);
/* vocab_size logits of position n_past + n - 1; requires n_past + n within
 * the cache. */
float* hojo_asr_run_llm_kv(hojo_asr_context* ctx, const float* embeddings, int32_t n, int32_t n_past, int32_t* out_flag,
                           int32_t* out_n_logits);

/* Every id of `ids` pushed down once: negative logits times the penalty,
 * others divided by it. Nothing for a penalty of 1. */
void hojo_asr_apply_repetition_penalty(float* logits, int32_t n, const int32_t* ids, int32_t count, float penalty);
/* The decoding rate the automatic budget assumes (ORVIKASR_HOJO_TOKENS_PER_SEC, default 8). */
double hojo_asr_tokens_per_sec(void);
/* Exact DFT of n real samples into n interleaved complex values. */
void hojo_asr_fft(const float* input, int32_t n, float* output);

#ifdef __cplusplus
}

namespace orvikasr {

/* The encoder's chunk plan: chunks of chunk_len mel frames (the last one
 * shorter), each with its encoder frames. */
struct hojo_asr_chunk {
  int32_t start;
  int32_t len;
  int32_t enc_frames;
};
struct hojo_asr_plan {
  std::vector<hojo_asr_chunk> chunks;
  int32_t longest = 0;
  int32_t t_enc = 0;
};
hojo_asr_plan hojo_asr_plan_chunks(int32_t n_frames, int32_t chunk_len, int32_t n_window_infer);

/* Beam search from the prefill logits over W cache slots; the best
 * finished hypothesis (its final end id removed). */
bool hojo_asr_beam_search(hojo_asr_context* ctx, const float* prefill_logits, int32_t vocab_size, int32_t n_prompt,
                          int32_t limit, int32_t W, int32_t eos, float length_penalty, float repetition_penalty,
                          std::vector<int32_t>& out_ids, std::vector<float>& out_probs);

}  // namespace orvikasr
#endif

#endif
