// fastpitch_tts: how the session opens and drives the family.
#include "families/family.h"
#include "families/fastpitch_tts/fastpitch_tts.h"
#include "families/loader_ops.h"

namespace orvikasr::family::descriptors::fastpitch_tts_parts {
namespace {

// Binds the default parameters and the file loader at compile time, so that the pair can serve as
// a template argument in builtin.
constexpr auto open = support::opens<fastpitch_tts_default_params, fastpitch_tts_init_from_file>;

}  // namespace

const FamilyOps* builtin() { return support::plain_loader_ops<open, fastpitch_tts_free>(); }

}  // namespace orvikasr::family::descriptors::fastpitch_tts_parts

ORVIKASR_FAMILY_DESCRIPTOR(fastpitch_tts) {
  d.backends.push_back(
      {{"fastpitch", "fastpitch-tts", "fastpitch_tts"}, "fastpitch", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"fastpitch", {"fastpitch", "fastpitch-tts", "fastpitch_tts"}});
  d.listed = {{85, "fastpitch"}};
  // The function is stored, not called, so the table is fetched when d.builtin is invoked.
  d.builtin = builtin;
}
