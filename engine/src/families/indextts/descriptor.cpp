// indextts: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(indextts) {
  d.backends.push_back({{"indextts", "indextts-1.5"}, "indextts", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"indextts", {"indextts", "indextts.gpt", "indextts-1.5", "indextts_1_5"}});
  d.listed = {{94, "indextts"}};
  d.codec = CodecTaker{true, SideFile::kVocoder, true};
}
