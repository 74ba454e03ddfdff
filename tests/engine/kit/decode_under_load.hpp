// A decoding benchmark's case beside a loaded machine: its speed quiet and
// beside twice as many busy processes as the process's mask has CPUs
// (busy_processes.hpp), the threads the loaded passes ran on, and the
// counters the decoding benchmarks print for it.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>

#include "core/kernels/busy_pass.h"
#include "core/runtime/compute_threads.h"
#include "engine/kit/busy_processes.hpp"

namespace engine_bench {

class DecodeUnderLoad {
 public:
  // A session asking for `asked` threads (at most the mask's CPUs).
  explicit DecodeUnderLoad(int asked)
      : cpus_(mask_cpus()),
        threads_(std::min(asked, cpus_)),
        busy_count_(2 * cpus_),
        share_(static_cast<double>(threads_) * cpus_ / (busy_count_ + threads_)) {}

  int threads() const { return threads_; }
  // Threads that never wait, beside busy processes that never wait, get
  // this many of the CPUs where the scheduler shares them out per thread;
  // and as a thread count.
  double fair_share() const { return share_; }
  int share_threads() const { return std::clamp(static_cast<int>(std::lround(share_)), 1, threads_); }

  // Each iteration of `state`: quiet() (ms a step, the quiet machine's),
  // then loaded() beside the busy processes; the fastest of each is kept.
  template <class Quiet, class Loaded>
  void run(benchmark::State& state, Quiet&& quiet, Loaded&& loaded) {
    for (auto _ : state) {
      quiet_ = std::min(quiet_, quiet());
      BusyProcesses busy(busy_count_);
      // The rest of the machine's load is read over a window before the
      // thread count follows it.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const uint64_t before = orvikasr::core_busy::counts().passes;
      const double ms = loaded();
      if (ms > 0 && ms < loaded_) {
        loaded_ = ms;
        busy_passes_ = orvikasr::core_busy::counts().passes - before;
        loaded_threads_ = busy_passes_ > 0 ? threads_ : orvikasr::core_threads::counts().last;
      }
    }
  }

  // The counters, per `unit` ("step", "token"): first_pass_ms and
  // later_pass_ms (`first` and the quiet speed, ms a step, over `steps`
  // steps), the quiet and loaded speeds and their ratio, and `limit`, the
  // quiet speed on share_threads() threads, beside it. False (the case
  // skipped) where a run failed.
  bool report(benchmark::State& state, double first, double limit, int steps, const std::string& unit) {
    if (first <= 0 || limit <= 0 || quiet_ <= 0 || quiet_ >= kNone || loaded_ >= kNone) {
      state.SkipWithError("decode failed");
      return false;
    }
    state.counters["first_pass_ms"] = first * steps;
    state.counters["later_pass_ms"] = quiet_ * steps;
    state.counters["quiet_ms_per_" + unit] = quiet_;
    state.counters["loaded_ms_per_" + unit] = loaded_;
    state.counters["loaded_vs_quiet"] = loaded_ / quiet_;
    state.counters["fair_share_cores"] = share_;
    state.counters["limit_ms_per_" + unit] = limit;
    state.counters["limit_vs_quiet"] = limit / quiet_;
    state.counters["loaded_threads"] = loaded_threads_;
    state.counters["busy_passes"] = static_cast<double>(busy_passes_);
    state.counters["busy_processes"] = busy_count_;
    state.counters["threads"] = threads_;
    return true;
  }

 private:
  static constexpr double kNone = 1e30;
  int cpus_, threads_, busy_count_;
  double share_;
  double quiet_ = kNone, loaded_ = kNone;
  int loaded_threads_ = 0;
  uint64_t busy_passes_ = 0;
};

}  // namespace engine_bench
