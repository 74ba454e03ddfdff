// whisper: how the session opens and drives the family. The context is the
// recogniser's whisper_context with its default state.
#include "families/family.h"
#include "families/family_support.h"
#include "families/whisper/whisper.h"
#include "output_convert.h"
#include "session.h"

namespace {

using namespace orvikasr::family;
using namespace orvikasr::family::support;

whisper_context* as_ctx(void* ctx) { return static_cast<whisper_context*>(ctx); }

void* open_model(const OpenArgs& args) {
  whisper_context_params params = whisper_context_default_params();
  if (args.use_gpu.has_value()) params.use_gpu = *args.use_gpu;
  if (args.flash_attn.has_value()) params.flash_attn = *args.flash_attn;
  return whisper_init_from_file_with_params(args.model_path, params);
}

const void* capability(Capability which) {
  static const LanguageOps kLanguages = [] {
    LanguageOps ops;
    ops.lang_id = [](const char* language) -> int32_t { return whisper_lang_id(language); };
    return ops;
  }();
  static const TokenTexts kTexts = [] {
    TokenTexts ops;
    ops.token_text = [](void* ctx, int32_t id) { return whisper_token_to_str(as_ctx(ctx), id); };
    return ops;
  }();
  static const WhisperRunOps kRuns = [] {
    WhisperRunOps ops;
    ops.token_eot = [](void* ctx) -> int32_t { return whisper_token_eot(as_ctx(ctx)); };
    return ops;
  }();
  switch (which) {
    case Capability::kLanguages: return &kLanguages;
    case Capability::kTokenTexts: return &kTexts;
    case Capability::kWhisperRuns: return &kRuns;
    default: return nullptr;
  }
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = [] {
    FamilyOps ops;
    ops.open = open_model;
    ops.free = [](void* ctx) { whisper_free(as_ctx(ctx)); };
    ops.capability = capability;
    return ops;
  }();
  return &kOps;
}

bool route(RouteCall& c) {
  const WhisperRunOps* runs = find<WhisperRunOps>(c.ops);
  if (runs == nullptr || runs->full == nullptr) return false;
  WhisperRun run;
  run.n_threads = c.session.n_threads;
  run.language = c.language;
  run.translate = false;
  run.temperature_inc = c.session.temperature_increment;
  run.entropy_thold = c.session.entropy_threshold;
  run.logprob_thold = c.session.logprob_threshold;
  run.no_speech_thold = c.session.no_speech_threshold;
  run.token_timestamps = true;
  if (runs->full(c.ctx, run, c.pcm, c.n) != 0) return false;
  return convert_whisper(c.result, c.ops, c.ctx);
}

}  // namespace

ORVIKASR_FAMILY_DESCRIPTOR(whisper) {
  d.backends.push_back({{"whisper"}, nullptr, kGpu | kFlashAttn, false});
  d.detections.push_back({"whisper", {"whisper"}});
  d.listed = {{0, "whisper"}};
  d.route = route;
  d.legacy_format = true;
  d.language_table = true;
  d.builtin = builtin;
}
