// speecht5_tts: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(speecht5_tts) {
  d.backends.push_back({{"speecht5", "speecht5-tts", "speecht5_tts"}, "speecht5", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"speecht5", {"speecht5", "speecht5-tts", "speecht5_tts"}});
  d.listed = {{87, "speecht5"}};
}
