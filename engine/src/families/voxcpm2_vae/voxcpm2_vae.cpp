// The VAE-only entry over the shared VoxCPM2 loader.
#include "families/voxcpm2_vae/voxcpm2_vae.h"

#include <new>

#include "families/voxcpm2/voxcpm2.h"

extern "C" {

voxcpm2_vae_context_params voxcpm2_vae_context_default_params(void) {
  voxcpm2_vae_context_params p{};
  p.n_threads = 4;
  p.verbosity = 1;
  p.use_gpu = false;
  return p;
}

voxcpm2_vae_context* voxcpm2_vae_init_from_file(const char* path, voxcpm2_vae_context_params params) {
  voxcpm2_context_params p = voxcpm2_context_default_params();
  p.n_threads = params.n_threads;
  p.verbosity = params.verbosity;
  p.use_gpu = params.use_gpu;
  voxcpm2_context* model = voxcpm2_load_model(path, p, true);
  if (model == nullptr) return nullptr;
  auto* h = new (std::nothrow) voxcpm2_vae_context{model};
  if (h == nullptr) voxcpm2_free(model);
  return h;
}

void voxcpm2_vae_free(voxcpm2_vae_context* ctx) {
  if (ctx == nullptr) return;
  voxcpm2_free(ctx->model);
  delete ctx;
}

}  // extern "C"
