#include "core/runtime/compute_threads.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "ggml-cpu.h"

namespace orvikasr::core_threads {
namespace {

double threads_clock() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A /proc file into `buf` (what fits of it), without the heap; the bytes read.
size_t read_proc_into(const char* path, char* buf, size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buf + got, size - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got;
}

// Storage of its own for one set of readings (or a window's working maps),
// handed out from a fixed block and given back whole.
class ReadingArena {
 public:
  ReadingArena() : resource_(block_, sizeof block_, std::pmr::null_memory_resource()) {}
  std::pmr::memory_resource* get() { return &resource_; }
  void clear() { resource_.release(); }

 private:
  alignas(std::max_align_t) std::byte block_[256 * 1024];
  std::pmr::monotonic_buffer_resource resource_;
};

// What one reading of the machine reads the files into.
struct LoadFileBuffers {
  char stat[64 * 1024];
  char loadavg[256];
  char task[1024];
  alignas(8) char dirents[16 * 1024];
};

// The readings of now into `r` (whose maps are empty), from the files of
// /proc alone: /proc/stat, /proc/loadavg and the stat line of each of this
// process's threads.
void read_load_now(Reading& r, LoadFileBuffers& b) {
  const size_t stat = read_proc_into("/proc/stat", b.stat, sizeof b.stat);
  const size_t load = read_proc_into("/proc/loadavg", b.loadavg, sizeof b.loadavg);
  r.at = threads_clock();
  cpu_load::parse_proc_stat_into(std::string_view(b.stat, stat), r.cpus);
  r.runnable = cpu_load::runnable_threads(std::string_view(b.loadavg, load));
  const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, b.dirents, sizeof b.dirents);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: inode, offset, record length, type, name.
      const char* rec = b.dirents + at;
      unsigned short len = 0;
      std::memcpy(&len, rec + 16, sizeof len);
      const char* name = rec + 19;
      at += len;
      int tid = 0;
      const char* end = name + std::strlen(name);
      if (len == 0 || std::from_chars(name, end, tid).ec != std::errc() || tid <= 0) {
        if (len == 0) break;
        continue;
      }
      char path[64];
      std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
      const size_t got = read_proc_into(path, b.task, sizeof b.task);
      OwnTask t;
      if (parse_task_stat(std::string_view(b.task, got), t)) r.own[tid] = t;
    }
  }
  ::close(dir);
}

// The windows: a reading older than this is taken again at the next compute.
constexpr double kLoadWindow = 0.1;

struct LoadWatch {
  std::mutex lock;  // over the readings; a compute that finds it held uses the last count
  ReadingArena arenas[3];  // the last reading's, the new one's, the window's working maps
  int last_arena = 0;
  Reading* last = nullptr;
  Reading* next = nullptr;
  LoadFileBuffers buffers;
  cpu_set_t mask_set{};
  std::vector<cpu_load::LogicalCpu> mask;
  std::atomic<double> last_at{-1e30};
  std::atomic<int> allowed{0};  // the free cores after the last window (0: no window yet)
  std::atomic<int> physical{1};

  std::atomic<uint64_t> computes{0}, capped{0}, readings{0};
  std::atomic<bool> started{false};  // a first reading was taken
  std::atomic<int> last_given{0}, fewest{0};
};

LoadWatch& load_watch() {
  static LoadWatch* w = new LoadWatch();  // for the process's life: computes may run while it ends
  return *w;
}

// The mask's CPUs and cores, read again only when the mask changed (the
// topology's files are read through the heap).
void follow_affinity_mask(LoadWatch& w) {
  cpu_set_t now;
  CPU_ZERO(&now);
  if (sched_getaffinity(0, sizeof now, &now) != 0) return;
  if (!w.mask.empty() && CPU_EQUAL(&now, &w.mask_set)) return;
  w.mask = cpu_load::affinity_cpus();
  w.mask_set = now;
  w.physical.store(cpu_load::count_physical_cores(w.mask), std::memory_order_relaxed);
}

// The first reading (taken where a session warms up, or else by the first
// compute), so that the computes after it have a window behind them and
// allocate nothing. Under the lock.
void start_watch(LoadWatch& w) {
  follow_affinity_mask(w);
  w.last = new (w.arenas[0].get()->allocate(sizeof(Reading), alignof(Reading))) Reading(w.arenas[0].get());
  w.last_arena = 0;
  read_load_now(*w.last, w.buffers);
  w.last_at.store(w.last->at, std::memory_order_relaxed);
  w.readings.fetch_add(1, std::memory_order_relaxed);
}

