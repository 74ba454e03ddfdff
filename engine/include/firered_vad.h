/* The engine's voice-activity detector (a FireRed DFSMN network): one speech
 * probability per 10 ms frame of 16 kHz mono PCM, turned into speech spans.
 *
 * A context is loaded once from its GGUF file, is read-only afterwards and
 * holds no file, backend or graph: several detections may share it at once.
 * The caller owns the context and frees it with firered_vad_free (null is
 * allowed). Span arrays are malloc'ed; the caller releases them with free. */
#ifndef FIRERED_VAD_H
#define FIRERED_VAD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct firered_vad_context firered_vad_context;

/* One speech span, seconds from the start of the input. */
typedef struct firered_vad_segment {
  float start;
  float end;
} firered_vad_segment;

/* Receives (done, 100, user) at the milestones of a detection. */
typedef void (*firered_vad_progress_fn)(int32_t done, int32_t total, void* user);

/* Loads a model file; null (with the reason on standard error) on failure. */
firered_vad_context* firered_vad_init(const char* path);
void firered_vad_free(firered_vad_context* ctx);

/* Detects speech spans: frames with a probability of at least `threshold`
 * count as speech; a span opens after min_speech_s of speech and closes after
 * min_silence_s of silence. 0 on success (the span array, or null when there
 * is none, and its count stored), -1 on failure (null and 0 stored where the
 * out pointers are given). */
int firered_vad_detect_with_progress(const firered_vad_context* ctx, const float* pcm, int n_samples,
                                     firered_vad_segment** out_segments, int* out_n_segments,
                                     firered_vad_progress_fn progress, void* user, float threshold, float min_speech_s,
                                     float min_silence_s);
int firered_vad_detect(const firered_vad_context* ctx, const float* pcm, int n_samples,
                       firered_vad_segment** out_segments, int* out_n_segments, float threshold, float min_speech_s,
                       float min_silence_s);

/* A detection fed in pieces, so that a long recording never has to be held
 * whole: push the samples in order, in pieces of any length, then finish.
 * The spans equal those of firered_vad_detect over all the samples pushed,
 * to the bit, while the stream holds only the few seconds of samples the
 * network's context needs beyond what it has already decided. The stream
 * borrows the context, which must outlive it. */
typedef struct firered_vad_stream firered_vad_stream;

/* Null when ctx is null or memory runs out. */
firered_vad_stream* firered_vad_stream_open(const firered_vad_context* ctx, float threshold, float min_speech_s,
                                            float min_silence_s);
/* 0 on success, -1 on failure (null samples with a positive count, a negative
 * count, a stream that failed before or was finished, no memory). */
int firered_vad_stream_push(firered_vad_stream* stream, const float* pcm, int n_samples);
/* The spans of everything pushed, as firered_vad_detect stores them; -1 (null
 * and 0 stored) when fewer samples than one frame were pushed or the stream
 * failed. A stream is finished once. */
int firered_vad_stream_finish(firered_vad_stream* stream, firered_vad_segment** out_segments, int* out_n_segments);
void firered_vad_stream_free(firered_vad_stream* stream);

#ifdef __cplusplus
}
#endif

#endif /* FIRERED_VAD_H */
