// omnivoice: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(omnivoice) {
  d.backends.push_back(
      {{"omnivoice", "omnivoice-tts", "omnivoice-singing"}, nullptr, kThreads | kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"omnivoice", {"omnivoice", "omnivoice-tts", "omnivoice_tts"}});
  d.listed = {{43, "omnivoice"}};
  d.codec = CodecTaker{true, SideFile::kTokenizer, true};
}
