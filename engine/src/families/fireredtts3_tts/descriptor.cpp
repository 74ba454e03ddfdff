// fireredtts3_tts: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "session.h"

namespace orvikasr::family::descriptors::fireredtts3_tts_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool after_open(orvikasr_session& s, const FamilyOps& ops, void* ctx) {
  offer_side_file(s, ops, ctx, SideFile::kRedae,
                  {"fireredtts3-redae-f16.gguf", "fireredtts3-redae-q8_0.gguf", "fireredtts3-redae-q4_k.gguf",
                   "fireredtts3-redae.gguf"});
  return true;
}

}  // namespace
}  // namespace orvikasr::family::descriptors::fireredtts3_tts_parts

ORVIKASR_FAMILY_DESCRIPTOR(fireredtts3_tts) {
  d.backends.push_back(
      {{"fireredtts3", "fireredtts3-tts", "firered-tts3"}, "fireredtts3", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"fireredtts3", {"fireredtts3", "fireredtts3-redae"}});
  d.listed = {{78, "fireredtts3"}};
  d.after_open = after_open;
}
