// bark: how the session opens and drives the family.
#include "families/bark/bark.h"
#include "families/family.h"
#include "families/loader_ops.h"

namespace orvikasr::family::descriptors::bark_parts {
namespace {

using namespace orvikasr::family;

// Joins bark's default-parameter and init functions into one open routine, which the descriptor
// pairs with bark_free as the family's loader operations; the same three spellings serve as
// backend names and as detection names.
constexpr auto open = support::opens<bark_context_default_params, bark_init_from_file>;

}  // namespace
}  // namespace orvikasr::family::descriptors::bark_parts

ORVIKASR_FAMILY_DESCRIPTOR(bark) {
  d.backends.push_back({{"bark", "bark-tts", "bark_tts"}, "bark", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"bark", {"bark", "bark-tts", "bark_tts"}});
  d.listed = {{88, "bark"}};
  d.builtin = support::plain_loader_ops<bark_parts::open, bark_free>;
}
