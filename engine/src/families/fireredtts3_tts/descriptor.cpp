// fireredtts3_tts: how the session opens and drives the family.
#include "families/family.h"
#include "families/fireredtts3_tts/fireredtts3_tts.h"
#include "families/loader_ops.h"
#include "families/family_support.h"
#include "session.h"

namespace orvikasr::family::descriptors::fireredtts3_tts_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

// Offers the ReDAE side file under its known names. What the offer achieves is not looked at here,
// and the result is true either way, so this step does not stop a session from opening.
bool after_open(orvikasr_session& s, const FamilyOps& ops, void* ctx) {
  offer_side_file(s, ops, ctx, SideFile::kRedae,
                  {"fireredtts3-redae-f16.gguf", "fireredtts3-redae-q8_0.gguf", "fireredtts3-redae-q4_k.gguf",
                   "fireredtts3-redae.gguf"});
  return true;
}

// The seed is set after apply_open_args, so whatever that call stored there is replaced. The
// loader then turns 0 into 1234, which gives each context opened here the same starting seed.
void* open(const OpenArgs& a) {
  fireredtts3_tts_context_params p = fireredtts3_tts_context_default_params();
  apply_open_args(a, p);
  p.seed = 0;
  return fireredtts3_tts_init_from_file(a.model_path, p);
}

// The family's 0 / 1 as the session's 0 / -1.
int32_t set_side(fireredtts3_tts_context* ctx, const char* path) {
  return fireredtts3_tts_set_redae_path(ctx, path) == 0 ? 0 : -1;
}

}  // namespace

const FamilyOps* builtin() { return loader_ops<open, fireredtts3_tts_free, SideFile::kRedae, set_side>(); }

}  // namespace orvikasr::family::descriptors::fireredtts3_tts_parts

ORVIKASR_FAMILY_DESCRIPTOR(fireredtts3_tts) {
  d.backends.push_back(
      {{"fireredtts3", "fireredtts3-tts", "firered-tts3"}, "fireredtts3", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"fireredtts3", {"fireredtts3", "fireredtts3-redae"}});
  d.listed = {{78, "fireredtts3"}};
  d.after_open = after_open;
  // Stores the function, not its result, so the operations table is requested only when d.builtin
  // is called.
  d.builtin = fireredtts3_tts_parts::builtin;
}
