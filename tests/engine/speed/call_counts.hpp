// What the kernel counts for the process across one call: pages faulted in
// (a first touch of a buffer or of a mapped weight shows here, as no timer
// on a shared machine can show it) and the compute threads' context switches
// (a voluntary one is a thread that slept at a barrier; an involuntary one, a
// thread that another runnable thread, of its own team or not, took the core
// from). The benchmarks print those of the first call beside the most of
// any later call: a first call that faults in pages the later ones do not still pays
// for memory the open left untouched, and switches that differ as much as
// the times do say the machine, not the call, made the difference. One more
// call after the compute threads have slept for a second tells the two
// apart in time as well: a call that pays for what the open left undone is
// slow only the first time, one that pays for waking the machine is slow
// after every pause.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

namespace engine_bench {

struct CallCounts {
  long faults = 0, voluntary = 0, involuntary = 0;
};

inline CallCounts process_counts() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return {r.ru_minflt + r.ru_majflt, r.ru_nvcsw, r.ru_nivcsw};
}

// What the process counted since `at`.
inline CallCounts counts_since(const CallCounts& at) {
  const CallCounts now = process_counts();
  return {now.faults - at.faults, now.voluntary - at.voluntary, now.involuntary - at.involuntary};
}

// Counts one call at a time: `begin` before it, `end` after it; the first
// call's counts are kept apart, the later ones' as their largest.
class CallCounter {
 public:
  void begin() { at_ = process_counts(); }
  void end() {
    const CallCounts d = counts_since(at_);
    if (calls_++ == 0) {
      first_ = d;
    } else {
      later_.faults = std::max(later_.faults, d.faults);
      later_.voluntary = std::max(later_.voluntary, d.voluntary);
      later_.involuntary = std::max(later_.involuntary, d.involuntary);
    }
  }
  // After the timed calls: one more `call` (true when it succeeded) after a
  // second's pause, counted and timed apart.
  template <class Call>
  bool after_pause(Call&& call) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const CallCounts at = process_counts();
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = call();
    paused_ms_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    paused_ = counts_since(at);
    return ok;
  }
  // first_faults, later_faults (the most of any later call), and the same
  // for the voluntary and the involuntary switches; paused_ms and the
  // paused call's involuntary switches where there was one.
  void report(benchmark::State& state) const {
    state.counters["first_faults"] = static_cast<double>(first_.faults);
    state.counters["later_faults"] = static_cast<double>(later_.faults);
    state.counters["first_vcsw"] = static_cast<double>(first_.voluntary);
    state.counters["later_vcsw"] = static_cast<double>(later_.voluntary);
    state.counters["first_ivcsw"] = static_cast<double>(first_.involuntary);
    state.counters["later_ivcsw"] = static_cast<double>(later_.involuntary);
    if (paused_ms_ > 0) {
      state.counters["paused_ms"] = paused_ms_;
      state.counters["paused_ivcsw"] = static_cast<double>(paused_.involuntary);
    }
  }

 private:
  CallCounts at_, first_, later_, paused_;
  int calls_ = 0;
  double paused_ms_ = 0;
};

}  // namespace engine_bench
