// parler_tts: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(parler_tts) {
  d.backends.push_back({{"parler-tts", "parler_tts", "parler"}, "parler-tts", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"parler-tts", {"parler-tts", "parler_tts", "parlertts"}});
  d.listed = {{86, "parler-tts"}};
}
