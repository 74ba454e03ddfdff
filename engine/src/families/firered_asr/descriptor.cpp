// firered_asr: how the session opens and drives the family.
#include <cstdlib>
#include <optional>
#include <string>

#include "families/family.h"
#include "families/family_support.h"
#include "families/firered_asr/firered_asr.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::firered_asr_parts {
namespace {

using namespace orvikasr::family::support;

// Turns the C result into a ScoredOutput. Both arrays are copied with the one length n_tokens, so
// ids and probabilities stay parallel, and a null text becomes an empty one.
std::optional<ScoredOutput> scored(firered_asr_context* ctx, const float* pcm, int32_t n) {
  firered_asr_result* r = firered_asr_transcribe_with_probs(ctx, pcm, n);
  if (r == nullptr) return std::nullopt;
  ScoredOutput o;
  o.text = std::string(r->text != nullptr ? r->text : "");
  o.ids.assign(r->token_ids, r->token_ids + r->n_tokens);
  o.probs.assign(r->probs, r->probs + r->n_tokens);
  // Text, ids and probabilities are copied by now; nothing in o may point into r after this.
  firered_asr_result_free(r);
  return o;
}

constexpr OneCallOps kCalls{.transcribe_scored = entry<scored>};
constexpr CallSettings kSettings{.set_beam_size = entry<firered_asr_set_beam_size>};
constexpr TokenTexts kTexts{.token_text = entry<firered_asr_token_text>};

bool route(RouteCall& c) {
  // The beam goes into the context first, because the search reads it from there when scored_call
  // runs.
  set_beam(c);
  return convert_scored_tokens(c.result, c.n, scored_call(c), c.ops, c.ctx, PieceRule::kMark, false);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::firered_asr_parts

ORVIKASR_FAMILY_DESCRIPTOR(firered_asr) {
  d.backends.push_back({{"firered-asr", "firered"}, nullptr, kThreads | kGpu, false});
  d.detections.push_back(
      {"firered-asr", {"firered-asr", "firered_asr", "firered", "firereadasr", "firered-lid", "firered_lid"}});
  // A second detection entry, kept apart from the first: "fireredpunc" maps to its own name and
  // not to "firered-asr".
  d.detections.push_back({"fireredpunc", {"fireredpunc"}});
  d.listed = {{53, "firered-asr"}};
  d.route = route;
  d.builtin = family_table<opens<firered_asr_context_default_params, firered_asr_init_from_file>, firered_asr_free,
                           kCalls, kSettings, kTexts>;
}
