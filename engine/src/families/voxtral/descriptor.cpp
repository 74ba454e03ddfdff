// voxtral: how the session opens and drives the family.
#include <memory>
#include <utility>

#include "families/family.h"
#include "families/family_support.h"
#include "families/voxtral/voxtral.h"
#include "families/voxtral/voxtral_driver.h"
#include "session.h"
#include "session_result.h"

namespace orvikasr::family::descriptors::voxtral_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

voxtral_context* as_ctx(void* ctx) { return static_cast<voxtral_context*>(ctx); }

void* open_model(const OpenArgs& args) {
  return open_with(args, voxtral_context_default_params, voxtral_init_from_file);
}

StepOps make_steps() {
  StepOps ops;
  ops.compute_mel = [](void* ctx, const float* pcm, int32_t n, int32_t* n_mels, int32_t* n_frames) {
    return voxtral_compute_mel(as_ctx(ctx), pcm, n, n_mels, n_frames);
  };
  ops.run_encoder = [](void* ctx, const float* mel, int32_t n_mels, int32_t n_frames, int32_t* n_rows, int32_t* dim) {
    return voxtral_run_encoder(as_ctx(ctx), mel, n_mels, n_frames, n_rows, dim);
  };
  ops.tokenize = [](void* ctx, const char* text, int32_t* count) { return voxtral_tokenize(as_ctx(ctx), text, count); };
  ops.tokenize_plain = [](void* ctx, const char* text, int32_t* count) {
    return voxtral_tokenize_plain(as_ctx(ctx), text, count);
  };
  ops.embed_tokens = [](void* ctx, const int32_t* ids, int32_t count) {
    return voxtral_embed_tokens(as_ctx(ctx), ids, count);
  };
  ops.kv_init = [](void* ctx, int32_t n_ctx) { return voxtral_kv_init(as_ctx(ctx), n_ctx) != 0; };
  ops.kv_reset = [](void* ctx) { voxtral_kv_reset(as_ctx(ctx)); };
  ops.run_llm_kv = [](void* ctx, const float* emb, int32_t count, int32_t n_past, int32_t* rows, int32_t* vocab) {
    return voxtral_run_llm_kv(as_ctx(ctx), emb, count, n_past, rows, vocab);
  };
  return ops;
}

const void* capability(Capability which) {
  static const StepOps kSteps = make_steps();
  static const TokenTexts kTexts = [] {
    TokenTexts t;
    t.token_bytes = [](void* ctx, int32_t id, int32_t* length) { return voxtral_token_text(as_ctx(ctx), id, length); };
    return t;
  }();
  return offered(which, {{Capability::kSteps, &kSteps}, {Capability::kTokenTexts, &kTexts}});
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = builtin_ops(
      open_model, [](void* ctx) { voxtral_free(as_ctx(ctx)); }, capability);
  return &kOps;
}

bool route(RouteCall& c) {
  const StepOps* steps = find<StepOps>(c.ops);
  const TokenTexts* texts = find<TokenTexts>(c.ops);
  if (steps == nullptr) return false;
  llm_step_ops table;
  table.compute_mel = steps->compute_mel;
  table.run_encoder = steps->run_encoder;
  table.tokenize = steps->tokenize;
  table.tokenize_plain = steps->tokenize_plain;
  table.embed_tokens = steps->embed_tokens;
  table.kv_init = steps->kv_init;
  table.kv_reset = steps->kv_reset;
  table.run_llm_kv = steps->run_llm_kv;
  table.token_text = texts != nullptr ? texts->token_bytes : nullptr;
  table.audio_token_id = 24;
  table.eos_id = 2;
  std::unique_ptr<orvikasr_session_result> out(
      voxtral_transcribe_via_ops(c.ctx, table, c.pcm, c.n, c.language != nullptr ? c.language : "en", c.session.ask));
  if (!out) return false;
  c.result = std::move(*out);
  return true;
}

}  // namespace
}  // namespace orvikasr::family::descriptors::voxtral_parts

ORVIKASR_FAMILY_DESCRIPTOR(voxtral) {
  d.backends.push_back({{"voxtral"}, nullptr, kThreads | kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"voxtral", {"voxtral"}});
  d.listed = {{22, "voxtral"}};
  d.route = route;
  d.builtin = builtin;
}
