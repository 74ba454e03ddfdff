// titanet: the speaker-embedding family behind the session's speaker-model
// entries (orvikasr_titanet_*); it opens through them, not by backend name.
#include "families/family.h"
#include "families/titanet/titanet_impl.h"

namespace orvikasr::family::descriptors::titanet_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;

const void* capability(Capability which) {
  static const SpeakerEmbedOps kEmbed = [] {
    SpeakerEmbedOps ops;
    ops.dim = [](const void* ctx) { return titanet_embed_dim(static_cast<const titanet_context*>(ctx)); };
    ops.embed = [](void* ctx, const float* pcm, int64_t n, float* out, int32_t capacity) {
      return titanet_embed(static_cast<titanet_context*>(ctx), pcm, n, out, capacity);
    };
    return ops;
  }();
  return which == Capability::kSpeakerEmbed ? &kEmbed : nullptr;
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = [] {
    FamilyOps ops;
    ops.open = [](const OpenArgs& args) -> void* { return titanet_init(args.model_path, args.n_threads.value_or(4)); };
    ops.free = [](void* ctx) { titanet_free(static_cast<titanet_context*>(ctx)); };
    ops.capability = capability;
    return ops;
  }();
  return &kOps;
}

}  // namespace
}  // namespace orvikasr::family::descriptors::titanet_parts

ORVIKASR_FAMILY_DESCRIPTOR(titanet) {
  d.speaker_embedder = true;
  d.session_embedder = true;
  d.builtin = builtin;
}
