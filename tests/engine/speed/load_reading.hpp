// A benchmark that alternates the engine's calls with another process's
// (the ONNX Runtime peer, onnx_peer.hpp) lets the engine see the machine
// as it is once that process is done, the way it sees a machine on which
// nothing else had run; two watches of the engine read the others' load:
//
// - the compute threads' barrier spin (engine/process/thread_wait.cpp):
//   short while the rest of the machine takes cores, long again after two
//   windows that leave a core for every thread (a second each while the
//   process does not compute). Right after the peer's calls it is the
//   short one, and an 8-thread encoder call on the short spin took 540 to
//   730 ms where the same call took 500 on the long one. So the benchmark
//   waits until the watcher has seen the peer go (at most a few seconds:
//   on a machine that stays busy the spin stays short, as it would for a
//   user; the short cases' tiny shapes, which measure nothing, do not
//   wait);
// - the thread rule (core_threads), which measures the others' load over
//   the time since its last reading: a reading is taken once the peer is
//   done, so that the engine's next compute (a tenth of a second on or
//   later) measures the load from there and not the peer's calls.
#pragma once

#include <chrono>
#include <thread>

#include "core/runtime/compute_threads.h"
#include "engine/kit/bench_kit.hpp"
#include "process/spin_governor.h"

extern "C" {
extern unsigned long long gomp_spin_count_var __attribute__((weak));
}

namespace engine_bench {

// How long take_load_readings waits for the long spin, at most: the two
// windows of a second the watcher needs, and one more for the window the
// peer's calls ended in.
inline constexpr std::chrono::milliseconds kSpinWait{3500};

inline void take_load_readings() {
  const auto until = std::chrono::steady_clock::now() + kSpinWait;
  while (!small_mode() && &gomp_spin_count_var != nullptr &&
         __atomic_load_n(&gomp_spin_count_var, __ATOMIC_RELAXED) != orvikasr_spin::kLongSpin &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A compute of more than one thread reads the load when its last reading
  // is a tenth of a second old; the count it would get is not used.
  orvikasr::core_threads::for_compute(2, orvikasr::core_threads::kEncodeFloor);
}

}  // namespace engine_bench
