// qwen3_tts: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(qwen3_tts) {
  d.backends.push_back({{"qwen3-tts", "qwen3_tts", "qwen3tts", "qwen3-tts-base", "qwen3-tts-1.7b-base",
                         "qwen3-tts-customvoice", "gwen-tts"},
                        nullptr,
                        kThreads | kVerbosity | kGpu | kFlashAttn,
                        false});
  d.detections.push_back({"qwen3-tts", {"qwen3-tts", "qwen3_tts", "qwen3tts"}});
  d.listed = {{32, "qwen3-tts"}};
  d.codec = CodecTaker{true, SideFile::kCodec, true};
}
