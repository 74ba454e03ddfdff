// supertonic: how the session opens and drives the family.
#include "families/family.h"
#include "families/loader_ops.h"
#include "families/supertonic/supertonic.h"

namespace orvikasr::family::descriptors::supertonic_parts {
namespace {

// Joins the family's default-parameter, init and free functions into the built-in operations and
// registers its names, detection strings and option flags.
constexpr auto open = support::opens<supertonic_context_default_params, supertonic_init_from_file>;

}  // namespace

const FamilyOps* builtin() { return support::plain_loader_ops<open, supertonic_free>(); }

}  // namespace orvikasr::family::descriptors::supertonic_parts

ORVIKASR_FAMILY_DESCRIPTOR(supertonic) {
  d.backends.push_back({{"supertonic", "supertonic-tts", "supertonic_tts", "supertonic3", "supertonic-3"},
                        "supertonic",
                        kThreads | kVerbosity | kGpu,
                        false});
  // The backend list also accepts supertonic3 and supertonic-3; neither is among the strings here.
  d.detections.push_back({"supertonic", {"supertonic-tts", "supertonic_tts", "supertonic"}});
  d.listed = {{97, "supertonic"}};
  d.builtin = builtin;
}
