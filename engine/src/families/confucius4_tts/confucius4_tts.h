// Confucius4 TTS: the loader of a text-to-semantic GPT with its BPE tables
// and an ECAPA speaker encoder, and of its side models: the
// semantic-to-acoustic DiT (with a WaveNet part whose weight-norm pairs are
// folded at load and a CAM++ style encoder), a BigVGAN vocoder and a
// w2v-BERT semantic encoder (a sidon file).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct confucius4_tts_context;

struct confucius4_tts_params {
  int32_t n_threads;  // 0: handed to the CPU backend as it is (ggml's default)
  int32_t verbosity;  // 1
  bool use_gpu;       // false
  // Generation settings, carried for the synthesis code.
  float value1;     // 0.8
  float value2;     // 0.8
  int32_t value3;   // 30
  float value4;     // 10.0
  uint32_t value5;  // 0
  int32_t value6;   // 25
  float value7;     // 0.7
  uint64_t seed;    // 0
};

struct confucius4_tts_params confucius4_tts_default_params(void);
// Null for a null or empty path and for a file that is refused (after a line).
struct confucius4_tts_context* confucius4_tts_init_from_file(const char* path, struct confucius4_tts_params params);
// Each setter: 0 when the side model loaded, -1 otherwise; the model held
// before is released first.
int32_t confucius4_tts_set_s2a_path(struct confucius4_tts_context* ctx, const char* path);
int32_t confucius4_tts_set_vocoder_path(struct confucius4_tts_context* ctx, const char* path);
int32_t confucius4_tts_set_w2v_path(struct confucius4_tts_context* ctx, const char* path);
void confucius4_tts_free(struct confucius4_tts_context* ctx);

#ifdef __cplusplus
}
#endif
