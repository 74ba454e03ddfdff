// mini_omni2: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/mini_omni2/mini_omni2.h"

namespace orvikasr::family::descriptors::mini_omni2_parts {
namespace {

using namespace orvikasr::family::support;

// Wraps the plain mini_omni2 functions as entries and hands them to the family descriptor, which
// pairs them with the open and free functions. The session reaches the family only through that
// table.
constexpr CallSettings kSettings{.set_ask = entry<mini_omni2_set_ask>,
                                 .set_max_new_tokens = entry<mini_omni2_set_max_new_tokens>};
constexpr OneCallOps kCalls{.transcribe_text = entry<mini_omni2_transcribe>};

}  // namespace
}  // namespace orvikasr::family::descriptors::mini_omni2_parts

ORVIKASR_FAMILY_DESCRIPTOR(mini_omni2) {
  d.backends.push_back({{"mini-omni2", "mini_omni2", "miniomni2"}, nullptr, kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"mini-omni2", {"mini-omni2"}});
  d.listed = {{10, "mini-omni2"}};
  // The two flags match the two setters wired in kSettings, so both have a function behind them.
  d.route = text_route<kAskText | kTokenBudget>;
  d.builtin = family_table<opens<mini_omni2_context_default_params, mini_omni2_init_from_file>, mini_omni2_free,
                           kSettings, kCalls>;
}
