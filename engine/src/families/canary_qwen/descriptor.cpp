// canary_qwen: how the session opens and drives the family.
#include "families/canary_qwen/canary_qwen.h"
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::canary_qwen_parts {
namespace {

using namespace orvikasr::family::support;

// Registers the canary-qwen backend with the session and adapts its C interface to the shared
// capability tables. A call enters through route, which puts the token limit and beam width on the
// context first, because the transcription call takes neither as an argument; timed then copies
// the C result into a TimedOutput.
canary_qwen_context* as_ctx(void* ctx) { return static_cast<canary_qwen_context*>(ctx); }

// Its tokens carry no times.
std::optional<TimedOutput> timed(canary_qwen_context* ctx, const float* pcm, int32_t n) {
  canary_qwen_result* r = canary_qwen_transcribe_ex(ctx, pcm, n);
  if (r == nullptr) return std::nullopt;
  TimedOutput out;
  // A null text becomes an empty string, so nullopt is left to mean a failed call.
  out.text = r->text != nullptr ? r->text : "";
  for (int32_t i = 0; i < r->n_tokens; ++i) out.tokens.push_back({r->tokens[i].text, -1, -1, r->tokens[i].p});
  // Safe to release here because the strings above are copies, including the fixed-size token
  // texts.
  canary_qwen_result_free(r);
  return out;
}

constexpr OneCallOps kCalls{.transcribe_timed = entry<timed>};
constexpr CallSettings kSettings{.set_max_new_tokens = entry<canary_qwen_set_max_new_tokens>};

bool route(RouteCall& c) {
  set_max(c);
  if (c.session.beam_size > 1) canary_qwen_set_beam_size(as_ctx(c.ctx), c.session.beam_size);
  return convert_untimed_tokens(c.result, c.n, timed_call(c, nullptr));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::canary_qwen_parts

ORVIKASR_FAMILY_DESCRIPTOR(canary_qwen) {
  d.backends.push_back({{"canary-qwen"}, nullptr, kThreads | kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"canary-qwen", {"canary_qwen", "canary-qwen"}});
  d.listed = {{8, "canary-qwen"}};
  d.route = route;
  d.builtin = family_table<opens<canary_qwen_context_default_params, canary_qwen_init_from_file>, canary_qwen_free,
                           kCalls, kSettings>;
}
