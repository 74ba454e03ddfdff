// The VAE-only entry: the VoxCPM2 loader reading the AudioVAE alone, opened
// through the family registry.
#include "families/voxcpm2_vae/voxcpm2_vae.h"

#include <new>
#include <utility>

#include "core/files/loader_frame.h"

extern "C" {

// Opens the AudioVAE part of a VoxCPM2 file through the family registry and wraps it in a context
// that owns the part, so deleting the context releases the part too.
voxcpm2_vae_context_params voxcpm2_vae_context_default_params(void) {
  return orvikasr::core_frame::frame_params<voxcpm2_vae_context_params>(false);
}

voxcpm2_vae_context* voxcpm2_vae_init_from_file(const char* path, voxcpm2_vae_context_params params) {
  orvikasr::family::OpenArgs args;
  args.model_path = path;
  args.n_threads = params.n_threads;
  args.verbosity = params.verbosity;
  args.use_gpu = params.use_gpu;
  orvikasr::family::Part model =
      orvikasr::family::open_part(orvikasr::family::Slot::voxcpm2, orvikasr::family::PartKind::kAudioVae, args);
  if (!model) return nullptr;
  auto* ctx = new (std::nothrow) voxcpm2_vae_context;
  // The local `model` still owns the part here and releases it on return.
  if (ctx == nullptr) return nullptr;
  // The typed view is taken before the move, which may leave `model` empty.
  ctx->model = static_cast<voxcpm2_context*>(model.get());
  ctx->part = std::move(model);
  return ctx;
}

void voxcpm2_vae_free(voxcpm2_vae_context* ctx) { delete ctx; }

}  // extern "C"
