// moss_transcribe: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/moss_transcribe/moss_transcribe.h"

namespace orvikasr::family::descriptors::moss_transcribe_parts {
namespace {

using namespace orvikasr::family::support;

// The entry points are bound as template arguments, so the choice of function is fixed at compile
// time.
constexpr CallSettings kSettings{.set_max_new_tokens = entry<moss_transcribe_set_max_new_tokens>};
constexpr OneCallOps kCalls{.transcribe_text = entry<moss_transcribe_transcribe>};

// The session is ignored: the answer is "en" whatever model is open, and it is a string literal,
// so there is nothing to free.
const char* only_language(const orvikasr_session&) { return "en"; }

}  // namespace
}  // namespace orvikasr::family::descriptors::moss_transcribe_parts

ORVIKASR_FAMILY_DESCRIPTOR(moss_transcribe) {
  // The three flags match the three fields of moss_transcribe_context_params, so a field added
  // there needs a look here too.
  d.backends.push_back({{"moss-transcribe", "moss_transcribe", "mosstranscribe"},
                        "moss-transcribe",
                        kThreads | kVerbosity | kGpu,
                        false});
  d.detections.push_back({"moss-transcribe", {"moss_transcribe", "moss-transcribe"}});
  d.listed = {{107, "moss-transcribe"}};
  d.route = text_route<kTokenBudget>;
  d.only_language = only_language;
  d.builtin =
      family_table<opens_quiet_in_release<moss_transcribe_context_default_params, moss_transcribe_init_from_file>,
                   moss_transcribe_free, kSettings, kCalls>;
}
