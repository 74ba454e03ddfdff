// bark: how the session opens and drives the family.
#include "families/bark/bark.h"
#include "families/family.h"
#include "families/loader_ops.h"

namespace orvikasr::family::descriptors::bark_parts {
namespace {

using namespace orvikasr::family;

void* open(const OpenArgs& a) {
  bark_context_params p = bark_context_default_params();
  support::apply_open_args(a, p);
  return bark_init_from_file(a.model_path, p);
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = [] {
    FamilyOps ops;
    ops.open = open;
    ops.free = [](void* ctx) { bark_free(static_cast<bark_context*>(ctx)); };
    ops.capability = [](Capability) -> const void* { return nullptr; };
    return ops;
  }();
  return &kOps;
}

}  // namespace
}  // namespace orvikasr::family::descriptors::bark_parts

ORVIKASR_FAMILY_DESCRIPTOR(bark) {
  d.backends.push_back({{"bark", "bark-tts", "bark_tts"}, "bark", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"bark", {"bark", "bark-tts", "bark_tts"}});
  d.listed = {{88, "bark"}};
  d.builtin = bark_parts::builtin;
}
