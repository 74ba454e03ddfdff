// moss_tts_local: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(moss_tts_local) {
  d.backends.push_back(
      {{"moss-tts-local", "moss_tts_local"}, nullptr, kThreads | kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"moss-tts-local", {"moss-tts-local", "moss_tts_local"}});
  d.listed = {{42, "moss-tts-local"}};
  d.codec = CodecTaker{true, SideFile::kCodec, true};
}
