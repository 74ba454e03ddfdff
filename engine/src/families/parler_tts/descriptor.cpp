// parler_tts: how the session opens and drives the family.
#include "families/family.h"
#include "families/loader_ops.h"
#include "families/parler_tts/parler_tts.h"

namespace orvikasr::family::descriptors::parler_tts_parts {
namespace {

using namespace orvikasr::family;

void* open(const OpenArgs& a) {
  parler_tts_context_params p = parler_tts_context_default_params();
  support::apply_open_args(a, p);
  return parler_tts_init_from_file(a.model_path, p);
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = [] {
    FamilyOps ops;
    ops.open = open;
    ops.free = [](void* ctx) { parler_tts_free(static_cast<parler_tts_context*>(ctx)); };
    ops.capability = [](Capability which) -> const void* {
      static const SetupOps kSetup = [] {
        SetupOps s;
        s.set_description = [](void* ctx, const char* description) {
          parler_tts_set_description(static_cast<parler_tts_context*>(ctx), description);
        };
        return s;
      }();
      return which == Capability::kSetup ? &kSetup : nullptr;
    };
    return ops;
  }();
  return &kOps;
}

}  // namespace
}  // namespace orvikasr::family::descriptors::parler_tts_parts

ORVIKASR_FAMILY_DESCRIPTOR(parler_tts) {
  d.backends.push_back({{"parler-tts", "parler_tts", "parler"}, "parler-tts", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"parler-tts", {"parler-tts", "parler_tts", "parlertts"}});
  d.listed = {{86, "parler-tts"}};
  d.builtin = parler_tts_parts::builtin;
}
