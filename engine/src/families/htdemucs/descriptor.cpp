// htdemucs: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(htdemucs) {
  d.backends.push_back({{"htdemucs", "demucs"}, nullptr, kThreads | kGpu, false});
  d.detections.push_back({"htdemucs", {"htdemucs", "demucs"}});
  d.listed = {{45, "htdemucs"}};
}
