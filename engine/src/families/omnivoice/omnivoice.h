// OmniVoice: the loader of an OmniVoice model file (a decoder-only language
// model with an audio vocabulary over several codebooks) and of its audio
// tokenizer, a second file given by omnivoice_set_tokenizer_path.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct omnivoice_context;

// Zero or negative fields take their built-in values at init.
struct omnivoice_context_params {
  int32_t n_threads;  // 4
  int32_t verbosity;  // 1
  bool use_gpu;       // false
  int32_t num_steps;  // 32 when below 1
  float guidance;     // 2.0 unless above 0
  float class_temp;   // 0.0
  float pos_temp;     // 5.0 unless above 0
  float synth_f1;     // 5.0 unless above 0
  float synth_f2;     // 0.1 unless above 0
  int64_t seed;       // 42 when 0
  bool flash_attn;    // false; for the synthesis code
};

struct omnivoice_context_params omnivoice_context_default_params(void);
// Null after a message on standard error.
struct omnivoice_context* omnivoice_init_from_file(const char* path, const struct omnivoice_context_params* params);
// 0, or -1 for a null argument or a tokenizer that does not load. A tokenizer
// already loaded is released first.
int32_t omnivoice_set_tokenizer_path(struct omnivoice_context* ctx, const char* path);
void omnivoice_free(struct omnivoice_context* ctx);

#ifdef __cplusplus
}
#endif
