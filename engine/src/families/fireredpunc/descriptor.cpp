// fireredpunc: the FireRed punctuation restorer as the session holds it:
// opened from its own file, never as a backend, and run over each segment
// text by the punctuation pass when the PCS restorer gives nothing.
#include "families/family.h"
#include "families/fireredpunc/fireredpunc.h"

namespace orvikasr::family::descriptors::fireredpunc_parts {
namespace {

const FamilyOps* builtin() {
  static const FamilyOps kOps = [] {
    FamilyOps ops;
    ops.open = [](const OpenArgs& a) -> void* {
      return fireredpunc_init_from_file(a.model_path, a.n_threads.value_or(4));
    };
    ops.free = [](void* ctx) { fireredpunc_free(static_cast<fireredpunc_context*>(ctx)); };
    ops.capability = [](Capability which) -> const void* {
      static const PunctuationOps kPunct = [] {
        PunctuationOps p;
        p.restore = [](void* ctx, const char* text) {
          return fireredpunc_process(static_cast<fireredpunc_context*>(ctx), text);
        };
        return p;
      }();
      return which == Capability::kPunctuation ? &kPunct : nullptr;
    };
    return ops;
  }();
  return &kOps;
}

}  // namespace
}  // namespace orvikasr::family::descriptors::fireredpunc_parts

ORVIKASR_FAMILY_DESCRIPTOR(fireredpunc) {
  d.punctuation_rank = 2;
  d.builtin = fireredpunc_parts::builtin;
}
