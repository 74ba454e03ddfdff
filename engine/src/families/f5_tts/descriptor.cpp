// f5_tts: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(f5_tts) {
  d.backends.push_back({{"f5-tts", "f5tts", "f5", "raon", "raon-1b"}, "f5-tts", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"f5-tts", {"f5-tts", "f5_tts", "f5tts"}});
  d.listed = {{95, "f5-tts"}};
}
