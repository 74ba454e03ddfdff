// onsets_and_frames: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(onsets_and_frames) {
  d.backends.push_back(
      {{"onsets-and-frames", "onsets_and_frames"}, nullptr, kThreads | kVerbosity | kSessionGpu, false});
  d.detections.push_back({"onsets-and-frames", {"onsets-and-frames", "onsets_and_frames"}});
  d.listed = {{38, "onsets-and-frames"}};
}
