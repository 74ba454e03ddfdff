#include "core/runtime/compute_threads.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "ggml-cpu.h"

namespace orvikasr::core_threads {
namespace {

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A small /proc file whole, without the stream machinery ("" when it cannot
// be read).
std::string read_proc(const char* path) {
  std::string out;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Reading read_now() {
  std::map<int, std::string> tasks;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(dir)) {
      int tid = 0;
      const char* end = e->d_name + std::char_traits<char>::length(e->d_name);
      if (std::from_chars(e->d_name, end, tid).ec != std::errc() || tid <= 0) continue;
      const std::string path = "/proc/self/task/" + std::string(e->d_name) + "/stat";
      tasks[tid] = read_proc(path.c_str());
    }
    ::closedir(dir);
  }
  const std::string stat = read_proc("/proc/stat");
  const std::string loadavg = read_proc("/proc/loadavg");
  return reading_of(monotonic_seconds(), stat, loadavg, tasks);
}

// The windows: a reading older than this is taken again at the next compute.
constexpr double kWindow = 0.1;
// The first window of a process, taken at its first compute.
constexpr auto kFirstWindow = std::chrono::milliseconds(30);
// The mask's topology is read again after this long.
constexpr double kMaskAge = 5.0;

struct Watch {
  std::mutex lock;  // over the readings; a compute that finds it held uses the last count
  bool started = false;
  Reading last;
  std::vector<cpu_load::LogicalCpu> mask;
  double mask_at = -1e30;
  std::atomic<double> last_at{-1e30};
  std::atomic<int> allowed{0};  // the free cores after the last window (0: no window yet)
  std::atomic<int> physical{1};

