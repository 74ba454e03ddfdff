// moss_tts: how the session opens and drives the family.
#include "families/family.h"
#include "families/loader_ops.h"
#include "families/moss_tts/moss_tts.h"

namespace orvikasr::family::descriptors::moss_tts_parts {
namespace {

using namespace orvikasr::family;

// Plugs the family into the session. The descriptor body fills in names, flags and the codec rule
// and points at builtin(), which bundles the opener, the release function and the codec setter
// into one FamilyOps. The setter translates return codes on the way, so a null path or a failed
// codec load reaches the session as -1.
constexpr auto open = support::opens<moss_tts_context_default_params, moss_tts_init_from_file>;

// The family's 1 / 0 as the session's 0 / -1.
int32_t set_side(moss_tts_context* ctx, const char* path) { return moss_tts_set_codec_path(ctx, path) == 1 ? 0 : -1; }

}  // namespace

const FamilyOps* builtin() { return support::loader_ops<open, moss_tts_free, SideFile::kCodec, set_side>(); }

}  // namespace orvikasr::family::descriptors::moss_tts_parts

ORVIKASR_FAMILY_DESCRIPTOR(moss_tts) {
  d.backends.push_back(
      {{"moss-tts", "moss_tts", "mosstts"}, nullptr, kThreads | kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"moss-tts", {"moss-tts", "moss_tts", "moss-tts-delay"}});
  d.listed = {{41, "moss-tts"}};
  d.codec = CodecTaker{true, SideFile::kCodec, true};
  d.builtin = moss_tts_parts::builtin;
}
