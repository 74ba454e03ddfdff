// The AudioVAE of a VoxCPM2 model file opened on its own (16 kHz speech to
// a 64-dimensional latent and back at 48 kHz), without the language models.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct voxcpm2_vae_context;

struct voxcpm2_vae_context_params {
  int32_t n_threads;  // 4
  int32_t verbosity;  // 1
  bool use_gpu;       // false
};

struct voxcpm2_vae_context_params voxcpm2_vae_context_default_params(void);
// Null after a message on standard error (the architecture or the first
// tensor that breaks the layout).
struct voxcpm2_vae_context* voxcpm2_vae_init_from_file(const char* path, struct voxcpm2_vae_context_params params);
void voxcpm2_vae_free(struct voxcpm2_vae_context* ctx);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "family_registry.h"

struct voxcpm2_context;

// The VoxCPM2 context holding the AudioVAE alone, opened and released
// through the family registry; `model` is its typed view.
struct voxcpm2_vae_context {
  orvikasr::family::Part part;
  struct voxcpm2_context* model = nullptr;
};
#endif
