// mimo_asr: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/mimo_asr/mimo_asr.h"
#include "output_convert.h"
#include "prompts.h"
#include "session.h"

namespace orvikasr::family::descriptors::mimo_asr_parts {
namespace {

using namespace orvikasr::family::support;

constexpr CallSettings kSettings{.set_ask = entry<mimo_asr_set_ask>,
                                 .set_max_new_tokens = entry<mimo_asr_set_max_new_tokens>};
constexpr OneCallOps kCalls{
    .transcribe_scored =
        scored_entry<mimo_asr_transcribe_with_probs, &mimo_asr_result::probs, mimo_asr_result_free, true>};
constexpr TokenTexts kTexts{.token_text = entry<mimo_asr_token_text>};
// The setter just stores the path. The tokenizer is opened by the first transcription, which fails
// when no path was given.
constexpr SetupOps kSetup{.set_side_file = side_file_entry<SideFile::kTokenizer, mimo_asr_set_tokenizer_path>};

// The trailing space matters, since the wording continues directly after it.
constexpr InstructionWording kInstruction{.before = "Please transcribe this audio in "};

bool route(RouteCall& c) {
  // The context keeps its ask and token limit between calls, and the transcription reads both from
  // there, so they are set before `scored_call` runs. A null ask clears the stored one, and the
  // prompt then uses its default sentence.
  set_ask(c, c_or_null(worded_instruction(kInstruction, c.session.ask, c.language)));
  set_max(c);
  return convert_scored_tokens(c.result, c.n, scored_call(c), c.ops, c.ctx, PieceRule::kBytes, false);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::mimo_asr_parts

ORVIKASR_FAMILY_DESCRIPTOR(mimo_asr) {
  // The session hands over its thread count only; the rest stays at the defaults.
  d.backends.push_back({{"mimo-asr", "mimo_asr", "mimo"}, "mimo-asr", kThreads, false});
  d.detections.push_back({"mimo-asr", {"mimo_asr", "mimo-asr"}});
  d.listed = {{103, "mimo-asr"}};
  // The recogniser cannot turn audio into codes by itself, so the tokenizer is named as its side
  // file.
  d.codec = CodecTaker{true, SideFile::kTokenizer, true};
  d.route = route;
  d.builtin = family_table<opens<mimo_asr_context_default_params, mimo_asr_init_from_file>, mimo_asr_free, kSettings,
                           kCalls, kTexts, kSetup>;
}
