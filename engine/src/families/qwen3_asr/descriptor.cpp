// Qwen3-ASR as the session sees it: its names, the architectures it opens,
// the route (the session builds the prompt and drives the decoder through
// the family's step functions; the family has no one-call transcription) and
// its operations.
#include <cstdint>

#include "families/family.h"
#include "families/qwen3_asr/qwen3_asr.h"
#include "families/qwen3_asr/qwen3_asr_driver.h"
#include "session.h"

namespace orvikasr::family::descriptors::qwen3_asr_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;

qwen3_asr_context* as_ctx(void* ctx) { return static_cast<qwen3_asr_context*>(ctx); }

void* open_model(const OpenArgs& args) {
  qwen3_asr_context_params p = qwen3_asr_context_default_params();
  if (args.n_threads) p.n_threads = *args.n_threads;
  if (args.verbosity) p.verbosity = *args.verbosity;
  if (args.use_gpu) p.use_gpu = *args.use_gpu;
  if (args.flash_attn) p.flash_attn = *args.flash_attn;
  return qwen3_asr_init_from_file(args.model_path, p);
}

StepOps make_steps() {
  StepOps ops;
  ops.is_raon_speech = [](void* ctx) -> int32_t { return qwen3_asr_is_raon_speech(as_ctx(ctx)); };
  ops.raon_encode = [](void* ctx, const float* pcm, int32_t n, int32_t* n_rows, int32_t* dim) {
    return qwen3_asr_raon_encode(as_ctx(ctx), pcm, n, n_rows, dim);
  };
  ops.compute_mel = [](void* ctx, const float* pcm, int32_t n, int32_t* n_mels, int32_t* n_frames) {
    return qwen3_asr_compute_mel(as_ctx(ctx), pcm, n, n_mels, n_frames);
  };
  ops.run_encoder = [](void* ctx, const float* mel, int32_t n_mels, int32_t n_frames, int32_t* n_rows, int32_t* dim) {
    return qwen3_asr_run_encoder(as_ctx(ctx), mel, n_mels, n_frames, n_rows, dim);
  };
  ops.tokenize = [](void* ctx, const char* text, int32_t* count) {
    return qwen3_asr_tokenize(as_ctx(ctx), text, count);
  };
  ops.tokenize_plain = [](void* ctx, const char* text, int32_t* count) {
    return qwen3_asr_detail::tokenize_plain(as_ctx(ctx), text, count);
  };
  ops.embed_tokens = [](void* ctx, const int32_t* ids, int32_t count) {
    return qwen3_asr_embed_tokens(as_ctx(ctx), ids, count);
  };
  ops.kv_init = [](void* ctx, int32_t n_ctx) { return qwen3_asr_kv_init(as_ctx(ctx), n_ctx) != 0; };
  ops.kv_reset = [](void* ctx) { qwen3_asr_kv_reset(as_ctx(ctx)); };
  ops.run_llm_kv = [](void* ctx, const float* emb, int32_t count, int32_t n_past, int32_t* rows, int32_t* vocab) {
    return qwen3_asr_run_llm_kv(as_ctx(ctx), emb, count, n_past, rows, vocab);
  };
  return ops;
}

const void* capability(Capability which) {
  static const StepOps kSteps = make_steps();
  static const TokenTexts kTexts = [] {
    TokenTexts t;
    t.token_text = [](void* ctx, int32_t id) { return qwen3_asr_token_text(as_ctx(ctx), id); };
    return t;
  }();
  switch (which) {
    case Capability::kSteps:
      return &kSteps;
    case Capability::kTokenTexts:
      return &kTexts;
    default:
      return nullptr;
  }
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = [] {
    FamilyOps ops;
    ops.open = open_model;
    ops.free = [](void* ctx) { qwen3_asr_free(as_ctx(ctx)); };
    ops.capability = capability;
    return ops;
  }();
  return &kOps;
}

bool route(RouteCall& c) { return run_qwen3_asr(c.result, c.session, c.ops, c.ctx, c.pcm, c.n, c.language); }

}  // namespace
}  // namespace orvikasr::family::descriptors::qwen3_asr_parts

ORVIKASR_FAMILY_DESCRIPTOR(qwen3_asr) {
  d.backends.push_back({{"qwen3", "mega-asr", "mega_asr", "megaasr", "raon-speech"},
                        nullptr,
                        kThreads | kVerbosity | kGpu | kFlashAttn});
  d.detections.push_back({"qwen3", {"qwen3-asr", "qwen3_asr", "qwen3asr"}});
  d.listed = {{12, "qwen3"}, {13, "raon-speech"}, {109, "mega-asr"}};
  d.route = route;
  d.builtin = builtin;
}
