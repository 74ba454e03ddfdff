// voxtral_tts: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(voxtral_tts) {
  d.backends.push_back({{"voxtral-tts"}, nullptr, kThreads | kGpu, false});
  d.detections.push_back({"voxtral-tts", {"voxtral-tts", "voxtral_tts"}});
  d.listed = {{24, "voxtral-tts"}};
}
