// tada: how the session opens and drives the family.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/runtime/env.h"
#include "families/family.h"
#include "families/family_support.h"
#include "families/loader_ops.h"
#include "families/tada/tada.h"
#include "session.h"

namespace orvikasr::family::descriptors::tada_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

// Copies sampling switches from the environment into optional fields. A switch that is not set
// leaves its field empty, and open() then keeps the loader's default.
void open_args(const orvikasr_session&, OpenArgs& a) {
  if (const char* v = nonempty_switch("ORVIKASR_TADA_NUM_CANDIDATES")) {
    const int64_t n = orvikasr_env::leading_int(v);
    // Zero and negative counts are ignored; 3000000000 is capped at INT32_MAX rather than wrapping
    // in the cast.
    if (n > 0) a.sampling.num_candidates = static_cast<int32_t>(n > INT32_MAX ? INT32_MAX : n);
  }
  if (const char* v = nonempty_switch("ORVIKASR_TADA_DO_SAMPLE")) {
    // Only the first character counts: "0", "false" and "No" turn sampling off. An empty text
    // would do so too, since strchr also finds the terminator.
    a.sampling.do_sample = std::strchr("0fFnN", v[0]) == nullptr;
  }
  if (const char* v = nonempty_switch("ORVIKASR_TADA_TEMPERATURE")) a.sampling.temperature = std::strtof(v, nullptr);
  if (const char* v = nonempty_switch("ORVIKASR_TADA_TOP_P")) a.sampling.top_p = std::strtof(v, nullptr);
  if (const char* v = nonempty_switch("ORVIKASR_TADA_REPETITION_PENALTY")) {
    a.sampling.repetition_penalty = std::strtof(v, nullptr);
  }
  if (const char* v = nonempty_switch("ORVIKASR_TADA_TOP_K")) {
    a.sampling.top_k = static_cast<int32_t>(orvikasr_env::leading_int(v));
  }
}

// Three layers, the later winning: loader defaults, general open arguments, then the sampling
// fields.
void* open(const OpenArgs& a) {
  tada_context_params p = tada_context_default_params();
  apply_open_args(a, p);
  const OpenArgs::Sampling& s = a.sampling;
  if (s.num_candidates) p.num_candidates = *s.num_candidates;
  // Tests whether a value was given, not what it is, so an explicit false still overrides the
  // default.
  if (s.do_sample) p.do_sample = *s.do_sample;
  if (s.temperature) p.temperature = *s.temperature;
  if (s.top_p) p.top_p = *s.top_p;
  if (s.repetition_penalty) p.repetition_penalty = *s.repetition_penalty;
  if (s.top_k) p.top_k = *s.top_k;
  return tada_init_from_file(a.model_path, &p);
}

void open_failed(const char* model_path) {
  std::fprintf(stderr, "orvikasr: failed to init tada from '%s'\n", model_path);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::tada_parts

ORVIKASR_FAMILY_DESCRIPTOR(tada) {
  d.backends.push_back({{"tada", "tada-tts", "tada-1b", "tada-tts-1b", "tada-3b", "tada-3b-ml"},
                        "tada",
                        kThreads | kVerbosityAtLeastOne | kGpu,
                        false});
  // "tada-3b" is absent here: it is accepted as a backend name but is not among the detected ones.
  d.detections.push_back({"tada", {"tada", "tada-tts", "tada-1b", "tada-tts-1b", "tada-3b-ml"}});
  d.listed = {{70, "tada"}, {71, "tada-1b"}, {72, "tada-tts-1b"}, {73, "tada-3b-ml"}};
  d.codec = CodecTaker{true, SideFile::kCodec, true};
  d.open_args = open_args;
  d.open_failed = open_failed;
  // The codec is a side file with its own setter, so these ops carry tada_set_codec_path beside
  // open and free.
  d.builtin = loader_ops<tada_parts::open, tada_free, SideFile::kCodec, tada_set_codec_path>;
}
