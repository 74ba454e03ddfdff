// piper_tts: how the session opens and drives the family.
#include "families/family.h"
#include "families/loader_ops.h"
#include "families/piper_tts/piper_tts.h"

namespace orvikasr::family::descriptors::piper_tts_parts {
namespace {

// Joins the default parameters, the init function and the free function into the loader ops, then
// registers the family with its backend names and a wider set of detection names. The descriptor
// stores the function builtin, not its result.
constexpr auto open = support::opens<piper_tts_default_params, piper_tts_init_from_file>;

}  // namespace

const FamilyOps* builtin() { return support::plain_loader_ops<open, piper_tts_free>(); }

}  // namespace orvikasr::family::descriptors::piper_tts_parts

ORVIKASR_FAMILY_DESCRIPTOR(piper_tts) {
  d.backends.push_back({{"piper", "piper-tts"}, "piper", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"piper", {"piper", "piper-tts", "piper_tts", "vits"}});
  d.listed = {{98, "piper"}};
  d.builtin = builtin;
}
