// parler_tts_2: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "session.h"

namespace orvikasr::family::descriptors::parler_tts_2_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

constexpr const char kVoiceDescription[] =
    "A female speaker delivers her words at a moderate pace with a clear and "
    "natural tone in a quiet environment.";

// The second Parler slot speaks with a fixed voice description, kept by the
// session for as long as the context lives.
bool after_open(orvikasr_session& s, const FamilyOps& ops, void* ctx) {
  s.voice_description = kVoiceDescription;
  const SetupOps* setup = find<SetupOps>(ops);
  if (setup != nullptr && setup->set_description != nullptr) setup->set_description(ctx, s.voice_description.c_str());
  return true;
}

}  // namespace
}  // namespace orvikasr::family::descriptors::parler_tts_2_parts

ORVIKASR_FAMILY_DESCRIPTOR(parler_tts_2) {
  d.backends.push_back({{"parlertts"}, "parler-tts", kThreads | kVerbosity | kGpu | kFlashAttn, false});
  d.listed = {{89, "parlertts"}};
  d.ops_from = "parler_tts";
  d.after_open = after_open;
}
