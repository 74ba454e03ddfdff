/* Voxtral streaming: a causal audio encoder (a two-convolution stem without
 * look-ahead, rotary sliding-window attention), an adapter of four stacked
 * frames (one audio row per 80 ms) and a decoder LLM whose feed-forward
 * inputs are scaled by a delay conditioning. Each decoder step adds the next
 * audio row to the embedding of the token chosen last, so text follows the
 * audio at a fixed delay.
 *
 * Contract:
 * - default params, init, free; the stages (features, whole-buffer encoder,
 *   token embedding, cache, decoder step) and the streams. One stream per
 *   context at a time; close every stream before freeing its context.
 *   Arrays returned are malloc'ed and released by the caller with free.
 * - Failures return null (0 for the cache, negative codes in a stream)
 *   after a message prefixed "voxtral4b:" where the cause lies in the file.
 *   A file whose values no graph can run (a missing required tensor,
 *   disagreeing shapes, a mel table or delay tensor of the wrong size) is
 *   refused at open.
 * - A stream's encoder cache is a ring over the attention window, so a
 *   stream encodes audio of any length; the decoder stops after 512 steps.
 * - feed, flush and close come from the caller's thread; get_text may come
 *   from any thread while the stream is open. With the decoder thread on,
 *   decoding runs beside feeding; close stops and joins it. */
#ifndef ORVIKASR_VOXTRAL4B_H
#define ORVIKASR_VOXTRAL4B_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct voxtral4b_context_params {
  int32_t n_threads; /* below 1 means 4 */
  int32_t verbosity; /* 1 or more: load notes, summary and cache sizes */
  bool use_gpu;
  bool flash_attn; /* stored; not consulted */
} voxtral4b_context_params;

typedef struct voxtral4b_context voxtral4b_context;
typedef struct voxtral4b_stream voxtral4b_stream;

voxtral4b_context_params voxtral4b_context_default_params(void);
voxtral4b_context* voxtral4b_init_from_file(const char* path, voxtral4b_context_params params);
void voxtral4b_free(voxtral4b_context* ctx);

/* 128 x T log-mel (mel-major), T even; null below 160 samples. */
float* voxtral4b_compute_mel(voxtral4b_context* ctx, const float* samples, int32_t n, int32_t* out_n_mels,
                             int32_t* out_n_frames);
/* (n_frames / 8) audio rows for a multiple of 8 frames. */
float* voxtral4b_run_encoder(voxtral4b_context* ctx, const float* mel, int32_t n_mels, int32_t n_frames,
                             int32_t* out_n_rows, int32_t* out_dim);
float* voxtral4b_embed_tokens(voxtral4b_context* ctx, const int32_t* ids, int32_t n);
/* 1 when the decoder cache exists afterwards (a later call keeps its size). */
int32_t voxtral4b_kv_init(voxtral4b_context* ctx, int32_t max_ctx);
/* The logits of the last of n rows written at n_past.. */
float* voxtral4b_run_llm_kv(voxtral4b_context* ctx, const float* embeds, int32_t n, int32_t n_past,
                            int32_t* out_n_rows, int32_t* out_vocab);

voxtral4b_stream* voxtral4b_stream_open(voxtral4b_context* ctx);
/* 0, or -1 bad arguments, -2 features, -3 adapter, -4 prefill, -5 decode. */
int32_t voxtral4b_stream_feed(voxtral4b_stream* stream, const float* samples, int32_t n);
/* 1, or -1 null, -2 padding, -3 features, -4 encoder, -5 adapter, -6 prompt,
 * -7 cache, -8 prefill, -9 decode (also a failure on the decoder thread). */
int32_t voxtral4b_stream_flush(voxtral4b_stream* stream);
/* Bytes copied (and removed from the pending text), or -1. */
int32_t voxtral4b_stream_get_text(voxtral4b_stream* stream, char* buf, int32_t buf_len, double* t0, double* t1,
                                  int64_t* count);
void voxtral4b_stream_close(voxtral4b_stream* stream);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <vector>
namespace orvikasr::voxtral4b_detail {
/* Row l of the delay scales (d_model floats). */
std::vector<float> ada_scales(const voxtral4b_context* ctx, int layer);
int fused_layers(const voxtral4b_context* ctx);
int kv_capacity(const voxtral4b_context* ctx);
/* The stream's audio rows so far (rows x d_model) and its buffered audio
 * (the 200-sample lead-in first). */
std::vector<float> stream_embeddings(voxtral4b_stream* stream);
std::vector<float> stream_audio(voxtral4b_stream* stream);
int stream_encoder_frames(voxtral4b_stream* stream);
int stream_steps(voxtral4b_stream* stream);
/* Fails every later decoder step of the stream (a test of the failure paths). */
void stream_fail_decoding(voxtral4b_stream* stream);
}  // namespace orvikasr::voxtral4b_detail
#endif

#endif
