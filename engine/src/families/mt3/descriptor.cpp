// mt3: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/loader_ops.h"
#include "families/mt3/mt3.h"

ORVIKASR_FAMILY_DESCRIPTOR(mt3) {
  d.backends.push_back({{"mt3"}, nullptr, kThreads | kVerbosity | kSessionGpu, false});
  d.detections.push_back({"mt3", {"mt3"}});
  d.listed = {{40, "mt3"}};
  d.builtin = support::plain_loader_ops<support::opens<mt3_default_params, mt3_init_from_file>, mt3_free>;
}