  std::atomic<uint64_t> computes{0}, capped{0};
  std::atomic<int> last_given{0}, fewest{0};
};

Watch& watch() {
  static Watch w;
  return w;
}

// A new window when the last reading is old enough: the count it allows.
void refresh(Watch& w) {
  const double now = monotonic_seconds();
  if (now - w.last_at.load(std::memory_order_relaxed) < kWindow) return;
  std::unique_lock<std::mutex> hold(w.lock, std::try_to_lock);
  if (!hold.owns_lock()) return;
  if (now - w.mask_at > kMaskAge) {
    w.mask = cpu_load::affinity_cpus();
    w.mask_at = now;
  }
  if (!w.started) {
    w.last = read_now();
    w.started = true;
    std::this_thread::sleep_for(kFirstWindow);
  }
  Reading r = read_now();
  const int most = std::max(1, static_cast<int>(w.mask.size()));
  // The free cores (at least one); each compute raises them to its floor.
  w.allowed.store(cap_threads(w.mask, w.last, r, most, 1), std::memory_order_relaxed);
  w.physical.store(cpu_load::count_physical_cores(w.mask), std::memory_order_relaxed);
  w.last = std::move(r);
  w.last_at.store(w.last.at, std::memory_order_relaxed);
}

}  // namespace

bool parse_task_stat(std::string_view line, OwnTask& out) {
  // "pid (comm) state ppid …": the name may hold spaces and parentheses,
  // so the fields start after the last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = line.substr(close + 1);
  // After the name: state is the first field (3rd of the line), utime the
  // 12th (14th), stime the 13th, processor the 37th (39th).
  constexpr int kUtime = 11, kStime = 12, kProcessor = 36;
  OwnTask t;
  uint64_t utime = 0, stime = 0;
  int field = 0;
  bool state = false, cpu = false;
  size_t at = 0;
  while (at < rest.size()) {
    while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\n')) ++at;
    if (at == rest.size()) break;
    size_t end = at;
    while (end < rest.size() && rest[end] != ' ' && rest[end] != '\n') ++end;
    const std::string_view word = rest.substr(at, end - at);
    const char* b = word.data();
    const char* e = word.data() + word.size();
    if (field == 0) {
      t.running = word == "R";
      state = word.size() == 1;
    } else if (field == kUtime || field == kStime) {
      uint64_t v = 0;
      if (std::from_chars(b, e, v).ec != std::errc()) return false;
      (field == kUtime ? utime : stime) = v;
    } else if (field == kProcessor) {
      if (std::from_chars(b, e, t.cpu).ec != std::errc() || t.cpu < 0) return false;
      cpu = true;
      break;
    }
    ++field;
    at = end;
  }
  if (!state || !cpu) return false;
  t.ticks = utime + stime;
  out = t;
  return true;
}

Reading reading_of(double at, std::string_view proc_stat, std::string_view loadavg,
                   const std::map<int, std::string>& task_stats) {
  Reading r;
  r.at = at;
  r.cpus = cpu_load::parse_proc_stat(proc_stat);
  r.runnable = cpu_load::runnable_threads(loadavg);
  for (const auto& [tid, line] : task_stats) {
    OwnTask t;
    if (parse_task_stat(line, t)) r.own[tid] = t;
  }
  return r;
}

int cap_threads(const std::vector<cpu_load::LogicalCpu>& mask, const Reading& before, const Reading& after,
                int requested, int floor) {
  requested = std::max(1, requested);
  const double seconds = after.at - before.at;
  if (seconds <= 0 || before.cpus.empty() || after.cpus.empty()) return requested;
  // What this process's own threads ran over the window, on the CPU each
  // last ran on; a thread started in the window ran all its time in it.
  std::map<int, uint64_t> own_ticks;
  for (const auto& [tid, t] : after.own) {
    const auto it = before.own.find(tid);
    const uint64_t was = it != before.own.end() ? it->second.ticks : 0;
    if (t.ticks > was && t.cpu >= 0) own_ticks[t.cpu] += t.ticks - was;
  }
  // The rest of the machine: each CPU's busy time less this process's
  // there; what a thread ran on a CPU it left comes off the busiest others.
  std::map<int, cpu_load::CpuTime> others = after.cpus;
  uint64_t left_over = 0;
  std::vector<std::pair<uint64_t, int>> busiest;
  for (auto& [cpu, now] : others) {
    const auto b = before.cpus.find(cpu);
    if (b == before.cpus.end() || now.busy < b->second.busy) continue;
    const uint64_t ran = now.busy - b->second.busy;
    const auto o = own_ticks.find(cpu);
    const uint64_t own = o != own_ticks.end() ? o->second : 0;
    const uint64_t take = std::min(own, ran);
    now.busy -= take;
    left_over += own - take;
    busiest.emplace_back(ran - take, cpu);
  }
  for (const auto& [cpu, ticks] : own_ticks) {
    if (others.find(cpu) == others.end()) left_over += ticks;
  }
  std::sort(busiest.rbegin(), busiest.rend());
  for (const auto& [ran, cpu] : busiest) {
    if (left_over == 0) break;
    const uint64_t take = std::min(ran, left_over);
    others[cpu].busy -= take;
    left_over -= take;
  }
  // The machine's runnable threads at the two ends of the window, less this
  // process's own then.
  auto running = [](const Reading& r) {
    return static_cast<int>(std::count_if(r.own.begin(), r.own.end(), [](const auto& t) { return t.second.running; }));
  };
  int runnable = -1;
  double own_runnable = 0;
  if (before.runnable >= 0 && after.runnable >= 0) {
    runnable = (before.runnable + after.runnable + 1) / 2;
    own_runnable = (running(before) + running(after)) / 2.0;
  } else if (after.runnable >= 0) {
    runnable = after.runnable;
    own_runnable = running(after);
  }
  const std::map<int, double> loads = cpu_load::cpu_loads(before.cpus, others, false, seconds, runnable, own_runnable);
  if (loads.empty()) return requested;
  const cpu_load::ThreadChoice choice = cpu_load::choose_threads(mask, loads, std::max(1, floor));
  return std::clamp(choice.threads, 1, requested);
}

int for_compute(int requested, int floor) {
  requested = std::max(1, requested);
  Watch& w = watch();
  if (requested > 1) refresh(w);
  const int allowed = w.allowed.load(std::memory_order_relaxed);
  const int physical = w.physical.load(std::memory_order_relaxed);
  const int given =
      allowed > 0 ? std::min(requested, std::clamp(std::max(allowed, floor), 1, std::max(1, physical))) : requested;
  w.computes.fetch_add(1, std::memory_order_relaxed);
  if (given < requested) w.capped.fetch_add(1, std::memory_order_relaxed);
  w.last_given.store(given, std::memory_order_relaxed);
  int fewest = w.fewest.load(std::memory_order_relaxed);
  while ((fewest == 0 || given < fewest) &&
         !w.fewest.compare_exchange_weak(fewest, given, std::memory_order_relaxed)) {
  }
  return given;
}

void set_cpu_threads(ggml_backend_t backend, int requested, int floor) {
  if (backend == nullptr || !ggml_backend_is_cpu(backend)) return;
  ggml_backend_cpu_set_n_threads(backend, for_compute(requested, floor));
}

void set_sched_threads(ggml_backend_sched_t sched, int requested, int floor) {
  if (sched == nullptr) return;
  int given = 0;
  for (int i = 0; i < ggml_backend_sched_get_n_backends(sched); ++i) {
    ggml_backend_t b = ggml_backend_sched_get_backend(sched, i);
    if (!ggml_backend_is_cpu(b)) continue;
    if (given == 0) given = for_compute(requested, floor);
    ggml_backend_cpu_set_n_threads(b, given);
  }
}

Counts counts() {
  const Watch& w = watch();
  Counts c;
  c.computes = w.computes.load(std::memory_order_relaxed);
  c.capped = w.capped.load(std::memory_order_relaxed);
  c.last = w.last_given.load(std::memory_order_relaxed);
  c.fewest = w.fewest.load(std::memory_order_relaxed);
  return c;
}

void reset_counts() {
  Watch& w = watch();
  w.computes.store(0, std::memory_order_relaxed);
  w.capped.store(0, std::memory_order_relaxed);
  w.last_given.store(0, std::memory_order_relaxed);
  w.fewest.store(0, std::memory_order_relaxed);
}

}  // namespace orvikasr::core_threads
