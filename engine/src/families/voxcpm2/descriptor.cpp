// voxcpm2: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(voxcpm2) {
  d.backends.push_back(
      {{"voxcpm2-tts", "voxcpm2", "voxcpm2_tts"}, "voxcpm2-tts", kThreads | kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"voxcpm2-tts", {"voxcpm2", "voxcpm2-tts", "voxcpm2_tts"}});
  d.listed = {{90, "voxcpm2-tts"}};
}
