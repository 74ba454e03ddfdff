// piper_tts: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(piper_tts) {
  d.backends.push_back({{"piper", "piper-tts"}, "piper", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"piper", {"piper", "piper-tts", "piper_tts", "vits"}});
  d.listed = {{98, "piper"}};
}
