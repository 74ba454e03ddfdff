// sidon: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(sidon) {
  d.backends.push_back({{"sidon"}, nullptr, kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"sidon", {"sidon"}});
  d.listed = {{11, "sidon"}};
}
