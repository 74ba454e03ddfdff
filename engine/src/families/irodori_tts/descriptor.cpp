// irodori_tts: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(irodori_tts) {
  d.backends.push_back({{"irodori-tts", "irodori_tts", "irodori"}, "irodori-tts", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"irodori-tts", {"irodori-tts", "irodori_tts", "irodori"}});
  d.listed = {{96, "irodori-tts"}};
  d.codec = CodecTaker{true, SideFile::kCodec, true};
}