// A new window when the last reading is old enough: the free cores it leaves.
void refresh_watch(LoadWatch& w) {
  const double now = threads_clock();
  if (now - w.last_at.load(std::memory_order_relaxed) < kLoadWindow) return;
  std::unique_lock<std::mutex> hold(w.lock, std::try_to_lock);
  if (!hold.owns_lock()) return;
  if (w.last == nullptr) {
    start_watch(w);
    w.started.store(true, std::memory_order_release);
    return;
  }
  follow_affinity_mask(w);
  const int next_arena = 1 - w.last_arena;
  ReadingArena& arena = w.arenas[next_arena];
  ReadingArena& scratch = w.arenas[2];
  arena.clear();
  scratch.clear();
  try {
    Reading* r = new (arena.get()->allocate(sizeof(Reading), alignof(Reading))) Reading(arena.get());
    read_load_now(*r, w.buffers);
    w.readings.fetch_add(1, std::memory_order_relaxed);
    const int most = std::max(1, static_cast<int>(w.mask.size()));
    w.allowed.store(cap_threads(w.mask, *w.last, *r, most, 1, scratch.get()), std::memory_order_relaxed);
    // The old reading's storage is given back whole at its next use.
    w.last = r;
    w.last_arena = next_arena;
    w.last_at.store(r->at, std::memory_order_relaxed);
  } catch (const std::bad_alloc&) {
    // More CPUs or threads than the storage holds: the count stays as it was.
    w.last_at.store(now, std::memory_order_relaxed);
  }
}

}  // namespace

void start() {
  LoadWatch& w = load_watch();
  if (w.started.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> hold(w.lock);
  if (w.last == nullptr) start_watch(w);
  w.started.store(true, std::memory_order_release);
}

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
  cpu_load::parse_proc_stat_into(proc_stat, r.cpus);
  r.runnable = cpu_load::runnable_threads(loadavg);
  for (const auto& [tid, line] : task_stats) {
    OwnTask t;
    if (parse_task_stat(line, t)) r.own[tid] = t;
  }
  return r;
}

int cap_threads(const std::vector<cpu_load::LogicalCpu>& mask, const Reading& before, const Reading& after,
                int requested, int floor, std::pmr::memory_resource* scratch) {
  requested = std::max(1, requested);
  const double seconds = after.at - before.at;
  if (seconds <= 0 || before.cpus.empty() || after.cpus.empty()) return requested;
  // What this process's own threads ran over the window, on the CPU each
  // last ran on; a thread started in the window ran all its time in it.
  std::pmr::map<int, uint64_t> own_ticks(scratch);
  for (const auto& [tid, t] : after.own) {
    const auto it = before.own.find(tid);
    const uint64_t was = it != before.own.end() ? it->second.ticks : 0;
    if (t.ticks > was && t.cpu >= 0) own_ticks[t.cpu] += t.ticks - was;
  }
  // The rest of the machine: each CPU's busy time less this process's
  // there; what a thread ran on a CPU it left comes off the busiest others.
  std::pmr::map<int, cpu_load::CpuTime> others(after.cpus, scratch);
  uint64_t left_over = 0;
  std::pmr::vector<std::pair<uint64_t, int>> busiest(scratch);
  busiest.reserve(others.size());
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
  std::pmr::map<int, double> loads(scratch);
  cpu_load::cpu_loads_into(before.cpus, others, false, seconds, runnable, own_runnable, loads);
  if (loads.empty()) return requested;
  const cpu_load::ThreadChoice choice = cpu_load::choose_threads_with(
      mask, loads, std::max(1, floor), std::pmr::polymorphic_allocator<double>(scratch));
  return std::clamp(choice.threads, 1, requested);
}

int for_compute(int requested, int floor) {
  requested = std::max(1, requested);
  LoadWatch& w = load_watch();
  if (requested > 1) refresh_watch(w);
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
  const LoadWatch& w = load_watch();
  Counts c;
  c.computes = w.computes.load(std::memory_order_relaxed);
  c.capped = w.capped.load(std::memory_order_relaxed);
  c.last = w.last_given.load(std::memory_order_relaxed);
  c.fewest = w.fewest.load(std::memory_order_relaxed);
  c.readings = w.readings.load(std::memory_order_relaxed);
  return c;
}

void reset_counts() {
  LoadWatch& w = load_watch();
  w.computes.store(0, std::memory_order_relaxed);
  w.capped.store(0, std::memory_order_relaxed);
  w.last_given.store(0, std::memory_order_relaxed);
  w.fewest.store(0, std::memory_order_relaxed);
}

}  // namespace orvikasr::core_threads
