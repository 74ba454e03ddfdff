// chatterbox: how the session opens and drives the family.
#include "families/chatterbox/chatterbox.h"
#include "families/family.h"

namespace orvikasr::family::descriptors::chatterbox_parts {
namespace {

using namespace orvikasr::family;

chatterbox_context* as_ctx(void* ctx) { return static_cast<chatterbox_context*>(ctx); }

void* open(const OpenArgs& args) {
  chatterbox_context_params p = chatterbox_context_default_params();
  if (args.n_threads) p.n_threads = *args.n_threads;
  if (args.verbosity) p.verbosity = *args.verbosity;
  if (args.use_gpu) p.use_gpu = *args.use_gpu;
  if (args.flash_attn) p.flash_attn = *args.flash_attn;
  return chatterbox_init_from_file(args.model_path, p);
}

const void* capability(Capability which) {
  static const SetupOps kSetup = [] {
    SetupOps ops;
    ops.set_side_file = [](void* ctx, SideFile kind, const char* path) -> int32_t {
      return kind == SideFile::kS3gen ? chatterbox_set_s3gen_path(as_ctx(ctx), path) : -1;
    };
    return ops;
  }();
  return which == Capability::kSetup ? &kSetup : nullptr;
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = [] {
    FamilyOps ops;
    ops.open = open;
    ops.free = [](void* ctx) { chatterbox_free(as_ctx(ctx)); };
    ops.capability = capability;
    return ops;
  }();
  return &kOps;
}

}  // namespace
}  // namespace orvikasr::family::descriptors::chatterbox_parts

ORVIKASR_FAMILY_DESCRIPTOR(chatterbox) {
  d.backends.push_back(
      {{"chatterbox", "chatterbox-tts", "chatterbox-turbo", "chatterbox_turbo", "chatterbox-nano", "chatterbox_nano",
        "chatterbox-finnish-nano", "chatterbox_finnish_nano", "kartoffelbox", "kartoffelbox-turbo",
        "kartoffelbox_turbo", "lahgtna", "lahgtna-chatterbox", "lahgtna-chatterbox-v1"},
       "chatterbox",
       kThreads | kVerbosityAtLeastOne | kGpu | kFlashAttn,
       false});
  d.detections.push_back({"chatterbox", {"chatterbox", "chatterbox_turbo", "kartoffelbox"}});
  d.listed = {{63, "chatterbox"},         {64, "chatterbox-turbo"},
              {65, "chatterbox-nano"},    {66, "chatterbox-finnish-nano"},
              {67, "kartoffelbox-turbo"}, {68, "lahgtna-chatterbox"}};
  d.codec = CodecTaker{true, SideFile::kS3gen, true};
  d.builtin = chatterbox_parts::builtin;
}
