// onsets_and_frames: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/loader_ops.h"
#include "families/onsets_and_frames/onsets_and_frames.h"

// Registers the family under its dashed and underscored names, and gives the session a loader that
// pairs the default parameters with the init function and releases the context through the
// matching free function.
ORVIKASR_FAMILY_DESCRIPTOR(onsets_and_frames) {
  d.backends.push_back(
      {{"onsets-and-frames", "onsets_and_frames"}, nullptr, kThreads | kVerbosity | kSessionGpu, false});
  d.detections.push_back({"onsets-and-frames", {"onsets-and-frames", "onsets_and_frames"}});
  d.listed = {{38, "onsets-and-frames"}};
  d.builtin =
      support::plain_loader_ops<support::opens<onsets_and_frames_default_params, onsets_and_frames_init_from_file>,
                                onsets_and_frames_free>;
}
