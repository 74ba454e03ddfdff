// kokoro: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"

ORVIKASR_FAMILY_DESCRIPTOR(kokoro) {
  d.backends.push_back({{"kokoro", "kokoro-tts"}, "kokoro", kGpu | kFlashAttn, false});
  d.detections.push_back({"kokoro", {"kokoro", "styletts2", "styletts2-ljspeech"}});
  d.listed = {{62, "kokoro"}};
  d.after_open = support::threads_after_open;
}
