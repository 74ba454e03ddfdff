#include "common/cpu_cores.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace brelvo::cpu {

namespace {

int hardware_threads() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

bool read_int_file(const std::string& path, int& out) {
  std::ifstream in(path);
  return static_cast<bool>(in >> out);
}

std::string read_text_file(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int count_physical_cores(const std::vector<LogicalCpu>& cpus) {
  std::set<std::pair<int, int>> cores;
  for (const LogicalCpu& c : cpus) cores.emplace(c.package, c.core);
  return std::max<int>(1, static_cast<int>(cores.size()));
}

int runnable_threads(std::string_view loadavg) {
  // "0.52 0.58 0.59 3/467 12345": the fourth field is running/total.
  std::size_t at = 0;
  for (int field = 0; field < 3; ++field) {
    at = loadavg.find(' ', at);
    if (at == std::string_view::npos) return -1;
    at = loadavg.find_first_not_of(' ', at);
    if (at == std::string_view::npos) return -1;
  }
  int running = -1;
  const char* begin = loadavg.data() + at;
  const auto [end, ec] = std::from_chars(begin, loadavg.data() + loadavg.size(), running);
  if (ec != std::errc() || end == begin || end == loadavg.data() + loadavg.size() || *end != '/') return -1;
  return running;
}

int free_cores(int physical, int runnable) {
  physical = std::max(1, physical);
  if (runnable < 0) return physical;
  const int others = std::max(0, runnable - 1);
  return std::clamp(physical - others, 1, physical);
}

int physical_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return hardware_threads();
  std::vector<LogicalCpu> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    const std::string topology = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    LogicalCpu c{cpu, 0, 0};
    if (!read_int_file(topology + "core_id", c.core) || !read_int_file(topology + "physical_package_id", c.package)) {
      // Without a topology each CPU of the mask counts as a core.
      return std::max(1, CPU_COUNT(&set));
    }
    cpus.push_back(c);
  }
  if (cpus.empty()) return hardware_threads();
  return count_physical_cores(cpus);
}

int free_physical_cores() { return free_cores(physical_cores(), runnable_threads(read_text_file("/proc/loadavg"))); }

}  // namespace brelvo::cpu
