// Chatterbox: the loaders of its two stages. T3 maps text tokens (with a
// speaker embedding and emotion conditioning) to speech tokens, in a Llama
// layout or a GPT-2 layout chosen by the file's architecture; S3Gen, a side
// file, turns speech tokens into audio (flow-matching mel generator, HiFT
// vocoder, S3 speech tokenizer, CAM++ speaker encoder).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct chatterbox_context;
struct chatterbox_s3gen_context;

struct chatterbox_context_params {
  int32_t n_threads;           // 4
  int32_t verbosity;           // 1
  bool use_gpu;                // false; the context's copy holds the S3Gen placement
  float temperature;           // 0.8
  float cfg_weight;            // 0.5 (0 in the GPT-2 layout)
  float exaggeration;          // 0.5
  float repetition_penalty;    // 1.2
  float min_p;                 // 0.05 (0 in the GPT-2 layout)
  float top_p;                 // 1.0 (0.95 in the GPT-2 layout)
  int32_t top_k;               // 0 (1000 in the GPT-2 layout)
  int32_t max_new_tokens;      // 1000
  int32_t reserved;            // 0; copied, not read at load
  bool flash_attn;             // true
};

struct chatterbox_context_params chatterbox_context_default_params(void);
struct chatterbox_context* chatterbox_init_from_file(const char* path, struct chatterbox_context_params params);
void chatterbox_free(struct chatterbox_context* ctx);
// 0 when the S3Gen file loaded, -1 otherwise (also for a null argument). The
// path is kept either way; an S3Gen loaded before is released first.
int32_t chatterbox_set_s3gen_path(struct chatterbox_context* ctx, const char* path);

struct chatterbox_s3gen_context* chatterbox_s3gen_init_from_file(const char* path, int32_t n_threads,
                                                                 int32_t verbosity, int32_t use_gpu);
void chatterbox_s3gen_free(struct chatterbox_s3gen_context* ctx);

#ifdef __cplusplus
}
#endif
