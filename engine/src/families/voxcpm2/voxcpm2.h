// VoxCPM2: the loader of a VoxCPM2 model file (two transformer language
// models, a local encoder, a local diffusion transformer, FSQ projections, a
// stop predictor and the AudioVAE), in the full mode or reading the AudioVAE
// alone (see voxcpm2_vae.h).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct voxcpm2_context;

struct voxcpm2_context_params {
  int32_t n_threads;   // 4; below 1 means 4
  int32_t verbosity;   // 1
  bool use_gpu;        // false
  bool flash_attn;     // true, for the synthesis code
  int32_t step_count;  // 10; below 1 means 10
  float scale_factor;  // 2.0; not above 0 means 2.0
  int32_t max_len;     // 2000; below 1 means 2000
  int32_t aux_value;   // 0, for the synthesis code
};

struct voxcpm2_context_params voxcpm2_context_default_params(void);
// Null for a null or empty path (no message) and after a message otherwise.
struct voxcpm2_context* voxcpm2_init_from_file(const char* path, const struct voxcpm2_context_params* params);
// The shared loader; `vae_only` reads the AudioVAE tensors alone.
struct voxcpm2_context* voxcpm2_load_model(const char* path, struct voxcpm2_context_params params, bool vae_only);
void voxcpm2_free(struct voxcpm2_context* ctx);

#ifdef __cplusplus
}
#endif
