// voxcpm2_vae: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(voxcpm2_vae) {
  d.backends.push_back(
      {{"voxcpm2-vae", "voxcpm2_vae", "voxcpm2-upscaler"}, "voxcpm2-vae", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"voxcpm2-vae", {"voxcpm2-vae", "voxcpm2_vae"}});
  d.listed = {{91, "voxcpm2-vae"}};
}
