// onsets_and_frames: how the session opens and drives the family.
#include "families/family.h"
#include "families/loader_ops.h"
#include "families/onsets_and_frames/onsets_and_frames.h"

namespace orvikasr::family::descriptors::onsets_and_frames_parts {
namespace {

using namespace orvikasr::family;

constexpr auto open = support::opens<onsets_and_frames_default_params, onsets_and_frames_init_from_file>;

}  // namespace

const FamilyOps* builtin() { return support::plain_loader_ops<open, onsets_and_frames_free>(); }

}  // namespace orvikasr::family::descriptors::onsets_and_frames_parts

ORVIKASR_FAMILY_DESCRIPTOR(onsets_and_frames) {
  d.backends.push_back(
      {{"onsets-and-frames", "onsets_and_frames"}, nullptr, kThreads | kVerbosity | kSessionGpu, false});
  d.detections.push_back({"onsets-and-frames", {"onsets-and-frames", "onsets_and_frames"}});
  d.listed = {{38, "onsets-and-frames"}};
  d.builtin = onsets_and_frames_parts::builtin;
}
