// indextts: how the session opens and drives the family.
#include "families/family.h"
#include "families/indextts/indextts.h"

namespace orvikasr::family::descriptors::indextts_parts {
namespace {

using namespace orvikasr::family;

indextts_context* as_ctx(void* ctx) { return static_cast<indextts_context*>(ctx); }

void* open(const OpenArgs& args) {
  indextts_context_params p = indextts_context_default_params();
  if (args.n_threads) p.n_threads = *args.n_threads;
  if (args.verbosity) p.verbosity = *args.verbosity;
  if (args.use_gpu) p.use_gpu = *args.use_gpu;
  return indextts_init_from_file(args.model_path, &p);
}

const void* capability(Capability which) {
  static const SetupOps kSetup = [] {
    SetupOps ops;
    ops.set_side_file = [](void* ctx, SideFile kind, const char* path) -> int32_t {
      return kind == SideFile::kVocoder ? indextts_set_vocoder_path(as_ctx(ctx), path) : -1;
    };
    return ops;
  }();
  return which == Capability::kSetup ? &kSetup : nullptr;
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = [] {
    FamilyOps ops;
    ops.open = open;
    ops.free = [](void* ctx) { indextts_free(as_ctx(ctx)); };
    ops.capability = capability;
    return ops;
  }();
  return &kOps;
}

}  // namespace
}  // namespace orvikasr::family::descriptors::indextts_parts

ORVIKASR_FAMILY_DESCRIPTOR(indextts) {
  d.backends.push_back({{"indextts", "indextts-1.5"}, "indextts", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"indextts", {"indextts", "indextts.gpt", "indextts-1.5", "indextts_1_5"}});
  d.listed = {{94, "indextts"}};
  d.codec = CodecTaker{true, SideFile::kVocoder, true};
  d.builtin = indextts_parts::builtin;
}
