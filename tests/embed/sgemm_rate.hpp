// The machine's measured single-precision matrix product rate (a 1024-wide
// cblas_sgemm, five runs after a warm one), the benchmarks' reference for
// what their products could reach.
#pragma once

#include <cblas.h>

#include <chrono>
#include <vector>

namespace embed_bench {

inline double sgemm_gflops() {
  static const double rate = [] {
    const int n = 1024;
    std::vector<float> a(static_cast<size_t>(n) * n, 0.5f), c(a.size());
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, a.data(), n, 0.0f, c.data(), n);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, a.data(), n, 0.0f, c.data(),
                  n);
    }
    return 2.0 * n * n * n * 5 / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 1e9;
  }();
  return rate;
}

}  // namespace embed_bench
