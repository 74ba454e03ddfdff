// pcs: the PCS restorer (punctuation, sentence boundaries and capitals) as
// the session holds it: opened from its own file, never as a backend, and
// run over each segment text by the punctuation pass, before FireRed's.
#include "families/family.h"
#include "families/pcs/pcs.h"

namespace orvikasr::family::descriptors::pcs_parts {
namespace {

const FamilyOps* builtin() {
  static const FamilyOps kOps = [] {
    FamilyOps ops;
    ops.open = [](const OpenArgs& a) -> void* { return pcs_init_from_file(a.model_path, a.n_threads.value_or(4)); };
    ops.free = [](void* ctx) { pcs_free(static_cast<pcs_context*>(ctx)); };
    ops.capability = [](Capability which) -> const void* {
      static const PunctuationOps kPunct = [] {
        PunctuationOps p;
        p.restore = [](void* ctx, const char* text) { return pcs_process(static_cast<pcs_context*>(ctx), text); };
        return p;
      }();
      return which == Capability::kPunctuation ? &kPunct : nullptr;
    };
    return ops;
  }();
  return &kOps;
}

}  // namespace
}  // namespace orvikasr::family::descriptors::pcs_parts

ORVIKASR_FAMILY_DESCRIPTOR(pcs) {
  d.punctuation_rank = 1;
  d.builtin = pcs_parts::builtin;
}
