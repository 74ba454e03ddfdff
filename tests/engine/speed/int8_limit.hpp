// The 8-bit dot-product rate the engine benchmarks divide the FLOPs of
// Q8_0 products by: the widest form this process's 8-bit products take
// (core_gemm_q8::form(): AVX-512 VNNI, AVX-VNNI or AVX2's multiply-add of
// bytes), run as independent chains of the instruction with no memory
// traffic on `threads` threads at once, counted as two operations per
// byte product (a multiply and an add, as FLOPs count them). No product
// with its loads and scales reaches it; it is the ceiling the instruction
// allows, as the sgemm rate is for F32.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/kernels/gemm_q8.h"

namespace engine_bench {

namespace int8_detail {

constexpr int64_t kSteps = 1 << 23;

// Keeps a loop's accumulators from the optimiser: their bytes reach a
// volatile.
inline void keep(const void* values, size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(values);
  unsigned char x = 0;
  for (size_t i = 0; i < bytes; ++i) x ^= p[i];
  volatile unsigned char sink = x;
  (void)sink;
}

#if defined(__x86_64__)
// Each returns the byte products its loop formed.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline int64_t chains_avx512(int32_t seed) {
  __m512i acc[12];
  for (int i = 0; i < 12; ++i) acc[i] = _mm512_set1_epi32(seed + i);
  const __m512i a = _mm512_set1_epi32(seed * 3 + 1), b = _mm512_set1_epi32(seed * 5 + 2);
  for (int64_t s = 0; s < kSteps; ++s) {
    // Unrolled, the chains stay in registers; a loop over the array keeps
    // them in memory and measures the stores' latency instead.
#pragma GCC unroll 16
    for (int i = 0; i < 12; ++i) acc[i] = _mm512_dpbusd_epi32(acc[i], a, b);
  }
  keep(acc, sizeof(acc));
  return kSteps * 12 * 64;
}

__attribute__((target("avx2,avxvnni"))) inline int64_t chains_avx_vnni(int32_t seed) {
  __m256i acc[12];
  for (int i = 0; i < 12; ++i) acc[i] = _mm256_set1_epi32(seed + i);
  const __m256i a = _mm256_set1_epi32(seed * 3 + 1), b = _mm256_set1_epi32(seed * 5 + 2);
  for (int64_t s = 0; s < kSteps; ++s) {
#pragma GCC unroll 16
    for (int i = 0; i < 12; ++i) acc[i] = _mm256_dpbusd_avx_epi32(acc[i], a, b);
  }
  keep(acc, sizeof(acc));
  return kSteps * 12 * 32;
}

// The AVX2 form's words: each chain's bytes, broadcast from memory as the
// kernel broadcasts its rows' words (the multiply-adds do not depend on the
// sums, so bytes the compiler could see would be multiplied once, not once
// a step).
inline int32_t avx2_words[8];

// The AVX2 form's step: multiply-add of bytes into pairs, of pairs into
// 32 bits, then the add (three instructions per 32 byte products).
__attribute__((target("avx2"))) inline int64_t chains_avx2(int32_t seed) {
  __m256i acc[8];
  for (int i = 0; i < 8; ++i) {
    acc[i] = _mm256_set1_epi32(seed + i);
    avx2_words[i] = (seed + i) * 0x01010101 & 0x3f3f3f3f;
  }
  const __m256i b = _mm256_set1_epi8(3);
  const __m256i ones = _mm256_set1_epi16(1);
  for (int64_t s = 0; s < kSteps; ++s) {
    asm volatile("" ::: "memory");
#pragma GCC unroll 16
    for (int i = 0; i < 8; ++i) {
      const __m256i a = _mm256_set1_epi32(avx2_words[i]);
      acc[i] = _mm256_add_epi32(acc[i], _mm256_madd_epi16(_mm256_maddubs_epi16(a, b), ones));
    }
  }
  keep(acc, sizeof(acc));
  return kSteps * 8 * 32;
}

// The same instructions with what a Q8_0 product adds per block of 32
// byte products, as its kernels do it: the block's sums start at the
// weights' correction, then each accumulator's sum is converted to F32 and
// added to its output times the weight scale times the row's scale (a
// conversion, a multiply and a fused multiply-add per eight VNNI steps).
// Where the multiply and the fused multiply-add share the VNNI's ports,
// this is the most a product of Q8_0 blocks can reach.
// The rows' scales, read from memory as the kernels broadcast them.
constexpr float kRowScales[6] = {1e-3f, 2e-3f, 3e-3f, 4e-3f, 5e-3f, 6e-3f};

// Twelve accumulators (six rows of two groups of 16 columns), the rows'
// scales read from memory as the kernel broadcasts them.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline int64_t blocks_avx512(int32_t seed) {
  constexpr __mmask16 kAll = 0xFFFF;
  __m512 out[12];
  for (int i = 0; i < 12; ++i) out[i] = _mm512_setzero_ps();
  __m512i c = _mm512_set1_epi32(-128 * seed);
  const __m512i a = _mm512_set1_epi32(seed * 3 + 1), b = _mm512_set1_epi32(seed * 5 + 2);
  __m512 scale[2] = {_mm512_set1_ps(1e-3f), _mm512_set1_ps(2e-3f)};  // the two groups' weight scales
  for (int64_t s = 0; s < kSteps / 8; ++s) {
    // The scales and the corrections are a new block's each step; each
    // accumulator starts apart from the others (no two chains are the
    // same sums).
    asm volatile("" : "+v"(scale[0]), "+v"(scale[1]), "+v"(c));
    __m512i acc[12];
#pragma GCC unroll 16
    for (int i = 0; i < 12; ++i) acc[i] = _mm512_add_epi32(c, _mm512_set1_epi32(i));
#pragma GCC unroll 8
    for (int word = 0; word < 8; ++word) {
#pragma GCC unroll 16
      for (int i = 0; i < 12; ++i) acc[i] = _mm512_dpbusd_epi32(acc[i], a, b);
    }
#pragma GCC unroll 16
    for (int i = 0; i < 12; ++i) {
      const __m512 sd = _mm512_mul_ps(scale[i % 2], _mm512_set1_ps(kRowScales[i / 2]));
      out[i] = _mm512_fmadd_ps(_mm512_maskz_cvtepi32_ps(kAll, acc[i]), sd, out[i]);
    }
  }
  keep(out, sizeof(out));
  return kSteps / 8 * 8 * 12 * 64;
}

