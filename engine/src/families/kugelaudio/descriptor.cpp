// kugelaudio: how the session opens and drives the family.
#include "families/family.h"
#include "families/kugelaudio/kugelaudio.h"
#include "families/loader_ops.h"

namespace orvikasr::family::descriptors::kugelaudio_parts {
namespace {

// Ties the family's names to one loader: the name lists map the accepted spellings to
// "kugelaudio", and the operations table pairs opening with default parameters and
// kugelaudio_free. The table is passed nothing but those two, so the session can load and release.
constexpr auto open = support::opens<kugelaudio_context_default_params, kugelaudio_init_from_file>;

}  // namespace

const FamilyOps* builtin() { return support::plain_loader_ops<open, kugelaudio_free>(); }

}  // namespace orvikasr::family::descriptors::kugelaudio_parts

ORVIKASR_FAMILY_DESCRIPTOR(kugelaudio) {
  d.backends.push_back(
      {{"kugelaudio", "kugelaudio-tts"}, "kugelaudio", kThreads | kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"kugelaudio", {"kugelaudio", "kugelaudio-tts", "kugelaudio_tts"}});
  d.listed = {{30, "kugelaudio"}};
  d.builtin = builtin;
}
