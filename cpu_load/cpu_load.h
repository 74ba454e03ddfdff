// How many of the cores a process may run on the rest of the machine leaves
// to it: the readings of Linux's /proc and /sys and the rule over them,
// shared by the application's compute jobs (lib/common/cpu_cores.hpp) and
// the speech engine's compute threads, which both include this header and
// nothing else of each other.
//
// The rule, over the physical cores of the process's affinity mask with the
// others' runnable threads on each: the free cores are those the others
// leave idle (a load below one half); the fastest count is the one measured
// fastest at the current load, or, without a measurement, the one a
// fair-share scheduler would make fastest (T threads on the T least loaded
// cores finish after (1 + load of the T-th core) / T); a job takes the
// larger of the two. Hyper-threads of one core count once and add their
// loads; CPUs outside the mask are not looked at, so work there takes
// nothing away.
//
// The loads per CPU come from two readings a window apart: /proc/schedstat's
// run and wait times where the kernel keeps them (the mean number of
// runnable tasks), else /proc/stat's busy shares, which tell no queue and
// are scaled up to the machine's runnable threads of /proc/loadavg when more
// of them were runnable than CPUs were busy. Every function here is pure
// except the few that read the files, which say so; a count is at least 1.
#pragma once

#include <sched.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace cpu_load {

// One logical CPU: its number and the physical core it belongs to.
struct LogicalCpu {
  int cpu = 0;
  int package = 0;
  int core = 0;
};

// Cumulative time of one CPU: busy and in all (any unit, the same for both).
struct CpuTime {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

struct ThreadChoice {
  int physical = 1;       // physical cores of the mask
  int free = 1;           // cores the other work leaves idle (load below one half)
  int fastest = 1;        // the count measured (or, without a measurement, estimated) fastest
  bool measured = false;  // whether `fastest` was measured
  int threads = 1;        // max(free, fastest), within 1..physical
};

namespace detail {

// The unsigned fields after the "cpuN" word of each such line of `text`
// (the first kMaxFields of them): f(cpu, fields, count). Allocates nothing.
inline constexpr std::size_t kMaxFields = 16;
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
    std::array<std::uint64_t, kMaxFields> fields{};
    std::size_t n = 0;
    while (q < last && n < kMaxFields) {
      while (q < last && *q == ' ') ++q;
      if (q == last) break;
      std::uint64_t v = 0;
      auto [r, e] = std::from_chars(q, last, v);
      if (e != std::errc()) break;
      fields[n++] = v;
      q = r;
    }
    f(cpu, fields.data(), n);
  }
}

inline bool read_int_file(const std::string& path, int& out) {
  std::ifstream in(path);
  return static_cast<bool>(in >> out);
}

inline int hardware_threads() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

}  // namespace detail

