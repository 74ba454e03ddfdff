#include "engine/kit/bench_limits.hpp"

#include <sys/resource.h>

namespace orvikasr_testkit {

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

}  // namespace orvikasr_testkit
