// titanet: the speaker-embedding family behind the session's speaker-model
// entries (orvikasr_titanet_*); it opens through them, not by backend name.
#include "families/family.h"
#include "families/family_support.h"
#include "families/titanet/titanet_impl.h"

namespace orvikasr::family::descriptors::titanet_parts {
namespace {

using namespace orvikasr::family::support;

constexpr SpeakerEmbedOps kEmbed{.dim = entry<titanet_embed_dim>, .embed = entry<titanet_embed>};

}  // namespace
}  // namespace orvikasr::family::descriptors::titanet_parts

ORVIKASR_FAMILY_DESCRIPTOR(titanet) {
  d.speaker_embedder = true;
  d.session_embedder = true;
  d.builtin = support::family_table<support::opens_with_threads<titanet_init>, titanet_free, titanet_parts::kEmbed>;
}