// The whole of a small text file ("" when it cannot be read). Reads the file.
inline std::string read_text_file(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The distinct (package, core) pairs among `cpus`; at least 1.
inline int count_physical_cores(const std::vector<LogicalCpu>& cpus) {
  std::set<std::pair<int, int>> cores;
  for (const LogicalCpu& c : cpus) cores.emplace(c.package, c.core);
  return std::max<int>(1, static_cast<int>(cores.size()));
}

// Threads running or ready to run on the machine, from the fourth field of
// /proc/loadavg ("running/total"); none (-1) when the text does not read.
inline int runnable_threads(std::string_view loadavg) {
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

// The "cpuN" lines of /proc/stat (busy: all but idle and I/O wait), into
// `out` (a map from CPU number to CpuTime, of any allocator), cleared first.
template <class Times>
void parse_proc_stat_into(std::string_view text, Times& out) {
  out.clear();
  detail::for_each_cpu_line(text, [&](int cpu, const std::uint64_t* f, std::size_t n) {
    if (n < 4) return;  // user nice system idle [iowait irq softirq steal]
    auto at = [&](std::size_t i) { return i < n ? f[i] : 0; };
    const std::uint64_t busy = at(0) + at(1) + at(2) + at(5) + at(6) + at(7);
    out[cpu] = CpuTime{busy, busy + at(3) + at(4)};
  });
}

inline std::map<int, CpuTime> parse_proc_stat(std::string_view text) {
  std::map<int, CpuTime> out;
  parse_proc_stat_into(text, out);
  return out;
}

// The "cpuN" lines of /proc/schedstat: busy = time run, total = time run
// plus time waited on the run queue, both in nanoseconds.
inline std::map<int, CpuTime> parse_schedstat(std::string_view text) {
  std::map<int, CpuTime> out;
  detail::for_each_cpu_line(text, [&](int cpu, const std::uint64_t* f, std::size_t n) {
    // yld_count, legacy, sched_count, sched_goidle, ttwu_count, ttwu_local,
    // rq_cpu_time (run), run_delay (waited), pcount.
    if (n < 8) return;
    out[cpu] = CpuTime{f[6], f[6] + f[7]};
  });
  return out;
}

// The other work's runnable threads per CPU over a window between two
// readings. From schedstat readings (`queued` true) each CPU's run and
// wait time over `seconds` of wall time; from /proc/stat readings each
// CPU's busy share, scaled so that the shares add up to `runnable` threads
// when more of them were runnable than CPUs were busy; `own` of those
// `runnable` are the caller's and not counted.
// (`cpu_loads_into` writes them into `loads`, a map from CPU number to
// double of any allocator, cleared first.)
template <class Times, class Loads>
void cpu_loads_into(const Times& before, const Times& after, bool queued, double seconds, int runnable, double own,
                    Loads& loads) {
  loads.clear();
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
    sum += std::max(0.0, l);
  }
  if (sum <= 0) return;
  // A busy share tells no queue: the machine's runnable count, when larger,
  // is spread over the busy CPUs in proportion.
  if (queued || runnable <= 0) return;
  const double target = std::max(sum, static_cast<double>(runnable) - std::max(0.0, own));
  const double scale = target / sum;
  for (auto& [cpu, l] : loads) l *= scale;
}

inline std::map<int, double> cpu_loads(const std::map<int, CpuTime>& before, const std::map<int, CpuTime>& after,
                                       bool queued, double seconds, int runnable, double own) {
  std::map<int, double> loads;
  cpu_loads_into(before, after, queued, seconds, runnable, own, loads);
  return loads;
}

// The choice over the mask's CPUs, with the others' load per CPU number
// (CPUs absent from `loads` are idle; CPUs of `loads` outside the mask are
// not looked at) and the count measured fastest (0: none, the fair-share
// estimate stands in).
// `choose_threads_with` takes the allocator of its working storage (`Alloc`
// of any value type), so that a caller can keep it off the heap.
template <class Mask, class Loads, class Alloc>
ThreadChoice choose_threads_with(const Mask& mask, const Loads& loads, int measured_fastest, const Alloc& alloc) {
  using Key = std::pair<int, int>;
  using CoreAlloc = typename std::allocator_traits<Alloc>::template rebind_alloc<std::pair<const Key, double>>;
  using LoadAlloc = typename std::allocator_traits<Alloc>::template rebind_alloc<double>;
  std::map<Key, double, std::less<Key>, CoreAlloc> cores{CoreAlloc(alloc)};
  for (const LogicalCpu& c : mask) {
    auto it = loads.find(c.cpu);
    cores[{c.package, c.core}] += it == loads.end() ? 0.0 : std::max(0.0, it->second);
  }
  ThreadChoice choice;
  if (cores.empty()) return choice;
  std::vector<double, LoadAlloc> sorted{LoadAlloc(alloc)};
  sorted.reserve(cores.size());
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

inline ThreadChoice choose_threads(const std::vector<LogicalCpu>& mask, const std::map<int, double>& loads,
                                   int measured_fastest = 0) {
  return choose_threads_with(mask, loads, measured_fastest, std::allocator<double>());
}

// The CPUs of this process's affinity mask with their cores. Reads the
// mask and /sys; without a topology each CPU counts as a core of its own.
inline std::vector<LogicalCpu> affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<LogicalCpu> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    for (int i = 0; i < detail::hardware_threads(); ++i) cpus.push_back({i, 0, i});
    return cpus;
  }
  bool topology = true;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    LogicalCpu c{cpu, 0, 0};
    if (topology && (!detail::read_int_file(dir + "core_id", c.core) ||
                     !detail::read_int_file(dir + "physical_package_id", c.package))) {
      topology = false;
    }
    cpus.push_back(c);
  }
  if (!topology) {
    for (LogicalCpu& c : cpus) c = {c.cpu, 0, c.cpu};
  }
  if (cpus.empty()) {
    for (int i = 0; i < detail::hardware_threads(); ++i) cpus.push_back({i, 0, i});
  }
  return cpus;
}

}  // namespace cpu_load
