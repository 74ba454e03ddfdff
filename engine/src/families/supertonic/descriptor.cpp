// supertonic: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(supertonic) {
  d.backends.push_back({{"supertonic", "supertonic-tts", "supertonic_tts", "supertonic3", "supertonic-3"},
                        "supertonic",
                        kThreads | kVerbosity | kGpu,
                        false});
  d.detections.push_back({"supertonic", {"supertonic-tts", "supertonic_tts", "supertonic"}});
  d.listed = {{97, "supertonic"}};
}
