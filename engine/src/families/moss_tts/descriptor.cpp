// moss_tts: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(moss_tts) {
  d.backends.push_back(
      {{"moss-tts", "moss_tts", "mosstts"}, nullptr, kThreads | kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"moss-tts", {"moss-tts", "moss_tts", "moss-tts-delay"}});
  d.listed = {{41, "moss-tts"}};
  d.codec = CodecTaker{true, SideFile::kCodec, true};
}
