/* The speech engine's C interface: the only road from the application into
 * the engine. Records are opaque and reached through these functions; every
 * function that frees a handle accepts null; memory the engine hands out is
 * released by the caller with the matching free function. Times are int64
 * centiseconds from the start of the PCM passed in. No function lets a C++
 * exception escape. */
#ifndef ORVIKASR_H
#define ORVIKASR_H

#ifdef __cplusplus
extern "C" {
#endif

/* One transcription's segments and words; owned by the caller. */
typedef struct orvikasr_session_result orvikasr_session_result;

/* Frees a result and everything it owns; null is allowed. */
void orvikasr_session_result_free(orvikasr_session_result* result);

#ifdef __cplusplus
}
#endif

#endif /* ORVIKASR_H */
