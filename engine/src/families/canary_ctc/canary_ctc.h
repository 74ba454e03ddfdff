/* Canary-CTC, the FastConformer recogniser with a plain CTC head: the
 * convolutional subsampler and the conformer layers turn 16 kHz mono PCM
 * into encoder frames, one linear layer gives a logit per vocabulary entry
 * and the blank at every frame, and a greedy CTC pass turns the logits into
 * text with per-token probabilities, frames and byte ranges. One GGUF file
 * (keys under "canary_ctc.") holds the front end, the encoder, the head and
 * the vocabulary.
 *
 * Contract:
 * - One caller per context. Logits are malloc'ed (released with free());
 *   decode results with canary_ctc_decode_result_free.
 * - A file no graph can run (a missing required tensor, shapes that disagree
 *   with the keys, a blank id outside the head) is refused at open after
 *   lines prefixed "canary_ctc: " naming every missing tensor or the
 *   offending key.
 * - canary_ctc_compute_logits reports failures as codes, without messages:
 *   -1 no mel frames (no filterbank or window, or too short an input), -2
 *   the graph cannot be allocated, -3 its computation failed, -4 it has no
 *   logits, -5 a mask of the bucketed mode is missing or too short. */
#ifndef ORVIKASR_CANARY_CTC_H
#define ORVIKASR_CANARY_CTC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct canary_ctc_context_params {
  int32_t n_threads; /* CPU threads; below 1 means 4 */
  int32_t verbosity; /* kept; the load messages print regardless */
} canary_ctc_context_params;

typedef struct canary_ctc_context canary_ctc_context;

typedef struct canary_ctc_decode_result {
  char* text; /* never null in a returned result */
  int32_t* token_ids;
  float* probs; /* at the first frame of the token's run */
  int32_t* t0;  /* first encoder frame of the run */
  int32_t* t1;  /* last encoder frame of the run */
  int32_t* byte_offsets;
  int32_t* byte_lengths;
  int32_t n_tokens;
} canary_ctc_decode_result;

canary_ctc_context_params canary_ctc_context_default_params(void);
canary_ctc_context* canary_ctc_init_from_file(const char* path, canary_ctc_context_params params);
void canary_ctc_free(canary_ctc_context* ctx);
int32_t canary_ctc_frame_dur_cs(const canary_ctc_context* ctx);

/* PCM -> T x V raw logits (frame-major); 0 on success, a code below 0
 * otherwise (outputs untouched). */
int canary_ctc_compute_logits(canary_ctc_context* ctx, const float* pcm, int n_samples, float** out_logits, int* out_t,
                              int* out_v);

canary_ctc_decode_result* canary_ctc_greedy_decode_with_probs(const canary_ctc_context* ctx, const float* logits, int t,
                                                              int v);
void canary_ctc_decode_result_free(canary_ctc_decode_result* r);

#ifdef __cplusplus
}
#endif

#endif /* ORVIKASR_CANARY_CTC_H */
