/* The speech engine's C interface: the only road from the application into
 * the engine. Records are opaque and reached through these functions; every
 * function that frees a handle accepts null; memory the engine hands out is
 * released by the caller with the matching free function. Times are int64
 * centiseconds from the start of the PCM passed in. No function lets a C++
 * exception escape.
 *
 * Failures give null, a negative code, 0, "" or -1.0 and, unless the cause is
 * a null or out-of-range argument, a reason on standard error.
 *
 * Concurrency: one session must not be used by two threads at once (the
 * caller serialises the calls on a session); different sessions may be used
 * on different threads, and opens on different threads do not see each
 * other's parameters. */
#ifndef ORVIKASR_H
#define ORVIKASR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One model file opened into one recogniser (or loader) family. */
typedef struct orvikasr_session orvikasr_session;

/* One transcription's segments and words; owned by the caller. */
typedef struct orvikasr_session_result orvikasr_session_result;

/* Open parameters, in this field order. version <= 0 (or a null record): all
 * defaults (4 threads, GPU allowed, verbosity 0, flash attention on, device
 * -1). version 1: n_threads, use_gpu and verbosity are read, flash attention
 * is on and the device -1. version >= 2: every field is read. n_threads <= 0
 * means 4. */
typedef struct orvikasr_session_params {
  int32_t version;
  int32_t n_threads;
  int32_t use_gpu;
  int32_t verbosity;
  int32_t flash_attn;
  int32_t gpu_device;
} orvikasr_session_params;

/* The backend name for a GGUF file's general.architecture, written to `out`
 * (truncated to size-1 bytes, zero-terminated). Returns its length, 0 for an
 * architecture the engine does not know, -1 for a null path or buffer or a
 * size below 1, -2 when the file is not GGUF, -3 without the key, -4 when the
 * key is not a text. */
int32_t orvikasr_detect_backend_from_gguf(const char* model_path, char* out, int32_t size);

/* What a session of `backend` (a name the open accepts) can do, as bits:
 * ORVIKASR_BACKEND_TRANSCRIBES when it recognises speech,
 * ORVIKASR_BACKEND_CTC_LOGITS when it gives CTC logits for forced alignment.
 * 0 for a name no family opens and for loader-only families (synthesis,
 * music, translation), -1 for null. Reads no file. */
#define ORVIKASR_BACKEND_TRANSCRIBES 1
#define ORVIKASR_BACKEND_CTC_LOGITS 2
int32_t orvikasr_backend_capabilities(const char* backend);

/* Opens `model_path` as `backend`; a null or empty backend is detected from
 * the file (legacy ggml Whisper files open as "whisper"). Null on failure. */
orvikasr_session* orvikasr_session_open_with_params(const char* model_path, const char* backend,
                                                    const orvikasr_session_params* params);

/* Opens the named backend with the calling thread's current open parameters. */
orvikasr_session* orvikasr_session_open_explicit(const char* model_path, const char* backend, int32_t n_threads);

/* The session's canonical backend name, owned by the session; "" for null. */
const char* orvikasr_session_backend(const orvikasr_session* session);

/* Every backend name the open accepts, comma-separated, copied to `out`
 * (truncated to size-1 bytes, zero-terminated). Returns the full length of
 * the list, -1 for a null buffer or a size below 1. */
int32_t orvikasr_session_available_backends(char* out, int32_t size);

/* Comma-separated hot words for the following transcriptions (null clears);
 * a boost of 0 or less means 1.5. 0, or -1 for a null session. */
int32_t orvikasr_session_set_hotwords(orvikasr_session* session, const char* hotwords, float boost);

/* Hands a side-model path (codec, tokenizer, vocoder) to the session's family.
 * The family's result (0 on success), 0 when the family takes no path, -1 for
 * a null session or path. */
int32_t orvikasr_session_set_codec_path(orvikasr_session* session, const char* path);

/* Turns on the punctuation pass of the following transcriptions with the
 * restorer in `restorer_path` (a FireRed punctuation or PCS model file; one
 * of each may be held, PCS tried first, and a second file of one kind
 * replaces the first). Null or "" turns the pass off and frees the
 * restorers. 0, or -1 for a null session or a file that is no restorer (the
 * session is then unchanged). */
