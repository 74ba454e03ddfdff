// kokoro: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "session.h"

namespace {

using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool after_open(orvikasr_session &s, const FamilyOps &ops, void *ctx) {
  const SetupOps *setup = find<SetupOps>(ops);
  if (setup != nullptr && setup->set_n_threads != nullptr) setup->set_n_threads(ctx, s.n_threads);
  return true;
}

}  // namespace

ORVIKASR_FAMILY_DESCRIPTOR(kokoro) {
  d.backends.push_back({{"kokoro", "kokoro-tts"}, "kokoro", kGpu | kFlashAttn, false});
  d.detections.push_back({"kokoro", {"kokoro", "styletts2", "styletts2-ljspeech"}});
  d.listed = {{62, "kokoro"}};
  d.after_open = after_open;
}
