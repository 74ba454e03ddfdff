/* MOSS audio question answering: a 128-band log-mel front end, an audio
 * encoder over 400-frame chunks (convolution stem, transformer layers) with
 * up to three taps of inner layers, a gated adapter and one gated projector
 * per tap to the language model's width, and a grouped-query decoder LLM
 * that answers a prompt about the audio ("Transcribe this audio." by
 * default). The tap projections are added to the hidden state of the first
 * decoder layers at the audio positions of the prompt.
 *
 * Contract:
 * - Call order: default params, init, any number of process calls, free.
 *   One caller per context.
 * - Arrays and texts returned are malloc'ed and released with free().
 * - Failures return null (0 from kv_init) after a message on standard error
 *   prefixed "moss_audio:"; null arguments fail silently. A file whose
 *   shapes, widths or fixed prompt ids no graph can run is refused at open
 *   with a message naming the tensor or key. */
#ifndef ORVIKASR_MOSS_AUDIO_H
#define ORVIKASR_MOSS_AUDIO_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct moss_audio_context moss_audio_context;

typedef struct moss_audio_context_params {
  int32_t n_threads; /* default 4 */
  int32_t verbosity; /* >= 1 prints per-call diagnostics, the answer among them */
  bool use_gpu;
} moss_audio_context_params;

moss_audio_context_params moss_audio_context_default_params(void);
moss_audio_context* moss_audio_init_from_file(const char* path, moss_audio_context_params params);
void moss_audio_free(moss_audio_context* ctx);
/* Below 1 leaves the answer budget (default 512 tokens) unchanged. */
void moss_audio_set_max_new_tokens(moss_audio_context* ctx, int32_t n);
/* The answer to `prompt` (null: "Transcribe this audio.") about 16 kHz mono
 * PCM. */
char* moss_audio_process(moss_audio_context* ctx, const float* pcm, int32_t n_samples, const char* prompt);

/* n_mels x n_frames floats, band-major, padded with zeros to 3000 frames;
 * `out_n_real` (may be null) receives the frames before padding. */
float* moss_audio_compute_mel(moss_audio_context* ctx, const float* pcm, int32_t n_samples, int32_t* out_n_mels,
                              int32_t* out_n_frames, int32_t* out_n_real);
/* Element (frame t, band m) is mel[m * stride + t]. Returns N x d_model
 * floats; `taps` (may be null) receives three N x d_model arrays (null for a
 * tap the model has not) holding the outputs of the tapped layers. */
float* moss_audio_run_encoder(moss_audio_context* ctx, const float* mel, int32_t n_mels, int32_t stride,
                              int32_t n_frames, float** taps, int32_t* out_n, int32_t* out_dim);
/* n x hidden floats. */
float* moss_audio_run_adapter(moss_audio_context* ctx, const float* frames, int32_t n, int32_t dim, int32_t* out_n,
                              int32_t* out_width);
/* The tap projections of three N x d_model tap arrays (null for a tap the
 * model has not): out[u] receives N x hidden floats for each tap of the
 * model, null otherwise. Returns 1, or 0 when the graph fails. */
int moss_audio_project_taps(moss_audio_context* ctx, const float* const* taps, int32_t n, float** out);
/* The prompt's ids for `n_audio` audio rows: at most `capacity` written,
 * the full count returned. */
int32_t moss_audio_prompt_ids(moss_audio_context* ctx, int32_t n_audio, const char* prompt, int32_t* out,
                              int32_t capacity);
/* "<|name|>" pieces of the vocabulary become their ids, the rest is
 * byte-level BPE. At most `capacity` ids are written and returned. */
int32_t moss_audio_tokenize(moss_audio_context* ctx, const char* text, int32_t* out, int32_t capacity);
int moss_audio_kv_init(moss_audio_context* ctx, int32_t capacity);
float* moss_audio_embed_tokens(moss_audio_context* ctx, const int32_t* ids, int32_t n);
float* moss_audio_run_llm_kv(moss_audio_context* ctx, const float* embeddings, int32_t n, int32_t n_past,
                             int32_t* out_rows, int32_t* out_vocab);
/* As run_llm_kv, with inject[i] (n x hidden floats, or null) added to the
 * hidden state of layer i after its attention, for i below n_inject and
 * below the tap injection layer count of the model. */
float* moss_audio_run_llm_kv_inject(moss_audio_context* ctx, const float* embeddings, int32_t n, int32_t n_past,
                                    const float* const* inject, int32_t n_inject, int32_t* out_vocab);

#ifdef __cplusplus
}
#endif

#endif /* ORVIKASR_MOSS_AUDIO_H */
