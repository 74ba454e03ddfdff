// granite_speech: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/granite_speech/granite_speech.h"
#include "families/granite_speech/granite_speech_driver.h"
#include "session.h"

namespace orvikasr::family::descriptors::granite_speech_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

granite_speech_context* as_ctx(void* ctx) { return static_cast<granite_speech_context*>(ctx); }

void* open_model(const OpenArgs& args) {
  return open_with(args, granite_speech_context_default_params, granite_speech_init_from_file);
}

StepOps make_steps() {
  StepOps ops;
  ops.compute_mel = [](void* ctx, const float* pcm, int32_t n, int32_t* n_mels, int32_t* n_frames) {
    return granite_speech_compute_mel(as_ctx(ctx), pcm, n, n_mels, n_frames);
  };
  ops.run_encoder = [](void* ctx, const float* mel, int32_t n_mels, int32_t n_frames, int32_t* n_rows, int32_t* dim) {
    return granite_speech_run_encoder(as_ctx(ctx), mel, n_mels, n_frames, n_rows, dim);
  };
  ops.run_projector = [](void* ctx, const float* enc, int32_t n_enc, int32_t enc_dim, int32_t* n_rows, int32_t* dim) {
    return granite_speech_run_projector(as_ctx(ctx), enc, n_enc, enc_dim, n_rows, dim);
  };
  ops.audio_token_id = [](void* ctx) { return granite_speech_audio_token_id(as_ctx(ctx)); };
  ops.eos_token_id = [](void* ctx) { return granite_speech_eos_token_id(as_ctx(ctx)); };
  ops.tokenize = [](void* ctx, const char* text, int32_t* count) {
    return granite_speech_tokenize(as_ctx(ctx), text, count);
  };
  ops.tokenize_plain = [](void* ctx, const char* text, int32_t* count) {
    return granite_speech_tokenize_plain(as_ctx(ctx), text, count);
  };
  ops.embed_tokens = [](void* ctx, const int32_t* ids, int32_t count) {
    return granite_speech_embed_tokens(as_ctx(ctx), ids, count);
  };
  ops.kv_init = [](void* ctx, int32_t n_ctx) { return granite_speech_kv_init(as_ctx(ctx), n_ctx); };
  ops.kv_reset = [](void* ctx) { granite_speech_kv_reset(as_ctx(ctx)); };
  ops.run_llm_kv = [](void* ctx, const float* emb, int32_t count, int32_t n_past, int32_t* rows, int32_t* vocab) {
    return granite_speech_run_llm_kv(as_ctx(ctx), emb, count, n_past, rows, vocab);
  };
  return ops;
}

const void* capability(Capability which) {
  static const StepOps kSteps = make_steps();
  static const TokenTexts kTexts = [] {
    TokenTexts t;
    t.token_text = [](void* ctx, int32_t id) { return granite_speech_token_text(as_ctx(ctx), id); };
    t.decode_tokens = [](void* ctx, const int32_t* ids, int32_t count) {
      return granite_speech_decode_tokens(as_ctx(ctx), ids, count);
    };
    return t;
  }();
  return offered(which, {{Capability::kSteps, &kSteps}, {Capability::kTokenTexts, &kTexts}});
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = builtin_ops(
      open_model, [](void* ctx) { granite_speech_free(as_ctx(ctx)); }, capability);
  return &kOps;
}

bool route(RouteCall& c) { return run_granite_speech(c.result, c.session, c.ops, c.ctx, c.pcm, c.n, c.language); }

}  // namespace
}  // namespace orvikasr::family::descriptors::granite_speech_parts

ORVIKASR_FAMILY_DESCRIPTOR(granite_speech) {
  d.backends.push_back(
      {{"granite", "granite-4.1", "granite-4.1-plus"}, nullptr, kThreads | kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"granite", {"granite-speech", "granite_speech", "granitespeech"}});
  d.listed = {{16, "granite"}, {17, "granite-4.1"}, {18, "granite-4.1-plus"}};
  d.route = route;
  d.builtin = builtin;
}
