// btc_chords: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(btc_chords) {
  d.backends.push_back({{"btc", "btc-chords", "chords"}, nullptr, kThreads, false});
  d.detections.push_back({"btc-chords", {"btc"}});
  d.listed = {{49, "btc-chords"}};
}
