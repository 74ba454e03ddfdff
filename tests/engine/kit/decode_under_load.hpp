// A decoding benchmark's case beside a loaded machine: its speed quiet and
// beside twice as many busy processes as the process's mask has CPUs
// (busy_processes.hpp), in rounds of a quiet call and a loaded one right
// after it, the threads the loaded passes ran on, and the counters the
// decoding benchmarks print for it: the loaded speed's ratio to the quiet
// one of its round beside its goal (kLoadedGoal, on any thread count), the
// median over the rounds with the lowest and the highest, since the rest of
// a shared machine's load moves a single round's figure more than a change
// of the engine's own does.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/kernels/busy_pass.h"
#include "core/runtime/compute_threads.h"
#include "engine/kit/busy_processes.hpp"

namespace engine_bench {

// The most a decoding beside twice as many busy processes as the mask has
// CPUs may take over its quiet time, on two threads as on eight.
inline constexpr double kLoadedGoal = 3.0;
// The rounds of a case (its benchmark's iterations).
inline constexpr int kLoadedRounds = 5;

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

  // The first pass of a session just opened, `pass()` (ms a step), then
  // four more passes right after it on the same quiet machine: a first
  // pass is as fast as the rest when it is within their spread, which one
  // fastest pass beside it would not show.
  template <class Pass>
  void first_and_later(Pass&& pass) {
    first_ = pass();
    later_.clear();
    for (int i = 0; i < kLaterPasses; ++i) later_.push_back(pass());
  }

  // Each iteration of `state` a round: quiet() (ms a step, the quiet
  // machine's), then loaded() beside the busy processes.
  template <class Quiet, class Loaded>
  void run(benchmark::State& state, Quiet&& quiet, Loaded&& loaded) {
    for (auto _ : state) {
      const double calm = quiet();
      quiet_ = std::min(quiet_, calm);
      BusyProcesses busy(busy_count_);
      // The rest of the machine's load is read over a window before the
      // thread count follows it.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const orvikasr::core_busy::Counts was = orvikasr::core_busy::counts();
      const uint64_t before = was.passes;
      const double ms = loaded();
      const orvikasr::core_busy::Counts now = orvikasr::core_busy::counts();
      pool_.passes += now.passes - was.passes;
      pool_.joined += now.joined - was.joined;
      pool_.joined_on_caller_cpu += now.joined_on_caller_cpu - was.joined_on_caller_cpu;
      pool_.join_wait_ns += now.join_wait_ns - was.join_wait_ns;
      pool_.woken += now.woken - was.woken;
      pool_.moved += now.moved - was.moved;
      pool_.yielded += now.yielded - was.yielded;
      pool_.runs += now.runs - was.runs;
      pool_.private_runs += now.private_runs - was.private_runs;
      pool_.runs_redone += now.runs_redone - was.runs_redone;
      pool_.redone_written += now.redone_written - was.redone_written;
      pool_.wait_on_run_ns += now.wait_on_run_ns - was.wait_on_run_ns;
      pool_.wait_on_chunks_ns += now.wait_on_chunks_ns - was.wait_on_chunks_ns;
      pool_.wait_on_run_cpu_ns += now.wait_on_run_cpu_ns - was.wait_on_run_cpu_ns;
      pool_.wait_on_chunks_cpu_ns += now.wait_on_chunks_cpu_ns - was.wait_on_chunks_cpu_ns;
      pool_.long_waits_on_run += now.long_waits_on_run - was.long_waits_on_run;
      pool_.long_waits_on_chunks += now.long_waits_on_chunks - was.long_waits_on_chunks;
      pool_.shared_ns += now.shared_ns - was.shared_ns;
      pool_.run_ns += now.run_ns - was.run_ns;
      pool_.private_run_ns += now.private_run_ns - was.private_run_ns;
      if (calm > 0 && ms > 0) ratios_.push_back(ms / calm);
      if (ms > 0 && ms < loaded_) {
        loaded_ = ms;
        busy_passes_ = orvikasr::core_busy::counts().passes - before;
        loaded_threads_ = busy_passes_ > 0 ? threads_ : orvikasr::core_threads::counts().last;
      }
    }
  }

