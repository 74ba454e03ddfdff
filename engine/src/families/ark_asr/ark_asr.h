/* Ark ASR: a Whisper-style audio encoder with rotary positions, an adapter
 * that stacks encoder frames and projects them into a Qwen-style decoder
 * LLM, and that decoder, writing the transcript greedily after a chat prompt
 * holding the audio. Audio up to 30 s goes in one pass; longer audio in 30 s
 * windows, each primed with the last ids of the previous window's text.
 *
 * Contract:
 * - default params, init, set_ask per call, transcribe; free. One caller per
 *   context. Texts and arrays returned are malloc'ed, released with free().
 * - Failures return null after a message prefixed "ark_asr:"; audio that
 *   yields no words is "", not a failure.
 * - A file whose values no graph can run (disagreeing shapes, the adapter
 *   width against the decoder, ids outside the embedding, a vocabulary wider
 *   than the embedding) is refused at open. */
#ifndef ORVIKASR_ARK_ASR_H
#define ORVIKASR_ARK_ASR_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ark_asr_context_params {
  int32_t n_threads; /* below 1 means 4 */
  int32_t verbosity;
  bool use_gpu;
  int32_t beam_size; /* decoding is greedy */
} ark_asr_context_params;

typedef struct ark_asr_context ark_asr_context;

ark_asr_context_params ark_asr_context_default_params(void);
ark_asr_context* ark_asr_init_from_file(const char* path, const ark_asr_context_params* params);
void ark_asr_free(ark_asr_context* ctx);

/* Null or "" selects the built-in instruction; tokenised as plain text. */
void ark_asr_set_ask(ark_asr_context* ctx, const char* text);

float* ark_asr_compute_mel(ark_asr_context* ctx, const float* pcm, int32_t n_samples, int32_t* out_n_mels,
                           int32_t* out_n_frames);
/* Features to n_audio x dim adapter rows (dim = decoder width). */
float* ark_asr_encode(ark_asr_context* ctx, const float* mel, int32_t n_frames, int32_t* out_dim,
                      int32_t* out_n_audio);
char* ark_asr_transcribe(ark_asr_context* ctx, const float* pcm, int32_t n_samples);

/* Runs of a repeated word block collapsed to one copy (malloc'ed). */
char* ark_asr_collapse_repeats(const char* text);

#ifdef __cplusplus
}
#endif

#endif
