// crepe: how the session opens and drives the family.
#include "families/crepe/crepe.h"
#include "families/family.h"
#include "families/family_support.h"
#include "families/loader_ops.h"

ORVIKASR_FAMILY_DESCRIPTOR(crepe) {
  d.backends.push_back({{"crepe", "crepe-tiny", "crepe-full"}, nullptr, kThreads, false});
  d.detections.push_back({"crepe", {"crepe"}});
  d.listed = {{47, "crepe"}};
  d.builtin = support::plain_loader_ops<support::opens_with_threads<crepe_init>, crepe_free>;
}