  // The counters, per `unit` ("step", "token"): first_pass_ms, and
  // later_pass_ms with later_fastest_ms and later_slowest_ms (the first
  // pass and the median, fastest and slowest of the later ones, ms over
  // `steps` steps) and first_vs_later; the fastest quiet and loaded speeds;
  // loaded_vs_quiet, the median of the rounds' ratios, with
  // loaded_vs_quiet_lowest and loaded_vs_quiet_highest, beside kLoadedGoal
  // (loaded_vs_quiet_goal), each round's (loaded_vs_quiet_round_1 on) and
  // how many are over the goal (rounds_over_goal); and `limit`, the quiet
  // speed on share_threads() threads, beside the quiet speed; and where the loaded
  // passes went through the busy pass, where its threads ran over all the
  // rounds: pool_joined_share, the share of the passes a pool thread took
  // part in, pool_joined_on_caller_cpu, the share of those where the first
  // to come ran on the CPU the caller began the pass on, pool_join_ms, how
  // long after the pass began it came, pool_woken_per_pass, how often a
  // pass found it asleep, and pool_moved_per_pass and pool_yielded_per_pass,
  // how often a thread with nothing to take found one that computes on its
  // CPU and moved off it or gave it up; how long a pass's threads found
  // nothing to take while a run was computed (pool_wait_on_run_ms_per_pass)
  // and while a node's last chunks were out (pool_wait_on_chunks_ms_per_pass),
  // summed over its threads, the CPU time the waiting threads had in them
  // (pool_wait_on_run_cpu_ms_per_pass, ..._chunks_cpu_ms_per_pass: the rest
  // of a wait they were put aside), and how many of those waits took a
  // millisecond or more (pool_long_waits_on_run_per_pass,
  // ..._chunks_per_pass); how many runs a pass set up (pool_runs_per_pass)
  // and computed in a thread's own memory (pool_private_runs_per_pass), how
  // often one was computed again in the place of a thread held back
  // (pool_runs_redone_per_pass) and that second computing was written
  // (pool_redone_written_per_pass); and where a pass's time went: in nodes
  // that went in chunks (pool_shared_ms_per_pass) and in runs
  // (pool_run_ms_per_pass), those computed in a thread's own memory among
  // them (pool_private_run_ms_per_pass), from a node's set-up to its end.
  // False (the case skipped) where a run failed.
  bool report(benchmark::State& state, double limit, int steps, const std::string& unit) {
    std::vector<double> later = later_;
    std::sort(later.begin(), later.end());
    std::vector<double> ratios = ratios_;
    std::sort(ratios.begin(), ratios.end());
    if (first_ <= 0 || later.empty() || later.front() <= 0 || limit <= 0 || quiet_ <= 0 || quiet_ >= kNone ||
        loaded_ >= kNone || ratios.empty()) {
      state.SkipWithError("decode failed");
      return false;
    }
    state.counters["first_pass_ms"] = first_ * steps;
    state.counters["later_pass_ms"] = median_of(later) * steps;
    state.counters["later_fastest_ms"] = later.front() * steps;
    state.counters["later_slowest_ms"] = later.back() * steps;
    state.counters["first_vs_later"] = first_ / median_of(later);
    state.counters["quiet_ms_per_" + unit] = quiet_;
    state.counters["loaded_ms_per_" + unit] = loaded_;
    state.counters["loaded_vs_quiet"] = median_of(ratios);
    state.counters["loaded_vs_quiet_lowest"] = ratios.front();
    state.counters["loaded_vs_quiet_highest"] = ratios.back();
    state.counters["rounds"] = static_cast<double>(ratios.size());
    state.counters["rounds_over_goal"] =
        static_cast<double>(std::count_if(ratios.begin(), ratios.end(), [](double r) { return r > kLoadedGoal; }));
    for (size_t i = 0; i < ratios_.size(); ++i) {
      state.counters["loaded_vs_quiet_round_" + std::to_string(i + 1)] = ratios_[i];
    }
    state.counters["loaded_vs_quiet_goal"] = kLoadedGoal;
    state.counters["fair_share_cores"] = share_;
    state.counters["limit_ms_per_" + unit] = limit;
    state.counters["limit_vs_quiet"] = limit / quiet_;
    state.counters["loaded_threads"] = loaded_threads_;
    state.counters["busy_passes"] = static_cast<double>(busy_passes_);
    state.counters["busy_processes"] = busy_count_;
    state.counters["threads"] = threads_;
    if (pool_.passes > 0) {
      const auto per = [](uint64_t n, uint64_t of) {
        return of > 0 ? static_cast<double>(n) / static_cast<double>(of) : 0.0;
      };
      state.counters["pool_joined_share"] = per(pool_.joined, pool_.passes);
      state.counters["pool_joined_on_caller_cpu"] = per(pool_.joined_on_caller_cpu, pool_.joined);
      state.counters["pool_join_ms"] = per(pool_.join_wait_ns, pool_.joined) * 1e-6;
      state.counters["pool_woken_per_pass"] = per(pool_.woken, pool_.passes);
      state.counters["pool_moved_per_pass"] = per(pool_.moved, pool_.passes);
      state.counters["pool_yielded_per_pass"] = per(pool_.yielded, pool_.passes);
      state.counters["pool_wait_on_run_ms_per_pass"] = per(pool_.wait_on_run_ns, pool_.passes) * 1e-6;
      state.counters["pool_wait_on_chunks_ms_per_pass"] = per(pool_.wait_on_chunks_ns, pool_.passes) * 1e-6;
      state.counters["pool_wait_on_run_cpu_ms_per_pass"] = per(pool_.wait_on_run_cpu_ns, pool_.passes) * 1e-6;
      state.counters["pool_wait_on_chunks_cpu_ms_per_pass"] = per(pool_.wait_on_chunks_cpu_ns, pool_.passes) * 1e-6;
      state.counters["pool_long_waits_on_run_per_pass"] = per(pool_.long_waits_on_run, pool_.passes);
      state.counters["pool_long_waits_on_chunks_per_pass"] = per(pool_.long_waits_on_chunks, pool_.passes);
      state.counters["pool_runs_per_pass"] = per(pool_.runs, pool_.passes);
      state.counters["pool_private_runs_per_pass"] = per(pool_.private_runs, pool_.passes);
      state.counters["pool_runs_redone_per_pass"] = per(pool_.runs_redone, pool_.passes);
      state.counters["pool_redone_written_per_pass"] = per(pool_.redone_written, pool_.passes);
      state.counters["pool_shared_ms_per_pass"] = per(pool_.shared_ns, pool_.passes) * 1e-6;
      state.counters["pool_run_ms_per_pass"] = per(pool_.run_ns, pool_.passes) * 1e-6;
      state.counters["pool_private_run_ms_per_pass"] = per(pool_.private_run_ns, pool_.passes) * 1e-6;
    }
    return true;
  }

 private:
  static constexpr double kNone = 1e30;
  // Of values sorted.
  static double median_of(const std::vector<double>& v) {
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
  }
  static constexpr int kLaterPasses = 4;
  int cpus_, threads_, busy_count_;
  double share_;
  double quiet_ = kNone, loaded_ = kNone;
  double first_ = 0;
  std::vector<double> later_;
  std::vector<double> ratios_;  // each round's loaded time over its quiet one
  int loaded_threads_ = 0;
  uint64_t busy_passes_ = 0;
  orvikasr::core_busy::Counts pool_;  // the loaded rounds' passes, summed
};

}  // namespace engine_bench
