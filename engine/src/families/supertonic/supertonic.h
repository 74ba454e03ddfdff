// Supertonic: the loader of a flow-matching text-to-speech model (duration
// predictor, text encoder, vector-field estimator with classifier-free
// guidance, ConvNeXt vocoder) whose small networks live as host float
// arrays and whose large blocks stay on the main backend, with its text
// normalisation tables and built-in voices.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct supertonic_context;

struct supertonic_context_params {
  int32_t n_threads;  // 4; below 1 means 4
  int32_t verbosity;  // 1
  bool use_gpu;       // false
  int32_t synth_int;  // 8; carried into the context
  float synth_float;  // 1.05; carried into the context
  char voice[16];     // "M1": one of the built-in voices
  char language[12];  // "en"
  uint64_t seed;      // 0: a fresh seed from the system random device
};

struct supertonic_context_params supertonic_context_default_params(void);
struct supertonic_context* supertonic_init_from_file(const char* path, struct supertonic_context_params params);
void supertonic_free(struct supertonic_context* ctx);

#ifdef __cplusplus
}
#endif
