// piano_transcription: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(piano_transcription) {
  d.backends.push_back(
      {{"piano-transcription", "piano_transcription"}, nullptr, kThreads | kVerbosity | kSessionGpu, false});
  d.detections.push_back({"piano-transcription", {"piano-transcription", "piano_transcription"}});
  d.listed = {{36, "piano-transcription"}};
}
