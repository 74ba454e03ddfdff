// outetts: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/outetts/outetts.h"
#include "session.h"

namespace orvikasr::family::descriptors::outetts_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool after_open(orvikasr_session& s, const FamilyOps& ops, void* ctx) {
  offer_side_file(s, ops, ctx, SideFile::kCodec, {"wavtokenizer-decoder-f16.gguf", "wavtokenizer-decoder.gguf"});
  return true;
}

outetts_context* as_ctx(void* ctx) { return static_cast<outetts_context*>(ctx); }

void* open(const OpenArgs& args) {
  outetts_context_params p = outetts_context_default_params();
  if (args.n_threads) p.n_threads = *args.n_threads;
  if (args.verbosity) p.verbosity = *args.verbosity;
  if (args.use_gpu) p.use_gpu = *args.use_gpu;
  if (args.flash_attn) p.flash_attn = *args.flash_attn;
  p.temperature = 0.4f;
  p.seed = 0;
  return outetts_init_from_file(args.model_path, p);
}

const void* capability(Capability which) {
  static const SetupOps kSetup = [] {
    SetupOps ops;
    ops.set_side_file = [](void* ctx, SideFile kind, const char* path) -> int32_t {
      return kind == SideFile::kCodec ? outetts_set_codec_path(as_ctx(ctx), path) : -1;
    };
    return ops;
  }();
  return which == Capability::kSetup ? &kSetup : nullptr;
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = [] {
    FamilyOps ops;
    ops.open = open;
    ops.free = [](void* ctx) { outetts_free(as_ctx(ctx)); };
    ops.capability = capability;
    return ops;
  }();
  return &kOps;
}

}  // namespace
}  // namespace orvikasr::family::descriptors::outetts_parts

ORVIKASR_FAMILY_DESCRIPTOR(outetts) {
  d.backends.push_back(
      {{"outetts", "oute-tts", "oute_tts"}, "outetts", kThreads | kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"outetts", {"outetts", "oute-tts", "oute_tts"}});
  d.listed = {{74, "outetts"}};
  d.after_open = after_open;
  d.codec = CodecTaker{true, SideFile::kCodec, true};
  d.builtin = outetts_parts::builtin;
}
