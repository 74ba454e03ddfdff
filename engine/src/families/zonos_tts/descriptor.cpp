// zonos_tts: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/loader_ops.h"
#include "families/zonos_tts/zonos_tts.h"
#include "session.h"

namespace orvikasr::family::descriptors::zonos_tts_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

// The codec is optional at this point: the result of the offer is not looked at and the hook
// returns true regardless, so a missing DAC file does not make the open fail.
bool after_open(orvikasr_session& s, const FamilyOps& ops, void* ctx) {
  offer_side_file(s, ops, ctx, SideFile::kCodec, {"dac-44khz-f16.gguf", "dac-44khz.gguf", "dac_44khz.gguf"});
  return true;
}

// Pairs the default parameters with the init call, so an open starts from the family's own
// defaults.
constexpr auto open = support::opens<zonos_tts_default_params, zonos_tts_init_from_file>;

}  // namespace
}  // namespace orvikasr::family::descriptors::zonos_tts_parts

ORVIKASR_FAMILY_DESCRIPTOR(zonos_tts) {
  d.backends.push_back({{"zonos", "zonos-tts"}, "zonos", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"zonos", {"zonos", "zonos-tts", "zonos_tts"}});
  d.listed = {{31, "zonos"}};
  d.after_open = after_open;
  d.codec = CodecTaker{true, SideFile::kCodec, false};
  // The setter is tied to the same kCodec kind that after_open offers and CodecTaker names; the
  // three must agree.
  d.builtin = loader_ops<zonos_tts_parts::open, zonos_tts_free, SideFile::kCodec, zonos_tts_set_codec_path>;
}
