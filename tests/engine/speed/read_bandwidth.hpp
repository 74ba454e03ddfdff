// The read bandwidth the engine benchmarks divide a decode step's bytes by:
// a 1 GiB buffer read once by `threads` threads at once, each over its own
// contiguous share, with four vector accumulators per thread so that one
// core issues loads as fast as it can.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace engine_bench {

// Sum of the 64-bit words in [b, e) with four vector accumulators, so that
// one core issues loads as fast as it can (the bench builds at -O1).
__attribute__((target("avx2"))) inline uint64_t sum_words(const uint64_t* b, const uint64_t* e) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  for (; b + 16 <= e; b += 16) {
    a0 = _mm256_add_epi64(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)));
    a1 = _mm256_add_epi64(a1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 4)));
    a2 = _mm256_add_epi64(a2, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 8)));
    a3 = _mm256_add_epi64(a3, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 12)));
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes),
                     _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3)));
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// Read bandwidth of a 1 GiB buffer on `threads` threads, bytes per second.
inline double read_bandwidth(int threads) {
  const size_t n = (size_t{1} << 30) / sizeof(uint64_t);
  std::vector<uint64_t> buf(n, 1);
  std::vector<uint64_t> sums(static_cast<size_t>(threads));
  const auto read_all = [&] {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&, t] {
        const size_t b = n * static_cast<size_t>(t) / static_cast<size_t>(threads);
        const size_t e = n * static_cast<size_t>(t + 1) / static_cast<size_t>(threads);
        sums[static_cast<size_t>(t)] = sum_words(buf.data() + b, buf.data() + e);
      });
    }
    for (auto& th : ts) th.join();
  };
  read_all();  // warm-up: the pages are touched
  double s = 1e30;
  for (int r = 0; r < 3; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    read_all();
    s = std::min(s, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  volatile uint64_t sink = 0;
  for (uint64_t v : sums) sink = sink + v;
  return static_cast<double>(n * sizeof(uint64_t)) / s;
}

}  // namespace engine_bench
