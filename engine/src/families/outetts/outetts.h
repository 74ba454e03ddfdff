// OuteTTS: the loader of the OuteTTS talker (a Llama-style language model
// whose vocabulary carries WavTokenizer audio tokens), and the release of a
// WavTokenizer decoder handle. The codec setter stores the path; no decoder
// is loaded in this build.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct outetts_context;
struct wavtok_decoder;

struct outetts_context_params {
  int32_t n_threads;  // 4
  int32_t verbosity;  // 1
  bool use_gpu;       // false
  float temperature;  // 0.4, for the synthesis code
  int64_t seed;       // 0: the built-in seed
  int32_t reserved;   // 0, for the synthesis code
  bool flash_attn;    // true
};

struct outetts_context_params outetts_context_default_params(void);
struct outetts_context* outetts_init_from_file(const char* path, struct outetts_context_params params);
// 0, or -1 for a null context or path. Only stores the path.
int32_t outetts_set_codec_path(struct outetts_context* ctx, const char* path);
void outetts_free(struct outetts_context* ctx);
void wavtok_decoder_free(struct wavtok_decoder* dec);

#ifdef __cplusplus
}
#endif
