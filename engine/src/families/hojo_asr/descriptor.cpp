// hojo_asr: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/hojo_asr/hojo_asr.h"

namespace orvikasr::family::descriptors::hojo_asr_parts {
namespace {

using namespace orvikasr::family::support;

// Ties the family's C functions to the session: typed wrappers for the budget setter and
// transcription, the backend entry with its accepted options, the names used to detect it, and the
// route for text requests.
constexpr CallSettings kSettings{.set_max_new_tokens = entry<hojo_asr_set_max_new_tokens>};
constexpr OneCallOps kCalls{.transcribe_text = entry<hojo_asr_transcribe>};

}  // namespace
}  // namespace orvikasr::family::descriptors::hojo_asr_parts

ORVIKASR_FAMILY_DESCRIPTOR(hojo_asr) {
  // Three spellings select one canonical name, which the detection and listing entries below
  // repeat.
  d.backends.push_back({{"hojo-asr", "hojo_asr", "hojo"}, "hojo-asr", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"hojo-asr", {"hojo_asr", "hojo-asr"}});
  d.listed = {{106, "hojo-asr"}};
  d.route = text_route<kTokenBudget>;
  d.builtin =
      family_table<opens<hojo_asr_context_default_params, hojo_asr_init_from_file>, hojo_asr_free, kSettings, kCalls>;
}
