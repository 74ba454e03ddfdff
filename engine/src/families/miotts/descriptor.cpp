// miotts: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(miotts) {
  d.backends.push_back({{"miotts", "mio-tts"}, nullptr, kThreads | kVerbosity | kSessionGpu, false});
  d.detections.push_back({"miotts", {"miotts", "mio-tts"}});
  d.listed = {{33, "miotts"}};
}
