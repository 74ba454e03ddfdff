// irodori_tts: how the session opens and drives the family.
#include "families/family.h"
#include "families/irodori_tts/irodori_tts.h"
#include "families/loader_ops.h"

namespace orvikasr::family::descriptors::irodori_tts_parts {
namespace {

using namespace orvikasr::family;

// Registers Irodori TTS with the session: the names it answers to, the options it takes, and the
// calls that open it, attach its codec and free it.
constexpr auto open = support::opens<irodori_tts_default_params, irodori_tts_init_from_file>;

int32_t set_side(irodori_tts_context* ctx, const char* path) { return irodori_tts_set_codec_path(ctx, path); }

}  // namespace

// The codec is a side file: set_side needs a context that open has already made, so the model
// comes first.
const FamilyOps* builtin() { return support::loader_ops<open, irodori_tts_free, SideFile::kCodec, set_side>(); }

}  // namespace orvikasr::family::descriptors::irodori_tts_parts

ORVIKASR_FAMILY_DESCRIPTOR(irodori_tts) {
  d.backends.push_back({{"irodori-tts", "irodori_tts", "irodori"}, "irodori-tts", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"irodori-tts", {"irodori-tts", "irodori_tts", "irodori"}});
  d.listed = {{96, "irodori-tts"}};
  d.codec = CodecTaker{true, SideFile::kCodec, true};
  d.builtin = irodori_tts_parts::builtin;
}
