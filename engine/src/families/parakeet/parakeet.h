/* Parakeet, the FastConformer transducer recogniser: a convolutional
 * subsampler and a stack of conformer layers turn 16 kHz mono PCM into
 * encoder frames; a TDT (token-and-duration), RNN-T or CTC decoder turns the
 * frames into timed tokens and words. One GGUF file (keys under
 * "parakeet.") holds the front end, the encoder, the prediction and joint
 * networks, an optional CTC head and the vocabulary.
 *
 * Contract:
 * - One caller per context. Results are malloc'ed records released with
 *   parakeet_result_free; encoder frames from parakeet_encode with free().
 * - Failures return null after a line on standard error prefixed
 *   "parakeet: " (or "orvikasr[parakeet]: "); null arguments fail silently.
 * - A file whose values no graph can run (a missing required tensor, shapes
 *   that disagree with the keys, a blank id outside the joint output, more
 *   than five TDT durations, a CTC size beyond the head) is refused at open
 *   with a message naming the tensor or key. */
#ifndef ORVIKASR_PARAKEET_H
#define ORVIKASR_PARAKEET_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct parakeet_context_params {
  int32_t n_threads; /* below 1 means 4 */
  bool flash_attn;   /* accepted; the encoder picks its attention path itself */
  int32_t verbosity; /* accepted; load messages are printed regardless */
  bool use_gpu;
} parakeet_context_params;

typedef struct parakeet_context parakeet_context;

typedef struct parakeet_token {
  int32_t id;
  char text[48];
  int64_t t0; /* centiseconds */
  int64_t t1;
  float p;
} parakeet_token;

typedef struct parakeet_word {
  char text[64];
  int64_t t0;
  int64_t t1;
  float p;
} parakeet_word;

typedef struct parakeet_result {
  char* text;
  parakeet_token* tokens;
  int32_t n_tokens;
  parakeet_word* words;
  int32_t n_words;
} parakeet_result;

typedef void (*parakeet_progress_fn)(int32_t done_samples, int32_t total_samples, void* user);

parakeet_context_params parakeet_context_default_params(void);
parakeet_context* parakeet_init_from_file(const char* path, parakeet_context_params params);
void parakeet_free(parakeet_context* ctx);

void parakeet_set_att_context(parakeet_context* ctx, int left, int right);
void parakeet_set_hotwords(parakeet_context* ctx, const char* const* words, int32_t count, float boost);
int parakeet_vocab_is_japanese(const parakeet_context* ctx);
int parakeet_n_heads(const parakeet_context* ctx);
int parakeet_est_enc_frames(const parakeet_context* ctx, int n_samples);
int parakeet_decode_uses_backend(const parakeet_context* ctx);

/* T_enc x d_model floats (free() them), or null. */
float* parakeet_encode(parakeet_context* ctx, const float* pcm, int n_samples, int* out_t_enc, int* out_width);

parakeet_result* parakeet_decode_frames(parakeet_context* ctx, const float* frames, int32_t n_frames, int32_t n_dim,
                                        int64_t t_offset_cs);
parakeet_result* parakeet_transcribe_ex(parakeet_context* ctx, const float* pcm, int32_t n_samples,
                                        int64_t t_offset_cs);
parakeet_result* parakeet_transcribe_streamed_progress(parakeet_context* ctx, const float* pcm, int32_t n_samples,
                                                       int64_t t_offset_cs, int32_t chunk_seconds,
                                                       int32_t overlap_seconds, parakeet_progress_fn progress,
                                                       void* user);
void parakeet_result_free(parakeet_result* r);

#ifdef __cplusplus
}
#endif

#endif