int32_t orvikasr_session_set_punctuation(orvikasr_session* session, const char* restorer_path);

/* Transcribes 16 kHz mono float PCM. `language` (null, "" or "auto": none)
 * is refused by single-language backends that cannot produce it. A new result
 * (free it with orvikasr_session_result_free), or null on failure and for
 * families that do not recognise speech. */
orvikasr_session_result* orvikasr_session_transcribe_lang(orvikasr_session* session, const float* pcm,
                                                          int32_t n_samples, const char* language);
orvikasr_session_result* orvikasr_session_transcribe(orvikasr_session* session, const float* pcm, int32_t n_samples);

/* Result accessors. Texts stay owned by the result. A null result or an
 * index out of range gives 0, "" or (for p) -1. */
int32_t orvikasr_session_result_n_segments(const orvikasr_session_result* result);
const char* orvikasr_session_result_segment_text(const orvikasr_session_result* result, int32_t i);
int64_t orvikasr_session_result_segment_t0(const orvikasr_session_result* result, int32_t i);
int64_t orvikasr_session_result_segment_t1(const orvikasr_session_result* result, int32_t i);
int32_t orvikasr_session_result_n_words(const orvikasr_session_result* result, int32_t i);
const char* orvikasr_session_result_word_text(const orvikasr_session_result* result, int32_t i, int32_t j);
int64_t orvikasr_session_result_word_t0(const orvikasr_session_result* result, int32_t i, int32_t j);
int64_t orvikasr_session_result_word_t1(const orvikasr_session_result* result, int32_t i, int32_t j);
float orvikasr_session_result_word_p(const orvikasr_session_result* result, int32_t i, int32_t j);

/* Frees a result and everything it owns; null is allowed. */
void orvikasr_session_result_free(orvikasr_session_result* result);

/* The raw CTC logits of a wav2vec2, HuBERT or data2vec session: frames x
 * vocabulary floats (malloc'ed; release with free), or null. On success the
 * frame count, vocabulary size, pad id and frame duration in seconds are
 * written; on failure nothing is. */
float* orvikasr_session_wav2vec2_logits_copy(orvikasr_session* session, const float* pcm, int32_t n_samples,
                                             int32_t* out_frames, int32_t* out_vocab, int32_t* out_pad_id,
                                             float* out_frame_dur);

/* Frees the session and its family context; null is allowed. */
void orvikasr_session_close(orvikasr_session* session);

/* The TitaNet speaker-embedding model and the in-memory speaker database
 * (the functions of speaker_embed.h behind these wrappers; an
 * orvikasr_speaker_db is a speaker_db of that header). */
typedef struct orvikasr_titanet orvikasr_titanet;
typedef struct orvikasr_speaker_db orvikasr_speaker_db;

orvikasr_titanet* orvikasr_titanet_init(const char* model_path, int32_t n_threads);
void orvikasr_titanet_free(orvikasr_titanet* ctx);
/* Writes the embedding into 192 floats and returns its dimension; 0 on
 * failure, also for a model whose dimension exceeds 192 (nothing written). */
int32_t orvikasr_titanet_embed(orvikasr_titanet* ctx, const float* pcm, int32_t n_samples, float* out192);
void orvikasr_speaker_db_free(orvikasr_speaker_db* db);
int32_t orvikasr_speaker_db_count(orvikasr_speaker_db* db);
/* The best entry's score, its name copied to `name_out` (truncated to
 * size-1 bytes); -1 when no entry reaches the threshold. */
float orvikasr_speaker_db_match(orvikasr_speaker_db* db, const float* embedding, int32_t dim, char* name_out,
                                int32_t name_size, float threshold);
/* Removed entry points: they print a notice; load returns null, enroll 2. */
orvikasr_speaker_db* orvikasr_speaker_db_load(void);
int32_t orvikasr_speaker_db_enroll(orvikasr_speaker_db* db, const char* name, const float* embedding, int32_t dim);

#ifdef __cplusplus
}
#endif

#endif /* ORVIKASR_H */
