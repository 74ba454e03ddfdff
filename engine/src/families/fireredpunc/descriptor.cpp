// fireredpunc: the FireRed punctuation restorer as the session holds it:
// opened from its own file, never as a backend, and run over each segment
// text by the punctuation pass when the PCS restorer gives nothing.
#include "families/family.h"
#include "families/family_support.h"
#include "families/fireredpunc/fireredpunc.h"

namespace orvikasr::family::descriptors::fireredpunc_parts {
namespace {

using namespace orvikasr::family::support;

constexpr PunctuationOps kPunct{.restore = entry<fireredpunc_process>};

}  // namespace
}  // namespace orvikasr::family::descriptors::fireredpunc_parts

ORVIKASR_FAMILY_DESCRIPTOR(fireredpunc) {
  d.punctuation_rank = 2;
  d.builtin = support::family_table<support::opens_with_threads<fireredpunc_init_from_file>, fireredpunc_free,
                                    fireredpunc_parts::kPunct>;
}
