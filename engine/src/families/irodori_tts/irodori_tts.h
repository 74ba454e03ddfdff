// Irodori TTS: the loader of a diffusion transformer over DAC-VAE latent
// frames (text, speaker and optional caption encoders, timestep
// conditioning, modulated transformer blocks, an optional duration
// predictor) with its tokenizer, and of its DAC-VAE codec, a side file.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct irodori_tts_context;

struct irodori_tts_params {
  int32_t n_threads;  // 4; below 1 means 4
  int32_t verbosity;  // 1
  bool use_gpu;       // false; a GPU is asked for only when the byte is exactly 1
  int32_t param_i32_0;
  int32_t n_steps;          // 40; below 1 means 40
  float cfg_scale_text;     // 3.0
  float cfg_scale_speaker;  // 5.0
  float cfg_scale_caption;  // 3.0
  float param_f32_0;        // 1.0; not above 0 means 1.0
  float param_f32_1;        // 1.0; not above 0 means 1.0
  float param_f32_2;        // 30.0; not above 0 means 30.0
};

struct irodori_tts_params irodori_tts_default_params(void);
struct irodori_tts_context* irodori_tts_init_from_file(const char* path, struct irodori_tts_params params);
// 0 when the codec loaded, -1 otherwise (a null argument changes nothing);
// a codec held so far is released before the load.
int32_t irodori_tts_set_codec_path(struct irodori_tts_context* ctx, const char* path);
void irodori_tts_free(struct irodori_tts_context* ctx);

#ifdef __cplusplus
}
#endif
