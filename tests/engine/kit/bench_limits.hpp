// What a benchmark reports of the process beside its figures. The machine's
// limits themselves (the sgemm rate with the best kernel, the multi-threaded
// read bandwidth) come from tests/engine/speed/sgemm_limit.hpp and
// read_bandwidth.hpp, the one measurement every engine benchmark uses.
#pragma once

namespace orvikasr_testkit {

// Peak resident set of the process since the start or the last
// reset_peak_rss(), in MiB.
double peak_rss_mib();

// Starts a new peak measurement (the kernel's high-water mark is cleared), so
// that one model's peak is not hidden by an earlier, larger one.
void reset_peak_rss();

}  // namespace orvikasr_testkit
