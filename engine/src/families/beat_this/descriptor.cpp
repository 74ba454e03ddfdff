// beat_this: how the session opens and drives the family.
#include "families/beat_this/beat_this.h"
#include "families/family.h"
#include "families/family_support.h"
#include "families/loader_ops.h"

// Registers the beat_this family: three names select its backend, one serves detection, and its
// loader opens with a thread count instead of a parameter struct.
ORVIKASR_FAMILY_DESCRIPTOR(beat_this) {
  d.backends.push_back({{"beat-this", "beatthis", "beats"}, nullptr, kThreads, false});
  d.detections.push_back({"beat-this", {"beat-this"}});
  d.listed = {{48, "beat-this"}};
  d.builtin = support::plain_loader_ops<support::opens_with_threads<beat_this_init>, beat_this_free>;
}
