// The machine's limits that a benchmark prints its figures beside: the
// single-precision matrix product rate of ggml's CPU backend at given shapes
// and the memory read bandwidth, both measured here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvikasr_testkit {

// GFLOP/s of an F32 product [k x m] * [k x n] on ggml's CPU backend with
// `threads` threads (best of `reps` runs after one warm-up).
double measured_sgemm_gflops(int64_t m, int64_t n, int64_t k, int threads, int reps = 3);

// GB/s read from a buffer of `bytes` (well beyond the caches) by `threads`
// threads summing it (best of `reps`).
double measured_read_gbps(size_t bytes, int threads, int reps = 3);

// Peak resident set of the process so far, in MiB.
double peak_rss_mib();

}  // namespace orvikasr_testkit
