// granite_nle: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/granite_nle/granite_nle.h"

namespace orvikasr::family::descriptors::granite_nle_parts {
namespace {

using namespace orvikasr::family::support;

constexpr OneCallOps kCalls{.transcribe_text = entry<granite_nle_transcribe>};

}  // namespace
}  // namespace orvikasr::family::descriptors::granite_nle_parts

ORVIKASR_FAMILY_DESCRIPTOR(granite_nle) {
  d.backends.push_back(
      {{"granite-4.1-nar", "granite-nle", "granite_nle"}, nullptr, kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"granite-4.1-nar", {"granite-nle", "granite_nle", "granitenle"}});
  d.listed = {{19, "granite-4.1-nar"}};
  d.route = text_route<>;
  d.builtin =
      family_table<opens<granite_nle_context_default_params, granite_nle_init_from_file>, granite_nle_free, kCalls>;
}
