/* Granite NLE: a recogniser in two passes. The Granite conformer encoder
 * with a CTC head over the editing model's vocabulary gives a draft; a
 * windowed query projector maps tapped encoder layers to audio rows, and a
 * Granite language model rewrites the draft in one bidirectional pass over
 * the audio rows and text slots (draft tokens between filler slots).
 *
 * Contract:
 * - default params, init, free; the stages (features, encoder with the
 *   draft head, projector, editing pass) and the one-call transcription.
 *   One caller per context. Arrays and texts returned are malloc'ed and
 *   released by the caller with free.
 * - Failures return null after a message prefixed "granite_nle:" where the
 *   cause lies in the file or the stage. A file whose values no graph can
 *   run (a missing required tensor, disagreeing shapes, a batch-norm or
 *   position table of the wrong size, a tap outside the encoder's layers) is
 *   refused at open. */
#ifndef ORVIKASR_GRANITE_NLE_H
#define ORVIKASR_GRANITE_NLE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct granite_nle_context_params {
  int32_t n_threads; /* below 1 means 4 */
  int32_t verbosity; /* above 0: load summary and stage lines */
  bool use_gpu;
} granite_nle_context_params;

typedef struct granite_nle_context granite_nle_context;

granite_nle_context_params granite_nle_context_default_params(void);
granite_nle_context* granite_nle_init_from_file(const char* path, granite_nle_context_params params);
void granite_nle_free(granite_nle_context* ctx);

/* R x 160 features; null below 160 samples. */
float* granite_nle_compute_mel(granite_nle_context* ctx, const float* samples, int32_t n_samples, int32_t* out_width,
                               int32_t* out_rows);
/* T x D: the tapped layers side by side (the final layer without taps).
 * Replaces the context's draft logits. */
float* granite_nle_run_encoder(granite_nle_context* ctx, const float* features, int32_t width, int32_t rows,
                               int32_t* out_t, int32_t* out_d);
/* ceil(T / block) x (block / downsample) rows of the language model's width. */
float* granite_nle_run_projector(granite_nle_context* ctx, const float* enc, int32_t t, int32_t d,
                                 int32_t* out_n_tokens, int32_t* out_dim);
/* n_text x vocabulary logits of the text slots; every input row is scaled
 * by the embedding multiplier. With ORVIKASR_GRANITE_NLE_EDIT_DUMP set they
 * are also written to that file, only when it is new (never an existing
 * file or a link). */
float* granite_nle_run_llm_editing(granite_nle_context* ctx, const float* audio, int32_t n_audio,
                                   const int32_t* text_ids, int32_t n_text, int32_t* out_rows, int32_t* out_vocab);
/* The transcript (possibly empty), or null on failure. */
char* granite_nle_transcribe(granite_nle_context* ctx, const float* samples, int32_t n_samples);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>
#include <vector>
namespace orvikasr::granite_nle_detail {
const std::vector<int32_t>& encoder_layer_indices(const granite_nle_context* ctx);
const std::vector<float>* rpe_lookup(const granite_nle_context* ctx, int layer);
size_t ctc_vocab_size(const granite_nle_context* ctx);
/* The draft of the last encoder pass: " " or trimmed, lower-cased text. */
std::string decode_draft(const granite_nle_context* ctx);
/* The last encoder pass's draft classes per pooled group (argmax). */
int32_t n_draft_frames(const granite_nle_context* ctx);
/* The text slots for a draft: tokens at odd slots between fillers. */
std::vector<int32_t> edit_slots(const granite_nle_context* ctx, const std::string& draft);
/* Ids of slot logits after argmax, collapse and filler removal. */
std::vector<int32_t> collapse_edits(const float* logits, int32_t rows, int32_t vocab, int32_t filler);
}  // namespace orvikasr::granite_nle_detail
#endif

#endif