// The 256-bit forms' block step over four rows of eight columns: each
// row's sum converted and added to its output times the weight scale times
// the row's scale; then the outputs kept from the optimiser.
__attribute__((target("avx2,fma"), always_inline)) inline void scale_blocks8(__m256* out, const __m256i* acc,
                                                                             __m256 scale) {
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    out[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[i]), _mm256_mul_ps(scale, _mm256_set1_ps(kRowScales[i])), out[i]);
  }
}

__attribute__((target("avx2,fma,avxvnni"))) inline int64_t blocks_avx_vnni(int32_t seed) {
  __m256 out[4];
  for (int i = 0; i < 4; ++i) out[i] = _mm256_setzero_ps();
  __m256i c = _mm256_set1_epi32(-128 * seed);
  const __m256i a = _mm256_set1_epi32(seed * 3 + 1), b = _mm256_set1_epi32(seed * 5 + 2);
  __m256 scale = _mm256_set1_ps(1e-3f);
  for (int64_t s = 0; s < kSteps / 8; ++s) {
    asm volatile("" : "+v"(scale), "+v"(c));
    __m256i acc[4];
#pragma GCC unroll 8
    for (int i = 0; i < 4; ++i) acc[i] = _mm256_add_epi32(c, _mm256_set1_epi32(i));  // (four chains, not one)
#pragma GCC unroll 8
    for (int word = 0; word < 8; ++word) {
#pragma GCC unroll 8
      for (int i = 0; i < 4; ++i) acc[i] = _mm256_dpbusd_avx_epi32(acc[i], a, b);
    }
    scale_blocks8(out, acc, scale);
  }
  keep(out, sizeof(out));
  return kSteps / 8 * 8 * 4 * 32;
}

