// bananamind_tts: how the session opens and drives the family.
#include "families/bananamind_tts/bananamind_tts.h"
#include "families/family.h"
#include "families/loader_ops.h"

namespace orvikasr::family::descriptors::bananamind_tts_parts {
namespace {

// Ties the default parameters and the init function into one constant that can serve as a template
// argument below.
constexpr auto open = support::opens<bananamind_tts_default_params, bananamind_tts_init_from_file>;

}  // namespace

const FamilyOps* builtin() { return support::plain_loader_ops<open, bananamind_tts_free>(); }

}  // namespace orvikasr::family::descriptors::bananamind_tts_parts

// No route is set, since the family's interface only opens and frees a model. The short names
// "bananamind" and "banana-tts" select the backend but are not among the detection names.
ORVIKASR_FAMILY_DESCRIPTOR(bananamind_tts) {
  d.backends.push_back({{"bananamind-tts", "bananamind_tts", "bananamind", "banana-tts"},
                        "bananamind-tts",
                        kThreads | kVerbosity | kGpu,
                        false});
  d.detections.push_back({"bananamind-tts", {"bananamind_tts", "bananamind-tts"}});
  d.listed = {{69, "bananamind-tts"}};
  d.builtin = builtin;
}
