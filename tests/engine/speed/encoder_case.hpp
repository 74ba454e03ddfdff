// One case of a Google Benchmark encoder benchmark, timed as all of them
// time it: the cold first call after the open (first_ms), then the
// machine's ceilings (before the rounds: a measurement's threads would
// otherwise share the cores with the calls), then onnx_paired's rounds
// beside the peer's graph (onnx_peer.hpp), whose fastest engine call is the
// case's time and engine_ms, and one more call after a second's pause; the
// pages faulted in and the context switches of each call (call_counts.hpp).
#pragma once

#include <benchmark/benchmark.h>

#include <optional>

#include "call_counts.hpp"
#include "ceilings.hpp"
#include "engine/kit/bench_kit.hpp"
#include "load_reading.hpp"
#include "onnx_peer.hpp"

namespace engine_bench {

struct EncoderCase {
  bool ran = false;  // every call ran (else the case failed)
  Paired paired;
  std::optional<Ceilings> ceilings;
};

// `call` is true when it ran; `peer` null (or its runtime missing) runs the
// engine's rounds alone, `with_ceilings` false measures none (a model of
// other shapes than the limits').
template <class Call>
EncoderCase encoder_case(benchmark::State& state, const char* peer, int threads, bool with_ceilings, Call call) {
  EncoderCase out;
  CallCounter counts;
  const auto counted = [&] {
    counts.begin();
    const bool ok = call();
    counts.end();
    return ok;
  };
  const Clock::time_point t0 = now();
  if (!counted()) {
    state.SkipWithError("the engine's call failed");
    return out;
  }
  const double first_ms = ms_since(t0);
  if (with_ceilings) out.ceilings = measure_ceilings(threads);
  out.paired = paired_case(state, peer, threads, counted, take_load_readings);
  if (out.paired.engine_ms <= 0) return out;
  if (!counts.after_pause(call)) {
    state.SkipWithError("the engine's call failed");
    return out;
  }
  state.counters["first_ms"] = first_ms;
  counts.report(state);
  out.ran = true;
  return out;
}

}  // namespace engine_bench
