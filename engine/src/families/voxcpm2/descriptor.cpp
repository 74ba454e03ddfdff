// voxcpm2: how the session opens and drives the family.
#include "families/family.h"
#include "families/loader_ops.h"
#include "families/voxcpm2/voxcpm2.h"

namespace orvikasr::family::descriptors::voxcpm2_parts {
namespace {

constexpr auto open = support::opens<voxcpm2_context_default_params, voxcpm2_init_from_file>;

// The AudioVAE tensors of a model file alone.
void* open_vae(const OpenArgs& a) {
  voxcpm2_context_params p = voxcpm2_context_default_params();
  support::apply_open_args(a, p);
  return voxcpm2_load_model(a.model_path, p, true);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::voxcpm2_parts

ORVIKASR_FAMILY_DESCRIPTOR(voxcpm2) {
  d.backends.push_back(
      {{"voxcpm2-tts", "voxcpm2", "voxcpm2_tts"}, "voxcpm2-tts", kThreads | kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"voxcpm2-tts", {"voxcpm2", "voxcpm2-tts", "voxcpm2_tts"}});
  d.listed = {{90, "voxcpm2-tts"}};
  d.builtin = support::with_part<support::plain_loader_ops<voxcpm2_parts::open, voxcpm2_free>, PartKind::kAudioVae,
                                 voxcpm2_parts::open_vae, voxcpm2_free>;
}
