// moss_tts: how the session opens and drives the family.
#include "families/family.h"
#include "families/moss_tts/moss_tts.h"

namespace orvikasr::family::descriptors::moss_tts_parts {
namespace {

using namespace orvikasr::family;

moss_tts_context* as_ctx(void* ctx) { return static_cast<moss_tts_context*>(ctx); }

void* open(const OpenArgs& args) {
  moss_tts_context_params p = moss_tts_context_default_params();
  if (args.n_threads) p.n_threads = *args.n_threads;
  if (args.verbosity) p.verbosity = *args.verbosity;
  if (args.use_gpu) p.use_gpu = *args.use_gpu;
  if (args.flash_attn) p.flash_attn = *args.flash_attn;
  return moss_tts_init_from_file(args.model_path, p);
}

const void* capability(Capability which) {
  static const SetupOps kSetup = [] {
    SetupOps ops;
    // The family's 1 / 0 as the session's 0 / -1.
    ops.set_side_file = [](void* ctx, SideFile kind, const char* path) -> int32_t {
      if (kind != SideFile::kCodec) return -1;
      return moss_tts_set_codec_path(as_ctx(ctx), path) == 1 ? 0 : -1;
    };
    return ops;
  }();
  return which == Capability::kSetup ? &kSetup : nullptr;
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = [] {
    FamilyOps ops;
    ops.open = open;
    ops.free = [](void* ctx) { moss_tts_free(as_ctx(ctx)); };
    ops.capability = capability;
    return ops;
  }();
  return &kOps;
}

}  // namespace
}  // namespace orvikasr::family::descriptors::moss_tts_parts

ORVIKASR_FAMILY_DESCRIPTOR(moss_tts) {
  d.backends.push_back(
      {{"moss-tts", "moss_tts", "mosstts"}, nullptr, kThreads | kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"moss-tts", {"moss-tts", "moss_tts", "moss-tts-delay"}});
  d.listed = {{41, "moss-tts"}};
  d.codec = CodecTaker{true, SideFile::kCodec, true};
  d.builtin = moss_tts_parts::builtin;
}
