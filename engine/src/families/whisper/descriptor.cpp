// whisper: how the session opens and drives the family. The context is the
// recogniser's whisper_context with its default state.
#include <atomic>

#include "families/family.h"
#include "families/family_support.h"
#include "families/whisper/whisper.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::whisper_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

// Adapts the recogniser's C functions to the tables through which a session drives a family. The
// descriptor at the end registers builtin and route; builtin offers the open, free and capability
// functions, and capability hands out the tables for languages, token texts and segment runs. For
// a transcription, route fills the options from the session, runs the full pass through the
// segment-run table, then has the results converted from the same context. The progress value is
// shared by the whole process, so concurrent runs overwrite each other's.
whisper_context* as_ctx(void* ctx) { return static_cast<whisper_context*>(ctx); }

// The progress of the running transcription in percent; -1 when none runs.
std::atomic<int32_t> g_progress{-1};

// Starts from the library's greedy defaults and overrides only what the session controls. Returns
// whisper_full's code, where route takes any value but 0 as failure.
int32_t run_full(void* ctx, const SegmentRunOptions& run, const float* pcm, int32_t n) {
  whisper_full_params p = whisper_full_default_params(ORVIKASR_DECODE_GREEDY);
  p.n_threads = run.n_threads;
  p.keep_special_tokens = false;
  p.spare_flag_a = false;
  p.print_segments = false;
  p.print_segment_times = false;
  // A null or empty language leaves the default in place.
  if (run.language != nullptr && run.language[0] != '\0') p.language = run.language;
  p.translate = run.translate;
  p.temperature_step = run.temperature_inc;
  p.entropy_threshold = run.entropy_thold;
  p.logprob_threshold = run.logprob_thold;
  p.no_speech_threshold = run.no_speech_thold;
  p.token_timestamps = run.token_timestamps;
  // A lambda without captures converts to the plain function pointer the C struct needs, which is
  // why the progress goes to a global.
  p.progress_callback = [](whisper_context*, whisper_state*, int progress, void*) { g_progress = progress; };
  // Set before the call so that a reader sees a running job before the first callback; it returns
  // to -1 whether the run succeeds or fails.
  g_progress = 0;
  const int rc = whisper_full(as_ctx(ctx), p, pcm, n);
  g_progress = -1;
  return rc;
}

// Reads the results kept in the context, so it must run after a full pass and before the next one
// or the free replaces them.
std::vector<RunSegment> read_segments(void* ctx) {
  whisper_context* c = as_ctx(ctx);
  std::vector<RunSegment> out;
  const int n = whisper_full_n_segments(c);
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    RunSegment seg;
    seg.text = whisper_full_get_segment_text(c, i);
    seg.t0 = whisper_full_get_segment_t0(c, i);
    seg.t1 = whisper_full_get_segment_t1(c, i);
    const int nt = whisper_full_n_tokens(c, i);
    for (int j = 0; j < nt; ++j) {
      const whisper_token_data d = whisper_full_get_token_data(c, i, j);
      RunToken t;
      t.id = d.id;
      t.p = d.p;
      t.t0 = d.t0;
      t.t1 = d.t1;
      t.text = whisper_full_get_token_text(c, i, j);
      seg.tokens.push_back(t);
    }
    out.push_back(std::move(seg));
  }
  return out;
}

void* open_model(const OpenArgs& args) {
  whisper_context_params params = whisper_context_default_params();
  // An option the caller left unset keeps the library's default.
  if (args.use_gpu.has_value()) params.use_gpu = *args.use_gpu;
  if (args.flash_attn.has_value()) params.flash_attn = *args.flash_attn;
  return whisper_init_from_file_with_params(args.model_path, params);
}

// The tables are static locals, built once on first use, so the returned pointers stay valid after
// the call. The caller must read the result as the table type that belongs to the requested
// capability.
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
  static const SegmentRunOps kRuns = [] {
    SegmentRunOps ops;
    ops.full = run_full;
    ops.segments = read_segments;
    ops.token_eot = [](void* ctx) -> int32_t { return whisper_token_eot(as_ctx(ctx)); };
    return ops;
  }();
  return offered(
      which,
      {{Capability::kLanguages, &kLanguages}, {Capability::kTokenTexts, &kTexts}, {Capability::kSegmentRuns, &kRuns}});
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = builtin_ops(
      open_model, [](void* ctx) { whisper_free(as_ctx(ctx)); }, capability);
  return &kOps;
}

// Uses the table in c.ops rather than calling run_full directly, and returns false when that table
// or its full function is absent.
bool route(RouteCall& c) {
  const SegmentRunOps* runs = find<SegmentRunOps>(c.ops);
  if (runs == nullptr || runs->full == nullptr) return false;
  SegmentRunOptions run;
  run.n_threads = c.session.n_threads;
  run.language = c.language;
  run.translate = false;
  run.temperature_inc = c.session.temperature_increment;
  run.entropy_thold = c.session.entropy_threshold;
  run.logprob_thold = c.session.logprob_threshold;
  run.no_speech_thold = c.session.no_speech_threshold;
  // read_segments copies the start and end of each token, which stay at -1 until they are set.
  run.token_timestamps = true;
  if (runs->full(c.ctx, run, c.pcm, c.n) != 0) return false;
  // Comes after the run because the segments are read back from c.ctx.
  return convert_run_segments(c.result, c.ops, c.ctx);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::whisper_parts

ORVIKASR_FAMILY_DESCRIPTOR(whisper) {
  // The two flags match the options that open_model passes on.
  d.backends.push_back({{"whisper"}, nullptr, kGpu | kFlashAttn, false});
  d.detections.push_back({"whisper", {"whisper"}});
  d.listed = {{0, "whisper"}};
  d.route = route;
  d.legacy_format = true;
  d.language_table = true;
  d.builtin = builtin;
}
