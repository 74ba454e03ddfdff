/* XASR, the chunked streaming transducer: a Kaldi filterbank front end, a
 * convolutional embedding, stacks of encoder layers that run at several frame
 * rates over fixed chunks with their left context carried in caches, and a
 * stateless prediction network and joiner evaluated on the host with greedy
 * search. One GGUF file (keys under "xasr.") holds everything, with the
 * vocabulary.
 *
 * Contract:
 * - One caller per context. xasr_transcribe returns malloc'd UTF-8 text
 *   (released with free) or null.
 * - The context opens only for a chunk length its file lists, whose encoder
 *   chunk (chunk / 20 ms) is even and a multiple of the largest downsampling
 *   factor ("xasr: unsupported chunk size %d ms").
 * - A file whose values no graph can run (a missing tensor, shapes that
 *   disagree with each other or with the keys) is refused at open with a
 *   message naming the tensor or key. */
#ifndef ORVIKASR_XASR_H
#define ORVIKASR_XASR_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct xasr_context_params {
  int32_t n_threads;   /* below 1 means 4 */
  int32_t verbosity;   /* at least 1: the summary line */
  bool use_gpu;        /* true asks for the engine's GPU backend */
  int32_t chunk_ms;    /* 0 or less means 480 */
  int32_t tail_pad_ms; /* silence after the last sample of a final call; negative: chunk-derived */
} xasr_context_params;

typedef struct xasr_context xasr_context;

xasr_context_params xasr_context_default_params(void);
xasr_context* xasr_init_from_file(const char* path, const xasr_context_params* params);
void xasr_free(xasr_context* ctx);

/* The whole buffer of 16 kHz mono samples as one final stream. */
char* xasr_transcribe(xasr_context* ctx, const float* samples, int32_t n_samples);

/* The stream of one transcription, made and released inside
 * xasr_transcribe. */
typedef struct xasr_stream xasr_stream;

/* Feeds 16 kHz mono samples to a stream; `final` non-zero ends it (the
 * tail padding follows the samples and every chunk left runs). Returns the
 * malloc'd text of every token emitted so far, or null when the encoder
 * failed or `stream` is null. */
char* xasr_stream_accept(xasr_stream* stream, const float* samples, int32_t n_samples, int32_t final);

#ifdef __cplusplus
}
#endif

#endif
