// mt3: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(mt3) {
  d.backends.push_back({{"mt3"}, nullptr, kThreads | kVerbosity | kSessionGpu, false});
  d.detections.push_back({"mt3", {"mt3"}});
  d.listed = {{40, "mt3"}};
}
