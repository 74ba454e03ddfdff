// outetts: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "session.h"

namespace orvikasr::family::descriptors::outetts_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool after_open(orvikasr_session& s, const FamilyOps& ops, void* ctx) {
  offer_side_file(s, ops, ctx, SideFile::kCodec, {"wavtokenizer-decoder-f16.gguf", "wavtokenizer-decoder.gguf"});
  return true;
}

}  // namespace
}  // namespace orvikasr::family::descriptors::outetts_parts

ORVIKASR_FAMILY_DESCRIPTOR(outetts) {
  d.backends.push_back(
      {{"outetts", "oute-tts", "oute_tts"}, "outetts", kThreads | kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"outetts", {"outetts", "oute-tts", "oute_tts"}});
  d.listed = {{74, "outetts"}};
  d.after_open = after_open;
  d.codec = CodecTaker{true, SideFile::kCodec, true};
}
