// miotts: how the session opens and drives the family.
#include "families/family.h"
#include "families/loader_ops.h"
#include "families/miotts/miotts.h"

namespace orvikasr::family::descriptors::miotts_parts {
namespace {

// Registers the family under the names miotts and mio-tts and routes opening and freeing to its
// loader. Opening starts from the family's defaults, overlays the session's arguments, then sets
// the temperature to 0.8 whatever those arguments held.
void* open(const OpenArgs& a) {
  miotts_context_params p = miotts_context_default_params();
  support::apply_open_args(a, p);
  p.temperature = 0.8f;
  return miotts_init_from_file(a.model_path, p);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::miotts_parts

ORVIKASR_FAMILY_DESCRIPTOR(miotts) {
  d.backends.push_back({{"miotts", "mio-tts"}, nullptr, kThreads | kVerbosity | kSessionGpu, false});
  d.detections.push_back({"miotts", {"miotts", "mio-tts"}});
  d.listed = {{33, "miotts"}};
  d.builtin = support::plain_loader_ops<miotts_parts::open, miotts_free>;
}
