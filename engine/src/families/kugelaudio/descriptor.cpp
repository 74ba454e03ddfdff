// kugelaudio: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(kugelaudio) {
  d.backends.push_back(
      {{"kugelaudio", "kugelaudio-tts"}, "kugelaudio", kThreads | kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"kugelaudio", {"kugelaudio", "kugelaudio-tts", "kugelaudio_tts"}});
  d.listed = {{30, "kugelaudio"}};
}
