// moonshine: how the session opens and drives the family.
#include <cstdint>
#include <optional>
#include <string>

#include "families/family.h"
#include "families/family_support.h"
#include "families/moonshine/moonshine.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::moonshine_parts {
namespace {

using namespace orvikasr::family::support;

// The tokenizer is "tokenizer.bin" beside the model.
void* open_model(const OpenArgs& args) {
  moonshine_context_params p{};
  p.model_path = args.model_path;
  // Null makes the open derive the path from the model's: "dir/m.gguf" leads to
  // "dir/tokenizer.bin".
  p.tokenizer_path = nullptr;
  // An unset count becomes 4 here; a given count below 1 also ends up as 4, inside
  // moonshine_init_with_params.
  p.n_threads = args.n_threads ? *args.n_threads : 4;
  p.use_gpu = args.use_gpu ? *args.use_gpu : false;
  return moonshine_init_with_params(&p);
}

// The result comes from moonshine_transcribe_with_probs and goes back through
// moonshine_result_free, so the two must stay paired.
constexpr OneCallOps kCalls{
    .transcribe_scored =
        scored_entry<moonshine_transcribe_with_probs, &moonshine_result::probs, moonshine_result_free, true>};
constexpr CallSettings kSettings{.set_max_new_tokens = entry<moonshine_set_max_new_tokens>,
                                 .set_beam_size = entry<moonshine_set_beam_size>};
constexpr TokenTexts kTexts{.token_text = entry<moonshine_token_text>};

// Both settings are written to the context before scored_call runs, because the transcription
// reads the beam width and token limit from there. Setting them afterwards would affect only the
// next call.
bool route(RouteCall& c) {
  set_beam(c);
  set_max(c);
  return convert_scored_tokens(c.result, c.n, scored_call(c), c.ops, c.ctx, PieceRule::kRaw, false);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::moonshine_parts

ORVIKASR_FAMILY_DESCRIPTOR(moonshine) {
  d.backends.push_back({{"moonshine"}, nullptr, kThreads | kGpu, false});
  d.detections.push_back({"moonshine", {"moonshine", "moonshine-tiny", "moonshine-base"}});
  d.listed = {{54, "moonshine"}};
  d.route = route;
  d.only_language = english_unless_named_de_or_ar;
  d.chunk_seconds = per_backend_chunk_seconds;
  d.builtin = family_table<open_model, moonshine_free, kCalls, kSettings, kTexts>;
}
