// voxcpm2_vae: how the session opens and drives the family.
#include "families/family.h"
#include "families/loader_ops.h"
#include "families/voxcpm2_vae/voxcpm2_vae.h"

namespace orvikasr::family::descriptors::voxcpm2_vae_parts {
namespace {

// Registers the VAE-only entry with the family registry: `open` joins the default parameters to
// the path loader, and the descriptor pairs it with the matching free function.
constexpr auto open = support::opens<voxcpm2_vae_context_default_params, voxcpm2_vae_init_from_file>;

}  // namespace
}  // namespace orvikasr::family::descriptors::voxcpm2_vae_parts

ORVIKASR_FAMILY_DESCRIPTOR(voxcpm2_vae) {
  // No kFlashAttn here: the parameter struct has no such field.
  d.backends.push_back(
      {{"voxcpm2-vae", "voxcpm2_vae", "voxcpm2-upscaler"}, "voxcpm2-vae", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"voxcpm2-vae", {"voxcpm2-vae", "voxcpm2_vae"}});
  d.listed = {{91, "voxcpm2-vae"}};
  d.builtin = support::plain_loader_ops<voxcpm2_vae_parts::open, voxcpm2_vae_free>;
}
