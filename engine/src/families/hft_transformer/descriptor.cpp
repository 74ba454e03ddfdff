// hft_transformer: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(hft_transformer) {
  d.backends.push_back({{"hft-transformer", "hft_transformer"}, nullptr, kThreads | kVerbosity | kSessionGpu, false});
  d.detections.push_back({"hft-transformer", {"hft-transformer", "hft_transformer"}});
  d.listed = {{39, "hft-transformer"}};
}
