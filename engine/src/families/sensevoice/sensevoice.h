/* SenseVoice, the non-autoregressive CTC recogniser: four learned query rows
 * (language, audio event, emotion, text normalisation) in front of the
 * low-frame-rate filterbank rows, a SANM encoder and a CTC layer in one
 * graph, then greedy or prefix-beam CTC decoding; the model's leading answer
 * tags are removed from the text. One GGUF file (keys and tensors under
 * "sensevoice.", pieces in "tokenizer.ggml.tokens").
 *
 * Contract:
 * - One caller per context. Texts are malloc'ed and released with free().
 * - sensevoice_init_from_file refuses (null, after a line "sensevoice: ...")
 *   a file that lacks a tensor the graph needs, whose shapes disagree with
 *   its keys, or whose query ids lie past the rows of the query table.
 * - sensevoice_transcribe gives null for bad arguments only; no features or
 *   a failed graph give "". A language outside "zh", "en", "yue", "ja",
 *   "ko", "nospeech" (and "auto") asks the model to find it. */
#ifndef ORVIKASR_SENSEVOICE_H
#define ORVIKASR_SENSEVOICE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sensevoice_context_params {
  int32_t n_threads; /* below 1 means 4 */
  int32_t verbosity; /* 1: the load summary */
  bool use_gpu;
} sensevoice_context_params;

typedef struct sensevoice_context sensevoice_context;

sensevoice_context_params sensevoice_context_default_params(void);
sensevoice_context* sensevoice_init_from_file(const char* path, sensevoice_context_params params);
/* Below 2: greedy. The margin drops, after each frame, every prefix more
 * than that far below the best (0: no margin pruning). */
void sensevoice_set_beam_size(sensevoice_context* ctx, int32_t beam_size, float prune_margin);
void sensevoice_free(sensevoice_context* ctx);
char* sensevoice_transcribe(sensevoice_context* ctx, const float* pcm, int32_t n_samples, const char* language,
                            int use_itn);

#ifdef __cplusplus
}
#endif

#endif