__attribute__((target("avx2,fma"))) inline int64_t blocks_avx2(int32_t seed) {
  __m256 out[4];
  for (int i = 0; i < 4; ++i) out[i] = _mm256_setzero_ps();
  for (int i = 0; i < 8; ++i) avx2_words[i] = (seed + i) * 0x01010101 & 0x3f3f3f3f;
  __m256i b = _mm256_set1_epi8(3);
  const __m256i ones = _mm256_set1_epi16(1);
  __m256 scale = _mm256_set1_ps(1e-3f);
  for (int64_t s = 0; s < kSteps / 8; ++s) {
    asm volatile("" : "+v"(scale));
    __m256i acc[4];
#pragma GCC unroll 8
    for (int i = 0; i < 4; ++i) acc[i] = _mm256_setzero_si256();
#pragma GCC unroll 1
    for (int word = 0; word < 8; ++word) {
      // The kernel's word: the weights' magnitudes, the rows' signs, then
      // the two multiply-adds and the add (a new weight word each time).
      asm volatile("" : "+v"(b)::"memory");
      const __m256i aw = _mm256_sign_epi8(b, b);
#pragma GCC unroll 8
      for (int i = 0; i < 4; ++i) {
        const __m256i x = _mm256_set1_epi32(avx2_words[i]);
        acc[i] = _mm256_add_epi32(acc[i], _mm256_madd_epi16(_mm256_maddubs_epi16(aw, _mm256_sign_epi8(x, b)), ones));
      }
    }
    scale_blocks8(out, acc, scale);
  }
  keep(out, sizeof(out));
  return kSteps / 8 * 8 * 4 * 32;
}
#endif

// The byte products one thread formed in form f's loop: the plain chains,
// or with the Q8_0 block's scales (`blocks`).
inline int64_t run(orvikasr::core_gemm_q8::Form f, int32_t seed, bool blocks) {
#if defined(__x86_64__)
  switch (f) {
    case orvikasr::core_gemm_q8::Form::kAvx512Vnni:
      return blocks ? blocks_avx512(seed) : chains_avx512(seed);
    case orvikasr::core_gemm_q8::Form::kAvxVnni:
      return blocks ? blocks_avx_vnni(seed) : chains_avx_vnni(seed);
    case orvikasr::core_gemm_q8::Form::kAvx2:
      return blocks ? blocks_avx2(seed) : chains_avx2(seed);
    default:
      return 0;
  }
#else
  (void)f;
  (void)seed;
  (void)blocks;
  return 0;
#endif
}

}  // namespace int8_detail

// The sum of `threads` threads' rates, the best of three rounds: the
// threads start together and each times its own `work(thread, round)`
// (which returns the operations it did), so that the sum is the ceiling of
// that many cores, which a scheduler that puts two of them on one core for
// a while (as this kind of virtual machine does after idle time) would
// otherwise halve.
template <class Work>
double best_rate_of_threads(int threads, const Work& work) {
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<double> rates(static_cast<size_t>(threads), 0.0);
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < threads) {
        }
        const auto t0 = std::chrono::steady_clock::now();
        const double ops = work(t, round);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        rates[static_cast<size_t>(t)] = ops / s;
      });
    }
    for (std::thread& th : pool) th.join();
    double sum = 0;
    for (double r : rates) sum += r;
    best = std::max(best, sum);
  }
  return best;
}

namespace int8_detail {

// Operations per second (two per byte product) on `threads` threads; 0
// where there is no 8-bit form.
inline double rate(int threads, bool blocks) {
  const orvikasr::core_gemm_q8::Form f = orvikasr::core_gemm_q8::form();
  if (f == orvikasr::core_gemm_q8::Form::kNone) return 0;
  return best_rate_of_threads(
      threads, [f, blocks](int t, int round) { return 2.0 * static_cast<double>(run(f, t + round, blocks)); });
}

}  // namespace int8_detail

// The 8-bit chains' operations per second on `threads` threads.
inline double int8_ops_per_second(int threads) { return int8_detail::rate(threads, /*blocks=*/false); }

// The same for the Q8_0 block step (int8_detail::blocks_*): the most a
// product of Q8_0 weights reaches on this machine, below the rate above by
// the block's scales.
inline double q8_block_ops_per_second(int threads) { return int8_detail::rate(threads, /*blocks=*/true); }

}  // namespace engine_bench
