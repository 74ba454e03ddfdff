/* LFM2 audio, the speech recogniser made of a FastConformer audio encoder,
 * a two-layer adapter into the language model's width and the LFM2 hybrid
 * language model (short gated convolutions and grouped-query attention
 * layers), which writes the transcript greedily as text tokens after a fixed
 * prompt. One GGUF file (keys under "lfm2audio.") holds everything, with the
 * vocabulary.
 *
 * Contract:
 * - One caller per context. Results are malloc'ed and released with free.
 * - Failures return null after a line on standard error prefixed
 *   "lfm2-audio: " or "lfm2_audio: "; null arguments fail silently.
 * - A file whose values no graph can run (a missing tensor, shapes that
 *   disagree with the keys, prompt ids outside the embedding rows, a window
 *   or filterbank of the wrong size) is refused at open with a message
 *   naming the tensor or key.
 * - The language model's cache holds 2048 positions: a prompt and audio
 *   longer than that is refused, and decoding stops at the capacity. */
#ifndef ORVIKASR_LFM2_AUDIO_H
#define ORVIKASR_LFM2_AUDIO_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lfm2_audio_context_params {
  int32_t n_threads; /* below 1 means 4; the CPU backends' threads */
  int32_t verbosity; /* above 0: summary and progress lines; above 1: one line per token */
  bool use_gpu;
} lfm2_audio_context_params;

typedef struct lfm2_audio_context lfm2_audio_context;

lfm2_audio_context_params lfm2_audio_context_default_params(void);
lfm2_audio_context* lfm2_audio_init_from_file(const char* path, lfm2_audio_context_params params);
void lfm2_audio_free(lfm2_audio_context* ctx);

/* Encoder frames (T' x d, malloc'ed) of n_frames mel frames of n_mels values. */
float* lfm2_audio_run_encoder(lfm2_audio_context* ctx, const float* mel, int n_frames, int n_mels, int* out_T,
                              int* out_d);
/* Adapter rows (T x hidden, malloc'ed) of T encoder frames of d_in values. */
float* lfm2_audio_run_adapter(lfm2_audio_context* ctx, const float* enc, int T, int d_in, int* out_dim);

/* The transcript of 16 kHz mono PCM. `prompt` selects the English prefix
 * ("en", "english" or any text holding "english"); max_new_tokens 0 or below
 * means 512. */
char* lfm2_audio_transcribe(lfm2_audio_context* ctx, const float* pcm, int n_samples, const char* prompt,
                            int max_new_tokens);

#ifdef __cplusplus
}
#endif

#endif
