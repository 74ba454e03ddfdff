// moss_diarize: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/moss_diarize/moss_diarize.h"

namespace orvikasr::family::descriptors::moss_diarize_parts {
namespace {

using namespace orvikasr::family::support;

// The ask is stored in the context and holds for later transcriptions until it is replaced; null
// or empty text brings back the built-in instruction.
constexpr CallSettings kSettings{.set_ask = entry<moss_diarize_set_ask>,
                                 .set_max_new_tokens = entry<moss_diarize_set_max_new_tokens>};
// Only the whole transcription is bound: it runs the encoder and the adaptor itself, so no
// separate stage call appears here.
constexpr OneCallOps kCalls{.transcribe_text = entry<moss_diarize_transcribe>};

}  // namespace
}  // namespace orvikasr::family::descriptors::moss_diarize_parts

ORVIKASR_FAMILY_DESCRIPTOR(moss_diarize) {
  d.backends.push_back({{"moss-diarize", "moss_diarize", "moss-transcribe-diarize", "moss_transcribe_diarize"},
                        "moss-diarize",
                        kThreads | kVerbosity | kGpu,
                        false});
  d.detections.push_back(
      {"moss-diarize", {"moss_transcribe_diarize", "moss-transcribe-diarize", "moss_diarize", "moss-diarize"}});
  d.listed = {{108, "moss-diarize"}};
  // The two flags correspond to the two setters bound in kSettings.
  d.route = text_route<kAskText | kTokenBudget>;
  d.builtin = family_table<opens_quiet_in_release<moss_diarize_default_params, moss_diarize_init_from_file>,
                           moss_diarize_free, kSettings, kCalls>;
}
