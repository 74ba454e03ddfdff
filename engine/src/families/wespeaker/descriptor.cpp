// wespeaker: a speaker-embedding family whose C entry points
// (speaker_embed.h) the application calls directly.
#include "families/family.h"
#include "families/wespeaker/wespeaker_impl.h"

namespace orvikasr::family::descriptors::wespeaker_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;

const void* capability(Capability which) {
  static const SpeakerEmbedOps kEmbed = [] {
    SpeakerEmbedOps ops;
    ops.dim = [](const void* ctx) { return wespeaker_embed_dim(static_cast<const wespeaker_context*>(ctx)); };
    ops.embed = [](void* ctx, const float* pcm, int64_t n, float* out, int32_t capacity) {
      return wespeaker_embed(static_cast<wespeaker_context*>(ctx), pcm, n, out, capacity);
    };
    return ops;
  }();
  return which == Capability::kSpeakerEmbed ? &kEmbed : nullptr;
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = [] {
    FamilyOps ops;
    ops.open = [](const OpenArgs& args) -> void* {
      return wespeaker_init(args.model_path, args.n_threads.value_or(4));
    };
    ops.free = [](void* ctx) { wespeaker_free(static_cast<wespeaker_context*>(ctx)); };
    ops.capability = capability;
    return ops;
  }();
  return &kOps;
}

}  // namespace
}  // namespace orvikasr::family::descriptors::wespeaker_parts

ORVIKASR_FAMILY_DESCRIPTOR(wespeaker) {
  d.speaker_embedder = true;
  d.builtin = builtin;
}
