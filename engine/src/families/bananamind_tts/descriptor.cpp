// bananamind_tts: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(bananamind_tts) {
  d.backends.push_back({{"bananamind-tts", "bananamind_tts", "bananamind", "banana-tts"},
                        "bananamind-tts",
                        kThreads | kVerbosity | kGpu,
                        false});
  d.detections.push_back({"bananamind-tts", {"bananamind_tts", "bananamind-tts"}});
  d.listed = {{69, "bananamind-tts"}};
}
