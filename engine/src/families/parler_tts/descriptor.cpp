// parler_tts: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/loader_ops.h"
#include "families/parler_tts/parler_tts.h"

namespace orvikasr::family::descriptors::parler_tts_parts {
namespace {

using namespace orvikasr::family;

constexpr auto open = support::opens<parler_tts_context_default_params, parler_tts_init_from_file>;

// Only the voice description is wired as a setup step; the other SetupOps members keep their
// defaults.
constexpr SetupOps kSetup{.set_description = support::entry<parler_tts_set_description>};

}  // namespace
}  // namespace orvikasr::family::descriptors::parler_tts_parts

ORVIKASR_FAMILY_DESCRIPTOR(parler_tts) {
  // The spellings here and in the detection row differ: "parler" is only here and "parlertts" only
  // there, so a new spelling may need both rows.
  d.backends.push_back({{"parler-tts", "parler_tts", "parler"}, "parler-tts", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"parler-tts", {"parler-tts", "parler_tts", "parlertts"}});
  d.listed = {{86, "parler-tts"}};
  d.builtin = support::family_table<parler_tts_parts::open, parler_tts_free, parler_tts_parts::kSetup>;
}
