// sidon: how the session opens and drives the family.
#include "families/family.h"
#include "families/loader_ops.h"
#include "families/sidon/sidon.h"

namespace orvikasr::family::descriptors::sidon_parts {
namespace {

using namespace orvikasr::family;

void* open(const OpenArgs& args) {
  sidon_context_params p = sidon_context_default_params();
  support::apply_open_args(args, p);
  return sidon_init_from_file(args.model_path, p);
}

}  // namespace

// No side file: the open and the free; the whole model is also the feature
// encoder other models condition on.
const FamilyOps* builtin() {
  return support::with_part<support::plain_loader_ops<open, sidon_free>, PartKind::kFeatureEncoder, open, sidon_free>();
}

}  // namespace orvikasr::family::descriptors::sidon_parts

ORVIKASR_FAMILY_DESCRIPTOR(sidon) {
  d.backends.push_back({{"sidon"}, nullptr, kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"sidon", {"sidon"}});
  d.listed = {{11, "sidon"}};
  d.builtin = sidon_parts::builtin;
}
