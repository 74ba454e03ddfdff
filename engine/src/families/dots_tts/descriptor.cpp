// dots_tts: how the session opens and drives the family.
#include "families/dots_tts/dots_tts.h"
#include "families/family.h"
#include "families/family_support.h"
#include "families/loader_ops.h"
#include "session.h"

namespace orvikasr::family::descriptors::dots_tts_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool after_open(orvikasr_session& s, const FamilyOps& ops, void* ctx) {
  offer_side_file(s, ops, ctx, SideFile::kVocoder,
                  {"dots-tts-soar-vocoder-f16.gguf", "dots-tts-vocoder-f16.gguf", "dots-tts-vocoder.gguf"});
  offer_side_file(s, ops, ctx, SideFile::kSpeaker,
                  {"dots-tts-soar-spk-f16.gguf", "dots-tts-soar-spk.gguf", "dots-tts-spk-f16.gguf"});
  return true;
}

dots_tts_context* as_ctx(void* ctx) { return static_cast<dots_tts_context*>(ctx); }

void* open(const OpenArgs& a) {
  dots_tts_context_params p = dots_tts_context_default_params();
  apply_open_args(a, p);
  p.temperature = 0.7f;
  p.seed = 0;
  return dots_tts_init_from_file(a.model_path, &p);
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = [] {
    FamilyOps ops;
    ops.open = open;
    ops.free = [](void* ctx) { dots_tts_free(as_ctx(ctx)); };
    ops.capability = [](Capability which) -> const void* {
      static const SetupOps kSetup = [] {
        SetupOps s;
        s.set_side_file = [](void* ctx, SideFile kind, const char* path) -> int32_t {
          if (kind == SideFile::kVocoder) return dots_tts_set_vocoder_path(as_ctx(ctx), path);
          if (kind == SideFile::kSpeaker) return dots_tts_set_speaker_path(as_ctx(ctx), path);
          return -1;
        };
        return s;
      }();
      return which == Capability::kSetup ? &kSetup : nullptr;
    };
    return ops;
  }();
  return &kOps;
}

}  // namespace
}  // namespace orvikasr::family::descriptors::dots_tts_parts

ORVIKASR_FAMILY_DESCRIPTOR(dots_tts) {
  d.backends.push_back({{"dots", "dots-tts", "dots_tts", "dots.tts"}, "dots-tts", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"dots-tts", {"dots-tts", "dots_tts", "dots.tts"}});
  d.listed = {{77, "dots-tts"}};
  d.after_open = after_open;
  d.builtin = dots_tts_parts::builtin;
}
