// How many CPU cores a compute job of this process should use: the physical
// cores it may run on, weighed by the work the rest of the machine runs on
// those same cores (the readings and the rule are cpu_load/cpu_load.h's,
// which the speech engine's compute threads follow too), with the count
// that measures fastest now found by a short probe of barrier-synchronised
// work, as a model's graph is run, at 1, 2, 4 … threads.
#pragma once

#include <vector>

#include "cpu_load/cpu_load.h"

namespace brelvo::cpu {

using cpu_load::choose_threads;
using cpu_load::count_physical_cores;
using cpu_load::cpu_loads;
using cpu_load::CpuTime;
using cpu_load::LogicalCpu;
using cpu_load::parse_proc_stat;
using cpu_load::parse_schedstat;
using cpu_load::runnable_threads;
using cpu_load::ThreadChoice;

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
