// Orpheus: the loader of the Orpheus talker (a Llama-layout language model
// whose vocabulary carries SNAC audio tokens), and the release of a SNAC
// decoder handle, which the Mini-Omni2 recogniser releases too. The codec
// setter stores the path; no SNAC decoder is loaded in this build.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct orpheus_context;
struct snac_decoder;

struct orpheus_context_params {
  int32_t n_threads;  // 4
  int32_t verbosity;  // 1
  bool use_gpu;       // false
  float temperature;  // 0.6, for the synthesis code
  int64_t seed;       // 0: the built-in seed
  int32_t reserved;   // 0, for the synthesis code
  bool flash_attn;    // true
};

struct orpheus_context_params orpheus_context_default_params(void);
// Null after a message on standard error.
struct orpheus_context* orpheus_init_from_file(const char* path, struct orpheus_context_params params);
// Values of 1 and below are stored as 1.
void orpheus_set_n_threads(struct orpheus_context* ctx, int32_t n_threads);
// 0, or -1 for a null context or path. Only stores the path.
int32_t orpheus_set_codec_path(struct orpheus_context* ctx, const char* path);
void orpheus_free(struct orpheus_context* ctx);
void snac_decoder_free(struct snac_decoder* dec);

#ifdef __cplusplus
}
#endif
