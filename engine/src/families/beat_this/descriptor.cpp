// beat_this: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(beat_this) {
  d.backends.push_back({{"beat-this", "beatthis", "beats"}, nullptr, kThreads, false});
  d.detections.push_back({"beat-this", {"beat-this"}});
  d.listed = {{48, "beat-this"}};
}
