// xasr: how the session opens and drives the family.
#include <cstdint>

#include "core/runtime/env.h"
#include "families/family.h"
#include "families/family_support.h"
#include "families/xasr/xasr.h"

namespace orvikasr::family::descriptors::xasr_parts {
namespace {

using namespace orvikasr::family::support;

// A chunk switch that reads as 0 or less (a non-numeric value included)
// reaches the family as it reads, which then takes its default chunk.
void* open_model(const OpenArgs& args) {
  xasr_context_params p = opened_params(args, xasr_context_default_params);
  if (args.chunk_ms) p.chunk_ms = *args.chunk_ms;
  if (args.tail_pad_ms) p.tail_pad_ms = *args.tail_pad_ms;
  return xasr_init_from_file(args.model_path, &p);
}

constexpr OneCallOps kCalls{.transcribe_text = entry<xasr_transcribe>};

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
  d.route = text_route<>;
  d.open_args = open_args;
  d.builtin = family_table<open_model, xasr_free, kCalls>;
}
