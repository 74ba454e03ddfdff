// dia_tts: how the session opens and drives the family.
#include "families/dia_tts/dia_tts.h"
#include "families/family.h"
#include "families/family_support.h"
#include "families/loader_ops.h"
#include "session.h"

namespace orvikasr::family::descriptors::dia_tts_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

// Registers the Dia family and joins its model to a separate DAC codec file. Once a model is open,
// after_open offers four usual codec file names for the codec side file, and the operations table
// names dia_tts_set_codec_path as the function that takes such a file.
bool after_open(orvikasr_session& s, const FamilyOps& ops, void* ctx) {
  offer_side_file(s, ops, ctx, SideFile::kCodec,
                  {"dac-44khz-f16.gguf", "dac-44khz.gguf", "dac_44khz.gguf", "dia-dac-44khz.gguf"});
  // True whatever the offer led to: a model opens without a codec and can be given one later.
  return true;
}

constexpr auto open = support::opens<dia_tts_context_default_params, dia_tts_init_from_file>;

}  // namespace
}  // namespace orvikasr::family::descriptors::dia_tts_parts

ORVIKASR_FAMILY_DESCRIPTOR(dia_tts) {
  d.backends.push_back({{"dia", "dia-tts", "dia-1.6b", "dia_tts"}, "dia", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"dia", {"dia", "dia-tts", "dia_tts"}});
  d.listed = {{76, "dia"}};
  d.after_open = after_open;
  d.codec = CodecTaker{true, SideFile::kCodec, false};
  d.builtin = loader_ops<dia_tts_parts::open, dia_tts_free, SideFile::kCodec, dia_tts_set_codec_path>;
}
