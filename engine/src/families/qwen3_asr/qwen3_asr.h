/* Qwen3-ASR, the application's default local recogniser: an audio encoder of
 * the Qwen-Omni kind whose output rows are spliced into the prompt of a Qwen3
 * decoder LLM. One GGUF file holds the encoder, the LLM, the tokenizer and,
 * for the "raon-speech" variant, an adaptor.
 *
 * The family has no transcribe call; it offers steps that the engine's
 * dispatcher drives: mel features and audio encoding (handed to the shared
 * audio tower, opened with the model on the same file: a file the tower
 * refuses fails the open with the tower's reason), or the raon waveform path;
 * tokenisation; token embedding; a KV cache; one decoder step over input
 * embeddings returning the last position's logits.
 *
 * Contract:
 * - Call order: default params, init, then per utterance mel + encoder (or
 *   raon encode), tokenize, embed, kv_init, kv_reset, run_llm_kv repeatedly;
 *   free. One caller per context.
 * - Every array returned is malloc'ed and released by the caller with free().
 *   Token texts stay owned by the context.
 * - Failures return null (0 from kv_init) after a message on standard error
 *   prefixed "qwen3_asr:" (the tower's own "orvik_audio:"); null arguments
 *   fail silently. A file whose values no graph can run (a norm in a block
 *   type, a rope base of 0, a layer count past 1024, a raon chunk under a
 *   second) is refused at open with a message naming the tensor or key. */
#ifndef ORVIKASR_QWEN3_ASR_H
#define ORVIKASR_QWEN3_ASR_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qwen3_asr_context_params {
  int32_t n_threads; /* below 1 means 4 */
  int32_t verbosity; /* >= 1 prints the load and cache summaries */
  bool use_gpu;
  bool flash_attn; /* stored; the decoder's attention path does not depend on it */
} qwen3_asr_context_params;

typedef struct qwen3_asr_context qwen3_asr_context;

qwen3_asr_context_params qwen3_asr_context_default_params(void);
qwen3_asr_context* qwen3_asr_init_from_file(const char* path, qwen3_asr_context_params params);
void qwen3_asr_free(qwen3_asr_context* ctx);

/* 1 for the "raon-speech" variant, else 0 (0 for null). */
int qwen3_asr_is_raon_speech(const qwen3_asr_context* ctx);

/* n_mels x n_frames floats, band-major. */
float* qwen3_asr_compute_mel(qwen3_asr_context* ctx, const float* pcm, int32_t n_samples, int32_t* out_n_mels,
                             int32_t* out_n_frames);
/* n_tokens x dim floats, token-major; dim is the encoder's output width. */
float* qwen3_asr_run_encoder(qwen3_asr_context* ctx, const float* mel, int32_t n_mels, int32_t n_frames,
                             int32_t* out_n_tokens, int32_t* out_dim);

/* Raon variant only: 16 kHz PCM to n_tokens x dim adaptor rows (dim = LLM width). */
float* qwen3_asr_raon_encode(qwen3_asr_context* ctx, const float* pcm, int32_t n_samples, int32_t* out_n_tokens,
                             int32_t* out_dim);
/* The same with the intermediate results: the mel block given to the encoder
 * for chunk `dump_chunk` (the last chunk when negative) and all trimmed
 * encoder rows, each written only when its pointer is given and reached. */
float* qwen3_asr_raon_encode_stages(qwen3_asr_context* ctx, const float* pcm, int32_t n_samples, int32_t dump_chunk,
                                    float** out_mel, int32_t* out_mel_frames, float** out_encoder_rows,
                                    int32_t* out_encoder_width, int32_t* out_n_tokens, int32_t* out_dim);

int32_t* qwen3_asr_tokenize(qwen3_asr_context* ctx, const char* text, int32_t* out_count);
/* The vocabulary text of `id` (byte-level form); "" when out of range. */
const char* qwen3_asr_token_text(const qwen3_asr_context* ctx, int32_t id);
/* count x llm.d_model floats; null when an id lies outside the embedding rows. */
float* qwen3_asr_embed_tokens(qwen3_asr_context* ctx, const int32_t* ids, int32_t count);

/* 1 when a cache of at least max_ctx positions exists afterwards. A larger
 * request rebuilds the cache empty; a smaller or equal one keeps it. */
int qwen3_asr_kv_init(qwen3_asr_context* ctx, int32_t max_ctx);
void qwen3_asr_kv_reset(qwen3_asr_context* ctx);
/* Runs n_tokens embedding rows at positions n_past.. through the decoder,
 * writes them to the cache and returns the n_vocab logits of the last one. */
float* qwen3_asr_run_llm_kv(qwen3_asr_context* ctx, const float* embeddings, int32_t n_tokens, int32_t n_past,
                            int32_t* out_n_rows, int32_t* out_n_vocab);

#ifdef __cplusplus
}

#include <vector>

namespace orvikasr::qwen3_asr_detail {

/* Windowed-sinc resampler between two rates (reduced by their gcd), with six
 * zero crossings each side and a 0.99 roll-off. */
struct Resampler {
  int32_t orig = 1;
  int32_t dest = 1;
  int32_t width = 0;
  std::vector<float> kernels;  // dest rows of orig + 2 * width taps
};
Resampler make_resampler(int32_t from_rate, int32_t to_rate);
std::vector<float> resample(const Resampler& r, const float* x, int64_t n);

/* The whole text as ordinary words, without special-token matching (so that
 * user text can never turn into control tokens); malloc'ed ids or null. */
int32_t* tokenize_plain(qwen3_asr_context* ctx, const char* text, int32_t* out_count);

/* Whether the decoder layers got fused QKV projections at load. */
bool has_fused_qkv(const qwen3_asr_context* ctx);

/* ORVIKASR_QWEN3ASR_FOLD_BCAST (on when its first character is neither the
 * end of the text nor '0'; read at every encoding): the encoder's stem
 * projection over several chunks runs as one 2-D product instead of a
 * product batched over the chunks, in which a quantized weight is broadcast
 * (the quantized-broadcast audit counts such products). */
bool fold_bcast_enabled();

}  // namespace orvikasr::qwen3_asr_detail
#endif

#endif /* ORVIKASR_QWEN3_ASR_H */
