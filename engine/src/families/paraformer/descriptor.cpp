// paraformer: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/paraformer/paraformer.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::paraformer_parts {
namespace {

using namespace orvikasr::family::support;

// Registers Paraformer as a family with a single operation: the samples go to
// paraformer_transcribe in one call and the result comes back by the text route. There is no
// setter, codec or after_open hook, as the model file is all it loads.
constexpr OneCallOps kCalls{.transcribe_text = entry<paraformer_transcribe>};

}  // namespace
}  // namespace orvikasr::family::descriptors::paraformer_parts

ORVIKASR_FAMILY_DESCRIPTOR(paraformer) {
  d.backends.push_back({{"paraformer"}, nullptr, kThreads | kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"paraformer", {"paraformer"}});
  d.listed = {{111, "paraformer"}};
  d.route = text_route<>;
  d.builtin =
      family_table<opens<paraformer_context_default_params, paraformer_init_from_file>, paraformer_free, kCalls>;
}
