// voxtral_tts: how the session opens and drives the family.
#include "families/family.h"
#include "families/loader_ops.h"
#include "families/voxtral_tts/voxtral_tts.h"

namespace orvikasr::family::descriptors::voxtral_tts_parts {
namespace {

void* open(const OpenArgs& a) {
  voxtral_tts_context_params p = voxtral_tts_context_default_params();
  support::apply_open_args(a, p);
  return voxtral_tts_init_from_file(a.model_path, p);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::voxtral_tts_parts

ORVIKASR_FAMILY_DESCRIPTOR(voxtral_tts) {
  d.backends.push_back({{"voxtral-tts"}, nullptr, kThreads | kGpu, false});
  d.detections.push_back({"voxtral-tts", {"voxtral-tts", "voxtral_tts"}});
  d.listed = {{24, "voxtral-tts"}};
  d.builtin = support::plain_loader_ops<voxtral_tts_parts::open, voxtral_tts_free>;
}
