// orpheus: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"

ORVIKASR_FAMILY_DESCRIPTOR(orpheus) {
  d.backends.push_back({{"orpheus", "orpheus-tts"}, "orpheus", kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"orpheus", {"orpheus"}});
  d.listed = {{61, "orpheus"}};
  d.after_open = support::threads_after_open;
  d.codec = CodecTaker{true, SideFile::kCodec, true};
}
