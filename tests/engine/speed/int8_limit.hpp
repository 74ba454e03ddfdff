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

// The 256-bit forms' loops are written out in assembly: with sixteen
// registers GCC keeps the accumulators (an array, and named ones too) on
// the stack across the steps, and the rate it then measures is that of
// the stores and the loads, not of the instruction.
__attribute__((target("avx2,avxvnni"))) inline int64_t chains_avx_vnni(int32_t seed) {
  __m256i c0 = _mm256_set1_epi32(seed), c1 = c0, c2 = c0, c3 = c0, c4 = c0, c5 = c0, c6 = c0, c7 = c0, c8 = c0, c9 = c0,
          c10 = c0, c11 = c0;
  const __m256i a = _mm256_set1_epi32(seed * 3 + 1), b = _mm256_set1_epi32(seed * 5 + 2);
  int64_t steps = kSteps;
#define ENGINE_BENCH_DP(n) "%{vex%} vpdpbusd %[b], %[a], %" #n "\n\t"
  asm volatile("1:\n\t" ENGINE_BENCH_DP(0) ENGINE_BENCH_DP(1) ENGINE_BENCH_DP(2) ENGINE_BENCH_DP(3) ENGINE_BENCH_DP(4)
                   ENGINE_BENCH_DP(5) ENGINE_BENCH_DP(6) ENGINE_BENCH_DP(7) ENGINE_BENCH_DP(8) ENGINE_BENCH_DP(9)
                       ENGINE_BENCH_DP(10) ENGINE_BENCH_DP(11) "dec %[n]\n\tjnz 1b"
               : "+x"(c0), "+x"(c1), "+x"(c2), "+x"(c3), "+x"(c4), "+x"(c5), "+x"(c6), "+x"(c7), "+x"(c8), "+x"(c9),
                 "+x"(c10), "+x"(c11), [n] "+r"(steps)
               : [a] "x"(a), [b] "x"(b)
               : "cc");
#undef ENGINE_BENCH_DP
  const __m256i acc[12] = {c0, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11};
  keep(acc, sizeof(acc));
  return kSteps * 12 * 32;
}

// The AVX2 form's step: multiply-add of bytes into pairs, of pairs into
// 32 bits, then the add (three instructions per 32 byte products), in
// eight chains: four words of bytes against two, each pair once (the
// sixteen registers: eight sums, the six operands, the ones and the
// pairs between the two multiply-adds).
__attribute__((target("avx2"))) inline int64_t chains_avx2(int32_t seed) {
  __m256i c0 = _mm256_set1_epi32(seed), c1 = c0, c2 = c0, c3 = c0, c4 = c0, c5 = c0, c6 = c0, c7 = c0;
  const __m256i a0 = _mm256_set1_epi32(seed * 0x01010101 & 0x3f3f3f3f);
  const __m256i a1 = _mm256_add_epi8(a0, _mm256_set1_epi8(1)), a2 = _mm256_add_epi8(a0, _mm256_set1_epi8(2)),
                a3 = _mm256_add_epi8(a0, _mm256_set1_epi8(3));
  const __m256i b0 = _mm256_set1_epi8(3), b1 = _mm256_set1_epi8(5);
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i t;
  int64_t steps = kSteps;
#define ENGINE_BENCH_MADD(c, a, b) \
  "vpmaddubsw %[" b "], %[" a "], %[t]\n\tvpmaddwd %[o], %[t], %[t]\n\tvpaddd %[t], %" c ", %" c "\n\t"
  asm volatile(
      "1:\n\t" ENGINE_BENCH_MADD("0", "a0", "b0") ENGINE_BENCH_MADD("1", "a1", "b0") ENGINE_BENCH_MADD("2", "a2", "b0")
          ENGINE_BENCH_MADD("3", "a3", "b0") ENGINE_BENCH_MADD("4", "a0", "b1") ENGINE_BENCH_MADD("5", "a1", "b1")
              ENGINE_BENCH_MADD("6", "a2", "b1") ENGINE_BENCH_MADD("7", "a3", "b1") "dec %[n]\n\tjnz 1b"
      : "+x"(c0), "+x"(c1), "+x"(c2), "+x"(c3), "+x"(c4), "+x"(c5), "+x"(c6), "+x"(c7), [t] "=&x"(t), [n] "+r"(steps)
      : [a0] "x"(a0), [a1] "x"(a1), [a2] "x"(a2), [a3] "x"(a3), [b0] "x"(b0), [b1] "x"(b1), [o] "x"(ones)
      : "cc");
#undef ENGINE_BENCH_MADD
  const __m256i acc[8] = {c0, c1, c2, c3, c4, c5, c6, c7};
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
  alignas(32) int32_t words[4];  // the rows' words, broadcast from memory as the kernel broadcasts them
  for (int i = 0; i < 4; ++i) words[i] = (seed + i) * 0x01010101 & 0x3f3f3f3f;
  __m256 out[4];
  for (int i = 0; i < 4; ++i) out[i] = _mm256_setzero_ps();
  const __m256i w = _mm256_set1_epi8(3);
  const __m256i ones = _mm256_set1_epi16(1);
  __m256 scale = _mm256_set1_ps(1e-3f);
  for (int64_t s = 0; s < kSteps / 8; ++s) {
    asm volatile("" : "+x"(scale));
    __m256i c0 = _mm256_setzero_si256(), c1 = c0, c2 = c0, c3 = c0, aw, x, t;
#pragma GCC unroll 8
    for (int word = 0; word < 8; ++word) {
      // The kernel's word: the weights' magnitudes, each row's word with
      // the weights' signs, then the two multiply-adds and the add.
#define ENGINE_BENCH_ROW(c, at)                                                  \
  "vpbroadcastd " at                                                             \
  "(%[p]), %[x]\n\tvpsignb %[w], %[x], %[x]\n\tvpmaddubsw %[x], %[aw], %[t]\n\t" \
  "vpmaddwd %[o], %[t], %[t]\n\tvpaddd %[t], %[" c "], %[" c "]\n\t"
      asm volatile(
          "vpsignb %[w], %[w], %[aw]\n\t" ENGINE_BENCH_ROW("c0", "0") ENGINE_BENCH_ROW("c1", "4")
              ENGINE_BENCH_ROW("c2", "8") ENGINE_BENCH_ROW("c3", "12")
          : [c0] "+x"(c0), [c1] "+x"(c1), [c2] "+x"(c2), [c3] "+x"(c3), [aw] "=&x"(aw), [x] "=&x"(x), [t] "=&x"(t)
          : [w] "x"(w), [o] "x"(ones), [p] "r"(words), "m"(words));
#undef ENGINE_BENCH_ROW
    }
    const __m256i acc[4] = {c0, c1, c2, c3};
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
