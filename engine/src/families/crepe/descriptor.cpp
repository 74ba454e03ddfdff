// crepe: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(crepe) {
  d.backends.push_back({{"crepe", "crepe-tiny", "crepe-full"}, nullptr, kThreads, false});
  d.detections.push_back({"crepe", {"crepe"}});
  d.listed = {{47, "crepe"}};
}
