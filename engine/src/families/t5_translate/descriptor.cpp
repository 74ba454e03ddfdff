// t5_translate: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(t5_translate) {
  d.backends.push_back({{"madlad", "t5"}, "madlad", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"madlad", {"t5"}});
  d.listed = {{102, "madlad"}};
}
