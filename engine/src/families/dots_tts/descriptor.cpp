// dots_tts: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "session.h"

namespace orvikasr::family::descriptors::dots_tts_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool after_open(orvikasr_session& s, const FamilyOps& ops, void* ctx) {
  offer_side_file(s, ops, ctx, SideFile::kVocoder,
                  {"dots-tts-soar-vocoder-f16.gguf", "dots-tts-vocoder-f16.gguf", "dots-tts-vocoder.gguf"});
  offer_side_file(s, ops, ctx, SideFile::kSpeaker,
                  {"dots-tts-soar-spk-f16.gguf", "dots-tts-soar-spk.gguf", "dots-tts-spk-f16.gguf"});
  return true;
}

}  // namespace
}  // namespace orvikasr::family::descriptors::dots_tts_parts

ORVIKASR_FAMILY_DESCRIPTOR(dots_tts) {
  d.backends.push_back({{"dots", "dots-tts", "dots_tts", "dots.tts"}, "dots-tts", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"dots-tts", {"dots-tts", "dots_tts", "dots.tts"}});
  d.listed = {{77, "dots-tts"}};
  d.after_open = after_open;
}
