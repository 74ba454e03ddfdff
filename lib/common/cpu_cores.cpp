/*
 * Turns kernel counters under /proc into thread counts. Two readings bracket a window, and the
 * load per CPU over it, less the share of this process's own threads, goes to choose_threads. When
 * the readings do not compare, the answer is the count of the mask's physical cores.
 * free_cores_now keeps its last reading in statics behind a mutex, while current_thread_choice
 * takes both of its readings afresh. PassTimes stands apart: it reads nothing and has no lock, and
 * its caller asks next for a count, times the call and hands the result to record.
 */
#include "common/cpu_cores.hpp"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace brelvo::cpu {

std::vector<int> probe_counts(int most) {
  most = std::max(1, most);
  // For most = 6 this gives 1, 2, 4, 6. For most = 8 the loop ends after 4 and the last push adds
  // 8, so no count appears twice.
  std::vector<int> counts;
  for (int t = 1; t < most; t *= 2) counts.push_back(t);
  counts.push_back(most);
  return counts;
}

std::uint64_t parse_task_schedstat(std::string_view line) {
  std::uint64_t fields[2] = {};
  const char* p = line.data();
  const char* end = line.data() + line.size();
  // from_chars does not skip blanks by itself. A line "500 200 7" gives 700; a line with a single
  // number fails at the second field and gives 0, not a partial sum.
  for (std::uint64_t& f : fields) {
    while (p < end && *p == ' ') ++p;
    const auto [q, ec] = std::from_chars(p, end, f);
    if (ec != std::errc()) return 0;
    p = q;
  }
  return fields[0] + fields[1];
}

std::map<int, double> without_own(const std::vector<LogicalCpu>& mask, std::map<int, double> loads, double own) {
  double inside = 0;
  for (const LogicalCpu& c : mask) {
    if (auto it = loads.find(c.cpu); it != loads.end()) inside += std::max(0.0, it->second);
  }
  // The negated comparison also catches a NaN. Leaving here on an idle mask keeps the division
  // below away from zero.
  if (inside <= 0 || !(own > 0)) return loads;
  // With loads 1.5 and 0.5 on the mask and own = 1, keep is 1 - 1 / 2 = 0.5, leaving 0.75 and
  // 0.25.
  const double keep = std::max(0.0, 1.0 - own / inside);
  for (const LogicalCpu& c : mask) {
    if (auto it = loads.find(c.cpu); it != loads.end()) it->second = std::max(0.0, it->second) * keep;
  }
  return loads;
}

PassTimes::PassTimes(int physical, bool independent) : physical_(std::max(1, physical)), independent_(independent) {}

std::vector<int> PassTimes::candidates(int free) const {
  // Pieces on their own threads lose at most half their pace at half the
  // cores, so a trial there costs at most one call's time again.
  if (independent_) free = std::max(free, (physical_ + 1) / 2);
  // With 15 cores and 3 free, the candidates are 3, 4, 8, 15; when independent_, free has become 8
  // and they are 8, 15. The list is ascending, which next needs to try the largest first and
  // fastest to settle ties.
  free = std::clamp(free, 1, physical_);
  std::vector<int> out{free};
  for (int t : probe_counts(physical_)) {
    if (t > free) out.push_back(t);
  }
  return out;
}

int PassTimes::next(int free) const {
  const std::vector<int> counts = candidates(free);
  for (auto it = counts.rbegin(); it != counts.rend(); ++it) {
    if (!per_unit_.contains(*it)) return *it;
  }
  return std::max(counts.front(), fastest(free));
}

bool PassTimes::tried(int free) const {
  const std::vector<int> counts = candidates(free);
  return std::all_of(counts.begin(), counts.end(), [&](int t) { return per_unit_.contains(t); });
}

int PassTimes::fastest(int free) const {
  int best = 0;
  double least = 0;
  for (int t : candidates(free)) {
    auto it = per_unit_.find(t);
    if (it == per_unit_.end()) continue;
    if (best == 0 || it->second < least) {
      best = t;
      least = it->second;
    }
  }
  return best;
}

double PassTimes::time_of(int threads) const {
  auto it = per_unit_.find(threads);
  return it == per_unit_.end() ? 0 : it->second;
}

