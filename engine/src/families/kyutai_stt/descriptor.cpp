// kyutai_stt: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/kyutai_stt/kyutai_stt.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::kyutai_stt_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

kyutai_stt_context* as_ctx(void* ctx) { return static_cast<kyutai_stt_context*>(ctx); }

void* open_model(const OpenArgs& args) {
  return open_with(args, kyutai_stt_context_default_params, kyutai_stt_init_from_file);
}

std::optional<ScoredOutput> scored(void* ctx, const float* pcm, int32_t n, const char*) {
  return take_scored(kyutai_stt_transcribe_with_probs(as_ctx(ctx), pcm, n), &kyutai_stt_result::probs,
                     kyutai_stt_result_free, true);
}

const void* capability(Capability which) {
  static const CallSettings kSettings = [] {
    CallSettings s;
    s.set_input_sample_rate = [](void* ctx, int32_t rate) { kyutai_stt_set_input_sample_rate(as_ctx(ctx), rate); };
    s.set_beam_size = [](void* ctx, int32_t n, float) { kyutai_stt_set_beam_size(as_ctx(ctx), n); };
    return s;
  }();
  static const OneCallOps kCalls = [] {
    OneCallOps o;
    o.transcribe_scored = scored;
    return o;
  }();
  static const TokenTexts kTexts = [] {
    TokenTexts t;
    t.token_text = [](void* ctx, int32_t id) { return kyutai_stt_token_text(as_ctx(ctx), id); };
    return t;
  }();
  return offered(
      which,
      {{Capability::kCallSettings, &kSettings}, {Capability::kOneCall, &kCalls}, {Capability::kTokenTexts, &kTexts}});
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = builtin_ops(
      open_model, [](void* ctx) { kyutai_stt_free(as_ctx(ctx)); }, capability);
  return &kOps;
}

bool route(RouteCall& c) {
  set_beam(c);
  const CallSettings* settings = find<CallSettings>(c.ops);
  if (settings != nullptr && settings->set_input_sample_rate != nullptr) {
    settings->set_input_sample_rate(c.ctx, c.session.sample_rate);
  }
  return convert_scored_tokens(c.result, c.n, scored_call(c), c.ops, c.ctx, PieceRule::kMark, false);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::kyutai_stt_parts

ORVIKASR_FAMILY_DESCRIPTOR(kyutai_stt) {
  d.backends.push_back({{"kyutai-stt", "kyutai", "moshi-stt", "kyutai-stt-2.6b"}, nullptr, kThreads, false});
  d.detections.push_back({"kyutai-stt", {"kyutai-stt", "kyutai_stt", "kyutaistt"}});
  d.listed = {{52, "kyutai-stt"}};
  d.route = route;
  d.builtin = kyutai_stt_parts::builtin;
}
