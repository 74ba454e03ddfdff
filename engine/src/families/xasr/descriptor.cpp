// xasr: how the session opens and drives the family.
#include <cstdint>
#include <cstdio>

#include "core/runtime/env.h"
#include "families/family.h"
#include "families/family_support.h"
#include "families/xasr/xasr.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::xasr_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

xasr_context* as_ctx(void* ctx) { return static_cast<xasr_context*>(ctx); }

// A chunk switch that reads as 0 or less (a non-numeric value included)
// names no chunk of any file: refused as the family refuses an unlisted one.
void* open_model(const OpenArgs& args) {
  xasr_context_params p = xasr_context_default_params();
  if (args.n_threads) p.n_threads = *args.n_threads;
  if (args.verbosity) p.verbosity = *args.verbosity;
  if (args.use_gpu) p.use_gpu = *args.use_gpu;
  if (args.chunk_ms) {
    if (*args.chunk_ms <= 0) {
      std::fprintf(stderr, "xasr: unsupported chunk size %d ms\n", *args.chunk_ms);
      return nullptr;
    }
    p.chunk_ms = *args.chunk_ms;
  }
  if (args.tail_pad_ms) p.tail_pad_ms = *args.tail_pad_ms;
  return xasr_init_from_file(args.model_path, &p);
}

const void* capability(Capability which) {
  static const OneCallOps kOneCall = [] {
    OneCallOps ops;
    ops.transcribe_text = [](void* ctx, const float* pcm, int32_t n, const char*) {
      return xasr_transcribe(as_ctx(ctx), pcm, n);
    };
    return ops;
  }();
  return which == Capability::kOneCall ? &kOneCall : nullptr;
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = builtin_ops(
      open_model, [](void* ctx) { xasr_free(as_ctx(ctx)); }, capability);
  return &kOps;
}

bool route(RouteCall& c) { return convert_plain_text(c.result, c.n, text_call(c, nullptr)); }

// Leading-integer rule: a set but non-numeric value gives 0.
void open_args(const orvikasr_session&, OpenArgs& a) {
  if (const char* v = orvikasr_env::value("ORVIKASR_XASR_CHUNK_MS")) {
    a.chunk_ms = static_cast<int32_t>(orvikasr_env::leading_int(v));
  }
  if (const char* v = orvikasr_env::value("ORVIKASR_XASR_TAIL_PAD_MS")) {
    a.tail_pad_ms = static_cast<int32_t>(orvikasr_env::leading_int(v));
  }
}

}  // namespace
}  // namespace orvikasr::family::descriptors::xasr_parts

ORVIKASR_FAMILY_DESCRIPTOR(xasr) {
  d.backends.push_back({{"xasr"}, nullptr, kThreads | kVerbosity | kGpu, false});
  d.listed = {{5, "xasr"}};
  d.route = route;
  d.open_args = open_args;
  d.builtin = builtin;
}
