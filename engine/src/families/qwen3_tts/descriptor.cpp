// qwen3_tts: how the session opens and drives the family.
#include "families/family.h"
#include "families/loader_ops.h"
#include "families/qwen3_tts/qwen3_tts.h"

namespace orvikasr::family::descriptors::qwen3_tts_parts {
namespace {

using namespace orvikasr::family;

constexpr auto open = support::opens<qwen3_tts_context_default_params, qwen3_tts_init_from_file>;

// The family's own 0 / -1 is the session's.
int32_t set_side(qwen3_tts_context* ctx, const char* path) { return qwen3_tts_set_codec_path(ctx, path); }

// The codec alone, for the models that decode their codes with it.
void* open_codec(const OpenArgs& args) {
  qwen3_tts_context_params p = qwen3_tts_context_default_params();
  support::apply_open_args(args, p);
  return qwen3_tts_init_codec_only(args.model_path, p);
}

}  // namespace

const FamilyOps* builtin() {
  return support::with_part<support::loader_ops<open, qwen3_tts_free, SideFile::kCodec, set_side>, PartKind::kCodec,
                            open_codec, qwen3_tts_free>();
}

}  // namespace orvikasr::family::descriptors::qwen3_tts_parts

ORVIKASR_FAMILY_DESCRIPTOR(qwen3_tts) {
  d.backends.push_back({{"qwen3-tts", "qwen3_tts", "qwen3tts", "qwen3-tts-base", "qwen3-tts-1.7b-base",
                         "qwen3-tts-customvoice", "gwen-tts"},
                        nullptr,
                        kThreads | kVerbosity | kGpu | kFlashAttn,
                        false});
  d.detections.push_back({"qwen3-tts", {"qwen3-tts", "qwen3_tts", "qwen3tts"}});
  d.listed = {{32, "qwen3-tts"}};
  d.codec = CodecTaker{true, SideFile::kCodec, true};
  d.builtin = qwen3_tts_parts::builtin;
}
