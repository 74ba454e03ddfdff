// What a benchmark reports of the process beside its figures. The machine's
// limits themselves (the sgemm rate with the best kernel, the multi-threaded
// read bandwidth) come from tests/engine/speed/sgemm_limit.hpp and
// read_bandwidth.hpp, the one measurement every engine benchmark uses.
#pragma once

namespace orvikasr_testkit {

// Peak resident set of the process so far, in MiB.
double peak_rss_mib();

}  // namespace orvikasr_testkit
