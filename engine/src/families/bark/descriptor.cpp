// bark: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(bark) {
  d.backends.push_back({{"bark", "bark-tts", "bark_tts"}, "bark", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"bark", {"bark", "bark-tts", "bark_tts"}});
  d.listed = {{88, "bark"}};
}
