// The choice between a short and a long barrier spin for ggml's compute
// threads (thread_wait.cpp holds the watcher that applies it), kept apart
// from the watcher so that it can be tried on readings of any machine.
//
// A window's reading is the CPU time the CPUs this process may run on were
// busy (from their lines of /proc/stat) less the time this process took:
// the rest of the machine's load on those CPUs, which does not change with
// how long this process's own threads spin, and which work on CPUs outside
// the process's mask does not add to. A virtual machine's steal (the time
// its host ran something else while a CPU of it had work) is not that
// load: it comes with this process's own busy CPUs, whatever they spin,
// and a guest whose host shares its cores counts a core or two of it
// beside a team of every core, where the short spin would put every
// thread to sleep at each of a graph's barriers (Qwen3-ASR's encoder on
// 8 threads took 400 to 730 ms so, 240 ms on the long spin). The long spin
// holds while that load leaves a core free for every thread the OpenMP
// runtime keeps for the process, give or take half a core for the
// readings' jiffy rounding (so a team of every core of a quiet mask spins
// long, and one beside a busy process does not); it is taken after two such
// windows in a row, and left at the first window that does not leave the
// cores.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvikasr_spin {

inline constexpr unsigned long long kShortSpin = 1000;
inline constexpr unsigned long long kLongSpin = 30000;
inline constexpr int kWindowsBeforeLong = 2;

// The busy jiffies of the CPUs `on(cpu)` accepts, summed over the "cpuN"
// lines of /proc/stat's text without their idle, I/O-wait and steal fields
// (a kernel may leave out the fields after idle); false when no line of
// such a CPU is there. A line cut off at the end of `text` is left out.
template <class On>
inline bool busy_jiffies_of(const char* text, On on, uint64_t& busy) {
  busy = 0;
  bool any = false;
  for (const char* line = text; line != nullptr && *line != '\0';) {
    const char* end = std::strchr(line, '\n');
    if (end == nullptr) break;
    if (std::strncmp(line, "cpu", 3) == 0 && line[3] >= '0' && line[3] <= '9') {
      char* after = nullptr;
      const long cpu = std::strtol(line + 3, &after, 10);
      unsigned long long f[8] = {};  // user nice system idle iowait irq softirq steal
      const int n = std::sscanf(after, "%llu %llu %llu %llu %llu %llu %llu %llu", &f[0], &f[1], &f[2], &f[3], &f[4],
                                &f[5], &f[6], &f[7]);
      if (n >= 4 && cpu >= 0 && on(static_cast<int>(cpu))) {
        busy += f[0] + f[1] + f[2] + f[5] + f[6];
        any = true;
      }
    }
    line = end + 1;
  }
  return any;
}

struct Governor {
  int streak = 0;  // windows in a row that left the cores
  bool long_spin = false;

  // One window: `others` cores' worth of the rest of the machine's load on
  // `cores` cores, with `team` threads kept by the OpenMP runtime. Returns
  // whether the spin is the long one after it.
  bool step(double others, int cores, int team) {
    const bool room = team > 1 && static_cast<double>(cores) - others >= static_cast<double>(team) - 0.5;
    streak = room ? streak + 1 : 0;
    long_spin = room && (long_spin || streak >= kWindowsBeforeLong);
    return long_spin;
  }
};

}  // namespace orvikasr_spin
