#include "common/cpu_cores.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace brelvo::cpu {

namespace {

int hardware_threads() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

bool read_int_file(const std::string& path, int& out) {
  std::ifstream in(path);
  return static_cast<bool>(in >> out);
}

std::string read_text_file(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The unsigned fields after the "cpuN" word of each such line.
template <class F>
void for_each_cpu_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') continue;
    int cpu = -1;
    const char* p = line.data() + 3;
    const char* last = line.data() + line.size();
    auto [q, ec] = std::from_chars(p, last, cpu);
    if (ec != std::errc() || cpu < 0) continue;
    std::vector<std::uint64_t> fields;
    while (q < last) {
      while (q < last && *q == ' ') ++q;
      if (q == last) break;
      std::uint64_t v = 0;
      auto [r, e] = std::from_chars(q, last, v);
      if (e != std::errc()) break;
      fields.push_back(v);
      q = r;
    }
    f(cpu, fields);
  }
}

}  // namespace

int count_physical_cores(const std::vector<LogicalCpu>& cpus) {
  std::set<std::pair<int, int>> cores;
  for (const LogicalCpu& c : cpus) cores.emplace(c.package, c.core);
  return std::max<int>(1, static_cast<int>(cores.size()));
}

int runnable_threads(std::string_view loadavg) {
  // "0.52 0.58 0.59 3/467 12345": the fourth field is running/total.
  std::size_t at = 0;
  for (int field = 0; field < 3; ++field) {
    at = loadavg.find(' ', at);
    if (at == std::string_view::npos) return -1;
    at = loadavg.find_first_not_of(' ', at);
    if (at == std::string_view::npos) return -1;
  }
  int running = -1;
  const char* begin = loadavg.data() + at;
  const auto [end, ec] = std::from_chars(begin, loadavg.data() + loadavg.size(), running);
  if (ec != std::errc() || end == begin || end == loadavg.data() + loadavg.size() || *end != '/') return -1;
  return running;
}

std::map<int, CpuTime> parse_proc_stat(std::string_view text) {
  std::map<int, CpuTime> out;
  for_each_cpu_line(text, [&](int cpu, const std::vector<std::uint64_t>& f) {
    if (f.size() < 4) return;  // user nice system idle [iowait irq softirq steal]
    auto at = [&](std::size_t i) { return i < f.size() ? f[i] : 0; };
    const std::uint64_t busy = at(0) + at(1) + at(2) + at(5) + at(6) + at(7);
    out[cpu] = {busy, busy + at(3) + at(4)};
  });
  return out;
}

std::map<int, CpuTime> parse_schedstat(std::string_view text) {
  std::map<int, CpuTime> out;
  for_each_cpu_line(text, [&](int cpu, const std::vector<std::uint64_t>& f) {
    // yld_count, legacy, sched_count, sched_goidle, ttwu_count, ttwu_local,
    // rq_cpu_time (run), run_delay (waited), pcount.
    if (f.size() < 8) return;
    out[cpu] = {f[6], f[6] + f[7]};
  });
  return out;
}

std::map<int, double> cpu_loads(const std::map<int, CpuTime>& before, const std::map<int, CpuTime>& after, bool queued,
                                double seconds, int runnable, double own) {
  std::map<int, double> loads;
  double sum = 0;
  for (const auto& [cpu, b] : before) {
    auto it = after.find(cpu);
    if (it == after.end() || it->second.busy < b.busy || it->second.total < b.total) continue;
    double l = 0;
    if (queued) {
      // Nanoseconds of running and waiting tasks over the window: the mean
      // number of runnable tasks on this CPU.
      if (seconds > 0) l = static_cast<double>(it->second.total - b.total) / (seconds * 1e9);
    } else {
      const std::uint64_t total = it->second.total - b.total;
      if (total > 0) l = static_cast<double>(it->second.busy - b.busy) / static_cast<double>(total);
    }
    loads[cpu] = std::max(0.0, l);
    sum += loads[cpu];
  }
  if (sum <= 0) return loads;
  // A busy share tells no queue: the machine's runnable count, when larger,
  // is spread over the busy CPUs in proportion.
  if (queued || runnable <= 0) return loads;
  const double target = std::max(sum, static_cast<double>(runnable) - std::max(0.0, own));
  const double scale = target / sum;
  for (auto& [cpu, l] : loads) l *= scale;
  return loads;
}

