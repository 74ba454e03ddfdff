#include "common/cpu_cores.hpp"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <map>
#include <string>
#include <thread>

namespace brelvo::cpu {

std::vector<int> probe_counts(int most) {
  most = std::max(1, most);
  std::vector<int> counts;
  for (int t = 1; t < most; t *= 2) counts.push_back(t);
  counts.push_back(most);
  return counts;
}

namespace {

// One try: `threads` threads each run their share of every round's work,
// then wait at a barrier for the others, as a graph's threads do between
// its nodes.
double probe_seconds(int threads, int rounds) {
  // A few milliseconds of one core's work per round, as a node of a text
  // encoder's graph over a batch takes.
  constexpr std::uint64_t kRoundWork = 3000000;
  const std::uint64_t share = kRoundWork / static_cast<std::uint64_t>(threads);
  std::barrier sync(threads);
  std::atomic<std::uint64_t> sink{0};
  auto run = [&](std::uint64_t seed) {
    std::uint64_t x = seed;
    for (int r = 0; r < rounds; ++r) {
      for (std::uint64_t i = 0; i < share; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      sync.arrive_and_wait();
    }
    sink += x;
  };
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> others;
  for (int t = 1; t < threads; ++t) others.emplace_back(run, static_cast<std::uint64_t>(t));
  run(0);
  for (std::thread& th : others) th.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int measure_fastest_threads(int most, int rounds) {
  int fastest = 1;
  double best = 0;
  for (int t : probe_counts(most)) {
    const double s = std::min(probe_seconds(t, rounds), probe_seconds(t, rounds));
    if (t == 1 || s < best) {
      best = s;
      fastest = t;
    }
  }
  return fastest;
}

std::vector<LogicalCpu> affinity_cpus() { return cpu_load::affinity_cpus(); }

int physical_cores() { return count_physical_cores(affinity_cpus()); }

ThreadChoice current_thread_choice() {
  const std::vector<LogicalCpu> mask = affinity_cpus();
  std::string sched = cpu_load::read_text_file("/proc/schedstat");
  const bool queued = !parse_schedstat(sched).empty();
  auto read = [&] {
    return queued ? parse_schedstat(cpu_load::read_text_file("/proc/schedstat"))
                  : parse_proc_stat(cpu_load::read_text_file("/proc/stat"));
  };
  const auto t0 = std::chrono::steady_clock::now();
  const std::map<int, CpuTime> before = read();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::map<int, CpuTime> after = read();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The reading thread itself runs while /proc/loadavg is read.
  const int runnable = runnable_threads(cpu_load::read_text_file("/proc/loadavg"));
  const std::map<int, double> loads = cpu_loads(before, after, queued, seconds, runnable, runnable > 0 ? 1.0 : 0.0);
  if (loads.empty()) {
    ThreadChoice none;
    none.physical = none.free = none.fastest = none.threads = count_physical_cores(mask);
    return none;
  }
  return choose_threads(mask, loads, measure_fastest_threads(count_physical_cores(mask)));
}

}  // namespace brelvo::cpu
