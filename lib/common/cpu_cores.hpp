// How many CPU cores a compute job of this process should use: the physical
// cores it may run on, weighed by the work the rest of the machine runs on
// those same cores (the readings and the rule are cpu_load/cpu_load.h's,
// which the speech engine's compute threads follow too), this process's own
// threads taken out of the readings, and for a model kept loaded the count
// its own calls measured fastest at the current load (`PassTimes`).
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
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

// The thread counts a model's calls are timed at, up to `most`: 1, 2, 4 …
// and `most`.
std::vector<int> probe_counts(int most);

// The nanoseconds one thread ran plus those it waited to run, from its
// "/proc/self/task/N/schedstat" line ("run wait slices"); 0 when it does
// not read.
std::uint64_t parse_task_schedstat(std::string_view line);

// The others' runnable threads on the mask's CPUs once `own` of them (this
// process's mean runnable threads over the same window) are taken out:
// each CPU of the mask gives up the same share of its load, down to none.
// CPUs outside the mask keep theirs.
std::map<int, double> without_own(const std::vector<LogicalCpu>& mask, std::map<int, double> loads, double own);

// The times one kept model's calls took per thread count, and the count of
// its next call. Only counts from the free cores up are candidates (fewer
// would leave free cores idle): the first calls run at each candidate
// without a time yet, the largest first; after that a call runs on the
// larger of the free cores and the candidate with the least time per unit
// of work, so never below the count measured fastest at this load. A time
// far from the one kept for its count (more than twice or less than half)
// means the load changed: the other counts' times are dropped and taken
// again by the next calls. Pure: the caller times the calls.
//
// A model whose calls cut their work into pieces that each run on one
// thread to the end (a reranker's lanes) has no barrier where its threads
// wait for each other, yet its lanes share the cache and the memory's
// bandwidth with the rest of the machine: beside a busy machine's work a
// reranker's 100 pairs took 264 ms on 8 of 15 lanes and 341 to 493 ms on
// all 15. Made `independent`, its candidates start at half the cores (or
// the free ones, when more): half the lanes take at most twice the time,
// so a trial never costs a query more than one call's time again, while
// one lane beside a busy machine's work takes five times the call on all.
class PassTimes {
 public:
  explicit PassTimes(int physical, bool independent = false);

  int physical() const { return physical_; }
  // The count of the next call while `free` cores are free.
  int next(int free) const;
  // Whether every candidate while `free` cores are free has a time.
  bool tried(int free) const;
  // A call on `threads` took `seconds` for `units` of work (ignored unless
  // both are positive and finite).
  void record(int threads, double seconds, double units);
  // The candidate with the least time per unit while `free` cores are
  // free (ties to fewer); 0 before any has a time.
  int fastest(int free) const;
  // The seconds per unit kept for `threads`; 0 when none.
  double time_of(int threads) const;

 private:
  std::vector<int> candidates(int free) const;
  int physical_;
  bool independent_;
  std::map<int, double> per_unit_;
};

// The CPUs of this process's affinity mask with their cores.
std::vector<LogicalCpu> affinity_cpus();
// The physical cores of this process's affinity mask.
int physical_cores();
// The cores of the mask the rest of the machine leaves free now, this
// process's own threads not counted: over the window since the previous
// reading. The first reading waits 100 ms for a window of its own; a call
// within 2 s of the previous reading answers that one's count without
// reading again, so that a query does not wait for it. Reads /proc.
int free_cores_now();
// The choice for this process now: two readings 100 ms apart, this
// process's own threads not counted, and the fair-share estimate (blocks
// the caller for the window).
ThreadChoice current_thread_choice();

}  // namespace brelvo::cpu
