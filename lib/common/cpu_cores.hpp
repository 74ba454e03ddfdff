// How many CPU cores a compute job of this process should use: the physical
// cores it may run on (hyper-threads of one core count once, CPUs outside
// the process's affinity mask not at all), weighed by the work the rest of
// the machine runs on those same cores. Work on CPUs outside the mask does
// not compete with this process and is left out.
//
// The rule, over the physical cores of the mask with the others' runnable
// threads on each: the free cores are those the others leave idle; the
// fastest count is the one that measures fastest at the current load (a
// short probe of barrier-synchronised work, as a model's graph is run, at
// 1, 2, 4 … threads), or, without a measurement, the one a fair-share
// scheduler would make fastest (T threads on the T least loaded cores
// finish after (1 + load of the T-th core) / T); the job takes the larger
// of the two. A product of the tiled kernels gains nothing from a second
// hyper-thread of a core, and on a loaded machine a few threads still
// finish sooner than one.
//
// The readings come from Linux's /sys and /proc (per-CPU figures from
// /proc/schedstat where the kernel keeps them, else /proc/stat's busy times
// scaled to the machine's runnable threads of /proc/loadavg); where they
// cannot be read the hardware parallelism stands in, and every count is at
// least 1.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

namespace brelvo::cpu {

// One logical CPU: its number and the physical core it belongs to.
struct LogicalCpu {
  int cpu = 0;
  int package = 0;
  int core = 0;
};

// The distinct (package, core) pairs among `cpus`; at least 1.
int count_physical_cores(const std::vector<LogicalCpu>& cpus);

// Threads running or ready to run on the machine, from the fourth field of
// /proc/loadavg ("running/total"); none (-1) when the text does not read.
int runnable_threads(std::string_view loadavg);

// Cumulative time of one CPU: busy and in all (any unit, the same for both).
struct CpuTime {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
// The "cpuN" lines of /proc/stat (busy: all but idle and I/O wait).
std::map<int, CpuTime> parse_proc_stat(std::string_view text);
// The "cpuN" lines of /proc/schedstat: busy = time run, total = time run
// plus time waited on the run queue, both in nanoseconds.
std::map<int, CpuTime> parse_schedstat(std::string_view text);

// The other work's runnable threads per CPU over a window between two
// readings. From schedstat readings (`queued` true) each CPU's run and
// wait time over `seconds` of wall time; from /proc/stat readings each
// CPU's busy share, scaled so that the shares add up to `runnable` threads
// when more of them were runnable than CPUs were busy; `own` of those
// `runnable` are the caller's (the thread that read them) and not counted.
std::map<int, double> cpu_loads(const std::map<int, CpuTime>& before, const std::map<int, CpuTime>& after, bool queued,
                                double seconds, int runnable, double own);

struct ThreadChoice {
  int physical = 1;       // physical cores of the mask
  int free = 1;           // cores the other work leaves idle (load below one half)
  int fastest = 1;        // the count measured (or, without a measurement, estimated) fastest
  bool measured = false;  // whether `fastest` was measured
  int threads = 1;        // max(free, fastest), within 1..physical
};
// The choice over the mask's CPUs, with the others' load per CPU number
// (CPUs absent from `loads` are idle; CPUs of `loads` outside the mask are
// not looked at) and the count measured fastest (0: none, the fair-share
// estimate stands in). Hyper-threads of one core add their loads.
ThreadChoice choose_threads(const std::vector<LogicalCpu>& mask, const std::map<int, double>& loads,
                            int measured_fastest = 0);

// The thread counts a probe tries up to `most`: 1, 2, 4 … and `most`.
std::vector<int> probe_counts(int most);
// The count among `probe_counts(most)` whose share of `rounds` rounds of
// barrier-synchronised work (a fixed amount per round, split evenly) ends
// soonest now: the best of two tries each. Blocks the caller for the probe
// (a few tenths of a second on a loaded machine).
int measure_fastest_threads(int most, int rounds = 16);

// The CPUs of this process's affinity mask with their cores.
std::vector<LogicalCpu> affinity_cpus();
// The physical cores of this process's affinity mask.
int physical_cores();
// The choice for this process now: two readings a short window apart and
// the probe (blocks the caller for both).
ThreadChoice current_thread_choice();

}  // namespace brelvo::cpu
