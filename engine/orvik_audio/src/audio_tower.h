/* The shared audio encoder tower: 16 kHz mono PCM to a sequence of embedding
 * vectors for an LLM decoder. Three stages: a log-mel front end whose window
 * and filterbank come from the model file, a chunked stem of three stride-2
 * 2-D convolutions with a linear projection and per-chunk sinusoidal
 * positions, and a pre-norm transformer (LayerNorm, biased projections,
 * erf-GELU feed-forward) with a two-layer output projection.
 *
 * The weights are read from a GGUF file under a tensor-name prefix and a
 * metadata-key prefix chosen by the caller, so that the tower can live inside
 * another recogniser's file. The key layout and its defaults are those of the
 * Qwen3-ASR audio encoder ("qwen_omni", the only dialect).
 *
 * Contract:
 * - Call order: params, init, any number of compute_mel / encode, free.
 * - A context serves one caller at a time. Arrays returned are malloc'ed and
 *   released by the caller with free(). Every failure returns null after a
 *   message on standard error prefixed "orvik_audio:" (null arguments fail
 *   silently).
 * - Switches, read from the process environment under these exact names:
 *   ORVIK_AUDIO_KEEP_PAD_FRAMES (atoi non-zero: keep the padded tokens of the
 *   last chunk), ORVIK_AUDIO_WINDOWED_ATTN (atoi non-zero: windowed attention
 *   in place of the block mask), ORVIK_AUDIO_DUMP_STAGES (a directory that
 *   receives raw float32 dumps of intermediate tensors). */
#ifndef ORVIK_AUDIO_TOWER_H
#define ORVIK_AUDIO_TOWER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ggml_context;
struct ggml_tensor;

typedef struct orvik_audio_params {
  int32_t n_threads;         /* CPU threads (default 4) */
  int32_t verbosity;         /* >= 1 prints the load summary (default 1) */
  bool use_gpu;              /* try a GPU device first (default true) */
  const char* tensor_prefix; /* null or empty: "audio." */
  const char* kv_prefix;     /* null or empty: "orvik_audio." */
  int32_t dialect;           /* stored, raised to 1 when below 1 */
} orvik_audio_params;

typedef struct orvik_audio_context orvik_audio_context;

orvik_audio_params orvik_audio_params_default(void);

/* Null params means the defaults. Null on failure. */
orvik_audio_context* orvik_audio_init_from_file(const char* path, const orvik_audio_params* params);

/* The width of the encoder's output vectors and the mel bands it takes; 0
 * for a null context. */
int32_t orvik_audio_output_dim(const orvik_audio_context* ctx);
int32_t orvik_audio_n_mels(const orvik_audio_context* ctx);

/* Releases everything the context owns; null is ignored. */
void orvik_audio_free(orvik_audio_context* ctx);

/* n_mels x n_frames floats, band-major (band m, frame t at m * n_frames + t). */
float* orvik_audio_compute_mel(orvik_audio_context* ctx, const float* pcm, int32_t n_samples, int32_t* out_n_mels,
                               int32_t* out_n_frames);

/* mel in the layout above; returns n_tokens x dim floats, token-major, dim
 * being the model's output width. */
float* orvik_audio_encode(orvik_audio_context* ctx, const float* mel, int32_t n_mels, int32_t n_frames,
                          int32_t* out_n_tokens, int32_t* out_dim);

/* Forward DFT of n real samples into n interleaved complex values, exact for
 * every n (radix-2 splits down to odd lengths, which are summed directly).
 * `input` must hold 4n floats and `output` 8n: the space past the first n
 * inputs and 2n outputs is scratch for the half-length transforms. */
void orvik_audio_fft(float* input, int32_t n, float* output);

/* Graph fragment: full self-attention inside each of n_win windows of L
 * consecutive tokens, none across windows. q, k, v are contiguous F32
 * [d_model, L * n_win]; the result has the same shape. */
struct ggml_tensor* orvik_audio_windowed_attention(struct ggml_context* ctx, int32_t head_dim, int32_t n_heads,
                                                   int32_t d_model, float scale, struct ggml_tensor* q,
                                                   struct ggml_tensor* k, struct ggml_tensor* v, int32_t L,
                                                   int32_t n_win);

#ifdef __cplusplus
}

struct ggml_backend_sched;
namespace orvikasr {
/* The scheduler the encoder graph runs on, for tools that observe its nodes
 * (the benchmarks' node profile); null for a null context. */
ggml_backend_sched* audio_tower_scheduler(orvik_audio_context* ctx);

/* The memory of the stem's kernels packed at open for 8-bit products (a
 * tower with Q8_0 matrices whose stem channels fill whole blocks), else 0. */
size_t audio_tower_stem_packed_bytes(const orvik_audio_context* ctx);
/* What the recogniser that opened the tower asks of the encoder graph (all
 * off after init): `fold_chunks` runs the stem's projection over several
 * chunks as one 2-D product instead of a product batched over the chunks;
 * with `audit_tag` (a string that outlives the context) every encoder graph
 * goes through the quantized-broadcast audit under that tag. */
struct AudioTowerGraphOptions {
  bool fold_chunks = false;
  const char* audit_tag = nullptr;
};
void audio_tower_set_graph_options(orvik_audio_context* ctx, const AudioTowerGraphOptions& options);
}  // namespace orvikasr
#endif

#endif /* ORVIK_AUDIO_TOWER_H */
