// csm_tts: how the session opens and drives the family.
#include "families/csm_tts/csm_tts.h"
#include "families/family.h"
#include "families/loader_ops.h"

namespace orvikasr::family::descriptors::csm_tts_parts {
namespace {

// Registers the CSM family with the session: the aliases and detection names that select it, the
// options it takes, and an operations table made from just its default parameters, init and free
// functions.
constexpr auto open = support::opens<csm_tts_context_default_params, csm_tts_init_from_file>;

}  // namespace
}  // namespace orvikasr::family::descriptors::csm_tts_parts

ORVIKASR_FAMILY_DESCRIPTOR(csm_tts) {
  d.backends.push_back({{"csm", "csm-tts", "sesame", "sesame-csm"}, "csm", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"csm", {"csm", "csm-tts", "csm_tts"}});
  d.listed = {{75, "csm"}};
  d.builtin = support::plain_loader_ops<csm_tts_parts::open, csm_tts_free>;
}
