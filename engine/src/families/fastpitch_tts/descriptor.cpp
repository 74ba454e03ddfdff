// fastpitch_tts: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(fastpitch_tts) {
  d.backends.push_back(
      {{"fastpitch", "fastpitch-tts", "fastpitch_tts"}, "fastpitch", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"fastpitch", {"fastpitch", "fastpitch-tts", "fastpitch_tts"}});
  d.listed = {{85, "fastpitch"}};
}
