// rvc_svc: how the session opens and drives the family.
#include "families/family.h"
#include "families/loader_ops.h"
#include "families/rvc_svc/rvc_svc.h"

ORVIKASR_FAMILY_DESCRIPTOR(rvc_svc) {
  d.backends.push_back({{"rvc", "rvc-svc", "svc"}, nullptr, kThreads | kGpu, false});
  d.detections.push_back({"rvc-svc", {"rvc"}});
  d.listed = {{51, "rvc-svc"}};
  d.builtin = support::separator_ops<rvc_svc_default_params, rvc_svc_init_from_file, rvc_svc_free, rvc_svc_result_free>;
}
