// pcs: the PCS restorer (punctuation, sentence boundaries and capitals) as
// the session holds it: opened from its own file, never as a backend, and
// run over each segment text by the punctuation pass, before FireRed's.
#include "families/family.h"
#include "families/family_support.h"
#include "families/pcs/pcs.h"

namespace orvikasr::family::descriptors::pcs_parts {
namespace {

using namespace orvikasr::family::support;

constexpr PunctuationOps kPunct{.restore = entry<pcs_process>};

}  // namespace
}  // namespace orvikasr::family::descriptors::pcs_parts

ORVIKASR_FAMILY_DESCRIPTOR(pcs) {
  d.punctuation_rank = 1;
  d.builtin = support::family_table<support::opens_with_threads<pcs_init_from_file>, pcs_free, pcs_parts::kPunct>;
}
