// voxtral_tts: how the session opens and drives the family.
#include "families/family.h"
#include "families/loader_ops.h"
#include "families/voxtral_tts/voxtral_tts.h"

namespace orvikasr::family::descriptors::voxtral_tts_parts {
namespace {

// Joins this family's C entry points to the shared session code: support::opens pairs the default
// parameters with the file loader, and the descriptor registers that opener with voxtral_tts_free,
// next to the names used for detection.
constexpr auto open = support::opens<voxtral_tts_context_default_params, voxtral_tts_init_from_file>;

}  // namespace
}  // namespace orvikasr::family::descriptors::voxtral_tts_parts

ORVIKASR_FAMILY_DESCRIPTOR(voxtral_tts) {
  d.backends.push_back({{"voxtral-tts"}, nullptr, kThreads | kGpu, false});
  d.detections.push_back({"voxtral-tts", {"voxtral-tts", "voxtral_tts"}});
  d.listed = {{24, "voxtral-tts"}};
  d.builtin = support::plain_loader_ops<voxtral_tts_parts::open, voxtral_tts_free>;
}
