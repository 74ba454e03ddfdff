// Parler-TTS: the loader of a Parler-TTS file (a T5 description encoder, a
// multi-codebook decoder and a DAC codec decoder, with two vocabularies),
// and the description encoder, the family's one computation: the T5
// encoder's states of a voice description, kept in the context.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct parler_tts_context;

struct parler_tts_context_params {
  int32_t n_threads;   // 4, handed to the CPU backend unchanged
  int32_t verbosity;   // 1
  bool use_gpu;        // false
  float guidance;      // 1.0, for the synthesis code
  uint64_t seed;       // 0: drawn from the system's random device
  uint64_t reserved;   // 0, for the synthesis code
  bool flash_attn;     // false, for the synthesis code
};

struct parler_tts_context_params parler_tts_context_default_params(void);
// Null after a message on standard error.
struct parler_tts_context* parler_tts_init_from_file(const char* path, struct parler_tts_context_params params);
// 0 when the description's encoder states are stored; -1 otherwise (an
// earlier result stays).
int32_t parler_tts_set_description(struct parler_tts_context* ctx, const char* description);
void parler_tts_free(struct parler_tts_context* ctx);

#ifdef __cplusplus
}
#endif
