// The TADA codec: an input projection, six attention blocks and a DAC-style
// convolutional decoder, loaded with its own CPU backend or on the backends
// of the TADA context that loads it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tada_codec_context;
struct ggml_backend;

struct tada_codec_settings {
  int32_t n_threads;
  int32_t verbosity;
};

// Its own CPU backend; the two backend arguments are not used.
struct tada_codec_context* tada_codec_init_from_file(const char* path, struct tada_codec_settings settings,
                                                     struct ggml_backend* unused_main, struct ggml_backend* unused_cpu);
// On the given backends, which the codec does not own.
struct tada_codec_context* tada_codec_init_from_file_with_backend(const char* path, struct tada_codec_settings settings,
                                                                  struct ggml_backend* main_backend,
                                                                  struct ggml_backend* cpu_backend);
void tada_codec_free(struct tada_codec_context* ctx);

#ifdef __cplusplus
}
#endif
