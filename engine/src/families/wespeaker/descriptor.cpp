// wespeaker: a speaker-embedding family whose C entry points
// (speaker_embed.h) the application calls directly.
#include "families/family.h"
#include "families/family_support.h"
#include "families/wespeaker/wespeaker_impl.h"

namespace orvikasr::family::descriptors::wespeaker_parts {
namespace {

using namespace orvikasr::family::support;

constexpr SpeakerEmbedOps kEmbed{.dim = entry<wespeaker_embed_dim>, .embed = entry<wespeaker_embed>};

}  // namespace
}  // namespace orvikasr::family::descriptors::wespeaker_parts

ORVIKASR_FAMILY_DESCRIPTOR(wespeaker) {
  d.speaker_embedder = true;
  d.builtin =
      support::family_table<support::opens_with_threads<wespeaker_init>, wespeaker_free, wespeaker_parts::kEmbed>;
}
