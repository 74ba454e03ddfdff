// How many CPU cores a compute job of this process should use: the physical
// cores it may run on (hyper-threads of one core count once, CPUs outside
// the process's affinity mask not at all), less those other work keeps busy
// right now. A product of the tiled kernels gains nothing from a second
// hyper-thread of a core and loses much on a core another process holds, so
// on a loaded machine fewer threads finish sooner and cost less CPU.
//
// The readings come from Linux's /sys and /proc; where they cannot be read
// the hardware parallelism stands in, and every count is at least 1.
#pragma once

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
// /proc/loadavg ("running/total"); none when the text does not read.
int runnable_threads(std::string_view loadavg);

// `physical` less the runnable threads other than the caller's own one,
// within 1..physical.
int free_cores(int physical, int runnable);

// The physical cores of this process's affinity mask.
int physical_cores();
// The physical cores no other work keeps busy now (1..physical_cores()).
int free_physical_cores();

}  // namespace brelvo::cpu
