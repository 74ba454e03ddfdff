// MeloTTS: the loader of a VITS2-style text-to-speech model (text encoder,
// stochastic and deterministic duration predictors, normalising flow,
// HiFi-GAN-style decoder, speaker embedding) with the text tables its
// metadata carries, and of its BERT conditioning encoder, a side file.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct melotts_context;

struct melotts_params {
  int32_t n_threads;    // 4; handed to the CPU backend and the BERT encoder unchanged
  int32_t verbosity;    // 1
  bool use_gpu;         // false; a GPU is asked for only when the byte is exactly 1
  float noise_scale;    // -1: the file's value; 0 or more replaces it
  float length_scale;   // -1
  float noise_w;        // -1
  float sdp_ratio;      // -1
  uint32_t param_u32_0;  // 0; carried into the context
  uint32_t param_u32_1;  // 0
};

struct melotts_params melotts_default_params(void);
struct melotts_context* melotts_init_from_file(const char* path, struct melotts_params params);
// 1 when a BERT encoder is loaded, 0 otherwise (a null argument changes
// nothing; a failed load leaves the context without one).
int melotts_load_bert(struct melotts_context* ctx, const char* path);
void melotts_free(struct melotts_context* ctx);

#ifdef __cplusplus
}
#endif
