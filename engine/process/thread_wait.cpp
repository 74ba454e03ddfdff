// How long ggml's compute threads spin at a barrier before they sleep.
//
// A graph runs as a sequence of steps with every thread meeting at a barrier
// after each one. libgomp's default is to spin for a long time (300,000
// turns) before sleeping; when other work shares the cores (several tasks at
// once, the worker beside the window, a parallel test run) the spinning
// threads take the time slices the last thread needs to reach the barrier,
// and a graph of many small steps runs tens of times slower. A short spin
// (the count libgomp itself uses once it has more threads than cores)
// sleeps soon when the cores are taken.
//
// While the cores are free the short spin has a cost of its own: a step
// that outlasts it sends the waiting threads to sleep, and each hand-over
// then goes through the kernel, which wakes a thread late when its core had
// gone idle (on a virtual machine, a virtual CPU that the host had put
// aside), most of all in the first call after a pause. So the process
// starts on the short spin, and a watcher thread reads how much of the
// CPUs the process may run on the rest of the machine takes
// (spin_governor.h): while that leaves a core of them for every thread
// libgomp keeps for the process, it sets libgomp's spin count to a longer
// one, and back to the short one as soon as it does not. It reads every
// 100 ms while the process computes and every second while it does not.
//
// libgomp reads its settings in a constructor of its own. The build links
// GCC's static libgomp into each executable, where a constructor with a
// priority runs before the unprioritised ones (libgomp's among them) and
// after the C library is ready, so the default is set from one. The
// watcher reaches libgomp's spin count and thread count through weak
// references: where they are not linked (a thread-sanitized tree builds
// ggml on its own thread pool, without OpenMP; an executable that never
// computes) it does not start. This file's object is linked into every
// executable that links the engine; a setting the user made (OMP_WAIT_POLICY, or a
// GOMP_SPINCOUNT that is not the engine's own default) is left as it is,
// and then nothing watches.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "spin_governor.h"

// libgomp's own: the turns a waiting thread spins, and the threads it keeps
// for the process (in teams or in its pool).
extern "C" {
extern unsigned long long gomp_spin_count_var __attribute__((weak));
extern unsigned long gomp_managed_threads __attribute__((weak));
// One watcher a process, though this file can be linked in more than once
// (a shared library that links the engine holds it as well as the executable):
// the copies share this flag.
__attribute__((weak)) int orvikasr_spin_watch_started = 0;
}

namespace {

struct Reading {
  double at = 0;    // monotonic seconds
  double busy = 0;  // the machine's busy CPU seconds
  double own = 0;   // this process's CPU seconds
};

double clock_seconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// The CPUs this process may run on, read once as the watcher starts.
struct Mask {
  cpu_set_t set;
  long count = 0;
};

Mask usable_cpus() {
  Mask m;
  CPU_ZERO(&m.set);
  if (sched_getaffinity(0, sizeof m.set, &m.set) == 0) m.count = CPU_COUNT(&m.set);
  if (m.count <= 0) {
    // Every CPU the system has online, as far as a set holds them.
    m.count = sysconf(_SC_NPROCESSORS_ONLN);
    for (long c = 0; c < m.count && c < CPU_SETSIZE; ++c) CPU_SET(c, &m.set);
  }
  return m;
}

// /proc/stat's text, its per-CPU lines whole for a machine of a thousand
// CPUs (the long lines after them may be cut); empty when it cannot be read.
const char* read_proc_stat(char* text, size_t size) {
  const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(fd, text + have, size - 1 - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    if (have == size - 1) break;
  }
  ::close(fd);
  text[have] = '\0';
  return have > 0 ? text : nullptr;
}

bool read_machine(Reading& r, const Mask& mask, double jiffies_per_second) {
  static char text[1 << 17];  // only the watcher reads
  const char* stat = read_proc_stat(text, sizeof text);
  if (stat == nullptr) return false;
  uint64_t busy = 0;
  const auto in_mask = [&](int cpu) { return cpu < CPU_SETSIZE && CPU_ISSET(cpu, &mask.set); };
  if (!orvikasr_spin::busy_jiffies_of(stat, in_mask, busy)) return false;
  r.at = clock_seconds(CLOCK_MONOTONIC);
  r.own = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
  r.busy = static_cast<double>(busy) / jiffies_per_second;
  return true;
}

void* watch(void*) {
  const long hz = sysconf(_SC_CLK_TCK);
  const Mask mask = usable_cpus();
  const long cores = mask.count;
  if (hz <= 0 || cores <= 1) return nullptr;
  orvikasr_spin::Governor governor;
  Reading before;
  if (!read_machine(before, mask, static_cast<double>(hz))) return nullptr;
  bool computing = false;
  for (;;) {
    const timespec pause{computing ? 0 : 1, computing ? 100'000'000L : 0L};
    nanosleep(&pause, nullptr);
    Reading now;
    if (!read_machine(now, mask, static_cast<double>(hz))) break;
    const double window = now.at - before.at;
    if (window <= 0) continue;
    const double own = now.own - before.own;
    const double others = (now.busy - before.busy - own) / window;
    computing = own / window > 0.05;
    const auto team = static_cast<int>(__atomic_load_n(&gomp_managed_threads, __ATOMIC_RELAXED));
    const bool long_spin = governor.step(others > 0 ? others : 0, static_cast<int>(cores), team);
    __atomic_store_n(&gomp_spin_count_var, long_spin ? orvikasr_spin::kLongSpin : orvikasr_spin::kShortSpin,
                     __ATOMIC_RELAXED);
    before = now;
  }
  // Without readings the spin stays the short one.
  __atomic_store_n(&gomp_spin_count_var, orvikasr_spin::kShortSpin, __ATOMIC_RELAXED);
  return nullptr;
}

// The default goes into the environment, where libgomp reads it, and so
// into that of every program this process starts (the transcription worker
// among them); the second variable tells such a child that the setting is
// the engine's own and not the user's, so that it watches too.
constexpr const char* kOwnSetting = "ORVIKASR_SPIN_DEFAULT";

[[gnu::constructor(101)]] void default_thread_wait() {
  const char* spin = std::getenv("GOMP_SPINCOUNT");
  const char* own = std::getenv(kOwnSetting);
  const bool inherited = spin != nullptr && own != nullptr && std::strcmp(spin, own) == 0;
  if (std::getenv("OMP_WAIT_POLICY") != nullptr || (spin != nullptr && !inherited)) return;
  if (spin == nullptr) {
    ::setenv("GOMP_SPINCOUNT", "1000", 0);
    ::setenv(kOwnSetting, "1000", 1);
  }
  if (&gomp_spin_count_var == nullptr || &gomp_managed_threads == nullptr) return;
  if (__atomic_exchange_n(&orvikasr_spin_watch_started, 1, __ATOMIC_ACQ_REL) != 0) return;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  if (pthread_create(&t, &attr, watch, nullptr) == 0) pthread_setname_np(t, "spin-watch");
  pthread_attr_destroy(&attr);
}

}  // namespace
