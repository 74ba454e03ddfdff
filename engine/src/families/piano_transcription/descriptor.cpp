// piano_transcription: how the session opens and drives the family.
#include "families/family.h"
#include "families/loader_ops.h"
#include "families/piano_transcription/piano_transcription.h"

namespace orvikasr::family::descriptors::piano_transcription_parts {
namespace {

using namespace orvikasr::family;

constexpr auto open = support::opens<piano_transcription_default_params, piano_transcription_init_from_file>;

}  // namespace

const FamilyOps* builtin() { return support::plain_loader_ops<open, piano_transcription_free>(); }

}  // namespace orvikasr::family::descriptors::piano_transcription_parts

ORVIKASR_FAMILY_DESCRIPTOR(piano_transcription) {
  d.backends.push_back(
      {{"piano-transcription", "piano_transcription"}, nullptr, kThreads | kVerbosity | kSessionGpu, false});
  d.detections.push_back({"piano-transcription", {"piano-transcription", "piano_transcription"}});
  d.listed = {{36, "piano-transcription"}};
  d.builtin = piano_transcription_parts::builtin;
}
