// The threads a graph computes on: the count the session asked for, capped
// at the cores of the process's affinity mask that the rest of the machine
// leaves free, and never below the count that measures fastest beside a
// machine full of other work.
//
// A graph runs as a sequence of steps with every compute thread meeting at
// a barrier after each one. Where the other processes keep every core busy,
// each of those threads gets a share of a core, and a step waits for the
// thread that the scheduler put aside last: a decoding pass of hundreds of
// short steps then runs tens to hundreds of times slower on eight threads,
// and fastest on one, which waits for nobody. An encoder's long steps lose
// less, and on two threads still finish sooner than on one.
//
// The rule is the application's too (cpu_load/cpu_load.h): the others' load
// per CPU over a window (the busy share of each CPU from /proc/stat, less
// what this process's own threads ran there, scaled up to the machine's
// runnable threads of /proc/loadavg less this process's own), the free
// cores those loads leave in the mask, and the floor standing in for the
// measured count. The first reading is taken where a session opens and
// warms up (`start`), so that a process that never computes reads nothing;
// the next ones at a compute whose last reading is older than a tenth of a
// second, on the thread that computes; the others use the last count. The
// engine's graphs give the same bits on any thread count, so a cap changes
// the time of a call and never its result.
//
// All functions are safe to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "cpu_load/cpu_load.h"
#include "ggml-backend.h"

namespace orvikasr::core_threads {

// The counts that measured fastest with twice as many busy processes as
// cores: a decoding pass of one token (hundreds of short steps, where one
// thread waits for nobody), and an encoder's or a prefill's long products.
// A cap never goes below the floor of its work (nor above the count asked
// for).
inline constexpr int kDecodeFloor = 1;
inline constexpr int kEncodeFloor = 2;

// The floor of a decoder's pass over `rows` rows: a few (a token, or one for
// each beam of a search) make a pass of hundreds of short steps; a prompt's
// rows make products long enough to share.
inline constexpr int pass_floor(long long rows) { return rows <= 8 ? kDecodeFloor : kEncodeFloor; }

// Reads the affinity mask's CPUs and cores and takes the first reading of
// the machine's load, once for the process (later calls return at once).
// Called where a session opens and warms up, off the path of its calls:
// the first compute then finds a reading to measure its window from, and
// none of the computes allocates. A compute that finds no reading takes it
// itself (and then allocates).
void start();

// The threads a compute asked for `requested` takes now (at least 1, at
// most `requested`). May read the machine's load first (a few files of
// /proc, well under a millisecond).
int for_compute(int requested, int floor);

// Sets a CPU backend's threads to for_compute(requested, floor); nothing
// for another backend or null.
void set_cpu_threads(ggml_backend_t backend, int requested, int floor);
// The same for every CPU backend of a scheduler, with one count for all.
void set_sched_threads(ggml_backend_sched_t sched, int requested, int floor);

// What the computes of this process were given so far, for its tests and
// benchmarks.
struct Counts {
  uint64_t computes = 0;  // calls of for_compute
  uint64_t capped = 0;    // of them, given fewer threads than asked for
  int last = 0;           // the threads the last one was given
  int fewest = 0;         // the fewest any was given (0 before the first)
  uint64_t readings = 0;  // readings of the machine's load taken so far (reset_counts keeps them)
};
Counts counts();
void reset_counts();

// One of this process's threads, from its /proc/self/task/<id>/stat line:
// the CPU it last ran on, its CPU time in clock ticks (user and system),
// and whether it is running or ready to run.
struct OwnTask {
  int cpu = -1;
  uint64_t ticks = 0;
  bool running = false;
};
// False when `line` is not such a line.
bool parse_task_stat(std::string_view line, OwnTask& out);

// The readings of one moment: the machine's CPU times (/proc/stat, clock
// ticks), its runnable threads (/proc/loadavg; -1 unknown), and this
// process's threads by id. Its maps take their memory from `arena` (the
// heap by default): the readings a compute takes come out of storage of
// their own, so that no compute allocates.
struct Reading {
  explicit Reading(std::pmr::memory_resource* arena = std::pmr::get_default_resource()) : cpus(arena), own(arena) {}
  double at = 0;  // seconds, any monotonic origin
  std::pmr::map<int, cpu_load::CpuTime> cpus;
  int runnable = -1;
  std::pmr::map<int, OwnTask> own;
};
// Reading from the texts of /proc/stat and /proc/loadavg and the lines of
// the process's task stat files (by thread id).
Reading reading_of(double at, std::string_view proc_stat, std::string_view loadavg,
                   const std::map<int, std::string>& task_stats);

// The count for a compute asked for `requested` threads after the window
// from `before` to `after`, over the CPUs of `mask`; `requested` itself
// where the readings tell nothing. Its working storage comes from `scratch`.
int cap_threads(const std::vector<cpu_load::LogicalCpu>& mask, const Reading& before, const Reading& after, int requested,
                int floor, std::pmr::memory_resource* scratch = std::pmr::get_default_resource());

}  // namespace orvikasr::core_threads
