// pocket_tts: how the session opens and drives the family.
#include "families/family.h"
#include "families/loader_ops.h"
#include "families/pocket_tts/pocket_tts.h"

namespace orvikasr::family::descriptors::pocket_tts_parts {
namespace {

// Binds the family's default-parameter and open functions into one opener at compile time, pairs
// it with the release function in an operations table, and registers that table with the names the
// family answers to.
constexpr auto open = support::opens<pocket_tts_context_default_params, pocket_tts_init_from_file>;

}  // namespace

const FamilyOps* builtin() { return support::plain_loader_ops<open, pocket_tts_free>(); }

}  // namespace orvikasr::family::descriptors::pocket_tts_parts

ORVIKASR_FAMILY_DESCRIPTOR(pocket_tts) {
  d.backends.push_back({{"pocket-tts", "pocket_tts", "pocket", "pocket-tts-de", "pocket-tts-es", "pocket-tts-it",
                         "pocket-tts-pt", "pocket-tts-fr"},
                        "pocket-tts",
                        kThreads | kVerbosity | kGpu,
                        false});
  d.detections.push_back({"pocket-tts", {"pocket-tts", "pocket_tts", "pockettts"}});
  // Each name listed here also appears among the backend names above; adding one to a single list
  // does not reach the other.
  d.listed = {{79, "pocket-tts"},    {80, "pocket-tts-de"}, {81, "pocket-tts-es"},
              {82, "pocket-tts-it"}, {83, "pocket-tts-pt"}, {84, "pocket-tts-fr"}};
  d.builtin = builtin;
}
