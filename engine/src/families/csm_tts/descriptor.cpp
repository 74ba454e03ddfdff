// csm_tts: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(csm_tts) {
  d.backends.push_back({{"csm", "csm-tts", "sesame", "sesame-csm"}, "csm", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"csm", {"csm", "csm-tts", "csm_tts"}});
  d.listed = {{75, "csm"}};
}
