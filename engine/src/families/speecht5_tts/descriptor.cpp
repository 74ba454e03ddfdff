// speecht5_tts: how the session opens and drives the family.
#include "families/family.h"
#include "families/loader_ops.h"
#include "families/speecht5_tts/speecht5_tts.h"

namespace orvikasr::family::descriptors::speecht5_tts_parts {
namespace {

// Wraps the family's default-parameter and init functions into one opener, pairs it with the free
// function as the built-in operations, and registers the backend names, detection strings and
// option flags that lead a session to them.
constexpr auto open = support::opens<speecht5_tts_default_params, speecht5_tts_init>;

}  // namespace

const FamilyOps* builtin() { return support::plain_loader_ops<open, speecht5_tts_free>(); }

}  // namespace orvikasr::family::descriptors::speecht5_tts_parts

ORVIKASR_FAMILY_DESCRIPTOR(speecht5_tts) {
  d.backends.push_back({{"speecht5", "speecht5-tts", "speecht5_tts"}, "speecht5", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"speecht5", {"speecht5", "speecht5-tts", "speecht5_tts"}});
  d.listed = {{87, "speecht5"}};
  d.builtin = builtin;
}