ThreadChoice choose_threads(const std::vector<LogicalCpu>& mask, const std::map<int, double>& loads,
                            int measured_fastest) {
  std::map<std::pair<int, int>, double> cores;
  for (const LogicalCpu& c : mask) {
    auto it = loads.find(c.cpu);
    cores[{c.package, c.core}] += it == loads.end() ? 0.0 : std::max(0.0, it->second);
  }
  ThreadChoice choice;
  if (cores.empty()) return choice;
  std::vector<double> sorted;
  for (const auto& [core, l] : cores) sorted.push_back(l);
  std::sort(sorted.begin(), sorted.end());
  choice.physical = static_cast<int>(sorted.size());
  choice.free =
      std::max(1, static_cast<int>(std::count_if(sorted.begin(), sorted.end(), [](double l) { return l < 0.5; })));
  // T threads on the T least loaded cores each get 1 / (1 + load) of their
  // core; the evenly split job ends with the slowest. Ties go to fewer.
  double best = 0;
  for (std::size_t t = 1; t <= sorted.size(); ++t) {
    const double time = (1.0 + sorted[t - 1]) / static_cast<double>(t);
    if (t == 1 || time < best * (1 - 1e-9)) {
      best = time;
      choice.fastest = static_cast<int>(t);
    }
  }
  if (measured_fastest > 0) {
    choice.fastest = std::min(measured_fastest, choice.physical);
    choice.measured = true;
  }
  choice.threads = std::clamp(std::max(choice.free, choice.fastest), 1, choice.physical);
  return choice;
}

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

std::vector<LogicalCpu> affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<LogicalCpu> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    for (int i = 0; i < hardware_threads(); ++i) cpus.push_back({i, 0, i});
    return cpus;
  }
  bool topology = true;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    LogicalCpu c{cpu, 0, 0};
    if (topology &&
        (!read_int_file(dir + "core_id", c.core) || !read_int_file(dir + "physical_package_id", c.package))) {
      topology = false;
    }
    cpus.push_back(c);
  }
  // Without a topology each CPU of the mask counts as a core.
  if (!topology) {
    for (LogicalCpu& c : cpus) c = {c.cpu, 0, c.cpu};
  }
  if (cpus.empty()) {
    for (int i = 0; i < hardware_threads(); ++i) cpus.push_back({i, 0, i});
  }
  return cpus;
}

int physical_cores() { return count_physical_cores(affinity_cpus()); }

ThreadChoice current_thread_choice() {
  const std::vector<LogicalCpu> mask = affinity_cpus();
  std::string sched = read_text_file("/proc/schedstat");
  const bool queued = !parse_schedstat(sched).empty();
  auto read = [&] {
    return queued ? parse_schedstat(read_text_file("/proc/schedstat")) : parse_proc_stat(read_text_file("/proc/stat"));
  };
  const auto t0 = std::chrono::steady_clock::now();
  const std::map<int, CpuTime> before = read();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::map<int, CpuTime> after = read();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The reading thread itself runs while /proc/loadavg is read.
  const int runnable = runnable_threads(read_text_file("/proc/loadavg"));
  const std::map<int, double> loads = cpu_loads(before, after, queued, seconds, runnable, runnable > 0 ? 1.0 : 0.0);
  if (loads.empty()) {
    ThreadChoice none;
    none.physical = none.free = none.fastest = none.threads = count_physical_cores(mask);
    return none;
  }
  return choose_threads(mask, loads, measure_fastest_threads(count_physical_cores(mask)));
}

}  // namespace brelvo::cpu
