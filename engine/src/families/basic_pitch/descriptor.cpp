// basic_pitch: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(basic_pitch) {
  d.backends.push_back({{"basic-pitch", "basic_pitch"}, nullptr, kThreads | kVerbosity | kSessionGpu, false});
  d.detections.push_back({"basic-pitch", {"basic-pitch", "basic_pitch"}});
  d.listed = {{37, "basic-pitch"}};
}
