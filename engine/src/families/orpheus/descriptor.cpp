// orpheus: how the session opens and drives the family.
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

ORVIKASR_FAMILY_DESCRIPTOR(orpheus) {
  d.backends.push_back({{"orpheus", "orpheus-tts"}, "orpheus", kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"orpheus", {"orpheus"}});
  d.listed = {{61, "orpheus"}};
  d.after_open = after_open;
  d.codec = CodecTaker{true, SideFile::kCodec, true};
}