void PassTimes::record(int threads, double seconds, double units) {
  if (threads < 1 || threads > physical_ || !(seconds > 0) || !(units > 0) || !std::isfinite(seconds) ||
      !std::isfinite(units)) {
    return;
  }
  const double t = seconds / units;
  // With 10 ms per unit kept, a new 25 ms or 4 ms empties the map, while 15 ms just replaces the
  // old value.
  if (auto it = per_unit_.find(threads); it != per_unit_.end() && (t > 2 * it->second || 2 * t < it->second)) {
    per_unit_.clear();
  }
  per_unit_[threads] = t;
}

std::vector<LogicalCpu> affinity_cpus() { return cpu_load::affinity_cpus(); }

int physical_cores() { return count_physical_cores(affinity_cpus()); }

namespace {

// The CPUs' times and this process's threads' run and wait time at one
// moment.
struct Reading {
  std::map<int, CpuTime> cpus;
  // True when cpus came from /proc/schedstat, false for the /proc/stat fallback. Readings from
  // different sources are not compared.
  bool queued = false;
  std::uint64_t own_ns = 0;
  std::chrono::steady_clock::time_point at;
};

// Sums over the threads alive at this moment. A thread that ends takes its nanoseconds with it, so
// a later sum can be smaller than an earlier one.
std::uint64_t own_threads_ns() {
  std::uint64_t sum = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + e->d_name + "/schedstat";
    sum += parse_task_schedstat(cpu_load::read_text_file(path.c_str()));
  }
  closedir(d);
  return sum;
}

Reading take_reading() {
  Reading r;
  r.own_ns = own_threads_ns();
  r.cpus = parse_schedstat(cpu_load::read_text_file("/proc/schedstat"));
  r.queued = !r.cpus.empty();
  if (!r.queued) r.cpus = parse_proc_stat(cpu_load::read_text_file("/proc/stat"));
  r.at = std::chrono::steady_clock::now();
  return r;
}

// The others' loads per CPU between two readings; empty when they do not
// compare.
std::map<int, double> others_loads(const std::vector<LogicalCpu>& mask, const Reading& before, const Reading& after) {
  const double seconds = std::chrono::duration<double>(after.at - before.at).count();
  if (before.queued != after.queued || !(seconds > 0)) return {};
  // The reading thread itself runs while /proc/loadavg is read.
  const int runnable = runnable_threads(cpu_load::read_text_file("/proc/loadavg"));
  std::map<int, double> loads =
      cpu_loads(before.cpus, after.cpus, after.queued, seconds, runnable, runnable > 0 ? 1.0 : 0.0);
  // 150,000,000 ns over a 0.1 s window is a mean of 1.5 threads. The order is checked first
  // because the unsigned subtraction would wrap when the sum has shrunk.
  const double own =
      after.own_ns >= before.own_ns ? static_cast<double>(after.own_ns - before.own_ns) / (seconds * 1e9) : 0.0;
  return without_own(mask, std::move(loads), own);
}

ThreadChoice choice_over(const std::vector<LogicalCpu>& mask, const std::map<int, double>& loads) {
  // Without loads, each physical core of the mask counts as free.
  if (loads.empty()) {
    ThreadChoice none;
    none.physical = none.free = none.fastest = none.threads = count_physical_cores(mask);
    return none;
  }
  return choose_threads(mask, loads);
}

ThreadChoice windowed_choice(const std::vector<LogicalCpu>& mask) {
  const Reading before = take_reading();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return choice_over(mask, others_loads(mask, before, take_reading()));
}

}  // namespace

int free_cores_now() {
  static std::mutex lock;
  static std::optional<Reading> last;
  static int free = 1;
  // Held through the 100 ms sleep too, so callers that arrive during the first reading wait and
  // then get its answer instead of measuring again.
  std::lock_guard<std::mutex> hold(lock);
  if (!last) {
    last = take_reading();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } else if (std::chrono::steady_clock::now() - last->at < std::chrono::seconds(2)) {
    return free;
  }
  Reading now = take_reading();
  const std::vector<LogicalCpu> mask = affinity_cpus();
  free = choice_over(mask, others_loads(mask, *last, now)).free;
  // This reading starts the next window, so after a long pause the loads are a mean over the whole
  // pause.
  last = std::move(now);
  return free;
}

ThreadChoice current_thread_choice() { return windowed_choice(affinity_cpus()); }

}  // namespace brelvo::cpu
