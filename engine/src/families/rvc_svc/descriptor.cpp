// rvc_svc: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(rvc_svc) {
  d.backends.push_back({{"rvc", "rvc-svc", "svc"}, nullptr, kThreads | kGpu, false});
  d.detections.push_back({"rvc-svc", {"rvc"}});
  d.listed = {{51, "rvc-svc"}};
}
