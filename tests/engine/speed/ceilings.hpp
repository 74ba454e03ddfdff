// The machine's ceilings the engine benchmarks divide by, measured in the
// same run as the stage: the F32 fused multiply-add rate of the widest
// vectors the engine's F32 kernels take (AVX-512 or AVX2, under the
// ORVIKASR_CPU_ISA cap), two FLOPs per lane, and the 8-bit dot-product rate
// of int8_limit.hpp, both as independent chains of the instruction with no
// memory traffic on `threads` threads at once; beside them, that 8-bit rate
// with the scales of a Q8_0 block, which no product of Q8_0 weights passes. No product with its loads
// reaches either; they are what the instructions allow, the same for every
// shape (a library's rate on one shape is not a ceiling: a stage can beat
// it). Where the machine has the matrix tiles (AMX-BF16), whose BF16
// products the engine runs a Q8_0 weight's products of many rows on, their
// rate too: chains of the tile instruction into four sums tiles, two
// operations a multiply-add. A stage's limit is its F32 FLOPs at the FMA
// rate plus its weight products at the faster of the VNNI and the tile
// rates (the BF16 attention products still count at the FMA rate: the
// limit is loose there); pct_limit = limit / time.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "core/kernels/matrix_tiles.h"
#include "core/kernels/simd_math.h"
#include "int8_limit.hpp"

namespace engine_bench {

namespace fma_detail {

constexpr int64_t kSteps = 1 << 23;

#if defined(__x86_64__)
// Each returns the FLOPs its chains formed.
__attribute__((target("avx512f"))) inline int64_t chains_avx512(float seed) {
  __m512 acc[12];
  for (int i = 0; i < 12; ++i) acc[i] = _mm512_set1_ps(seed + static_cast<float>(i));
  const __m512 a = _mm512_set1_ps(0.999999f), b = _mm512_set1_ps(1e-7f);
  for (int64_t s = 0; s < kSteps; ++s) {
#pragma GCC unroll 16
    for (int i = 0; i < 12; ++i) acc[i] = _mm512_fmadd_ps(acc[i], a, b);
  }
  int8_detail::keep(acc, sizeof(acc));
  return kSteps * 12 * 16 * 2;
}

__attribute__((target("avx2,fma"))) inline int64_t chains_avx2(float seed) {
  __m256 acc[12];
  for (int i = 0; i < 12; ++i) acc[i] = _mm256_set1_ps(seed + static_cast<float>(i));
  const __m256 a = _mm256_set1_ps(0.999999f), b = _mm256_set1_ps(1e-7f);
  for (int64_t s = 0; s < kSteps; ++s) {
#pragma GCC unroll 16
    for (int i = 0; i < 12; ++i) acc[i] = _mm256_fmadd_ps(acc[i], a, b);
  }
  int8_detail::keep(acc, sizeof(acc));
  return kSteps * 12 * 8 * 2;
}
#endif

inline int64_t chains(float seed) {
#if defined(__x86_64__)
  namespace sm = orvikasr::core_simd_math;
  if (sm::kernels_may_use(sm::Isa::kAvx512)) return chains_avx512(seed);
  if (sm::kernels_may_use(sm::Isa::kAvx2)) return chains_avx2(seed);
#endif
  (void)seed;
  return 0;
}

}  // namespace fma_detail

namespace tile_detail {

constexpr int64_t kSteps = 1 << 18;

#if defined(__x86_64__)
// Four sums tiles, each a chain of kSteps products of two loaded tiles.
__attribute__((target("amx-tile,amx-bf16"))) inline int64_t chains_bf16() {
  alignas(64) static const uint16_t operand[16 * 32] = {};
  alignas(64) float sums[256];
  orvikasr::core_matrix_tiles::begin();
  _tile_zero(4);
  _tile_zero(5);
  _tile_zero(6);
  _tile_zero(7);
  _tile_loadd(0, operand, 64);
  _tile_loadd(1, operand, 64);
  _tile_loadd(2, operand, 64);
  _tile_loadd(3, operand, 64);
  for (int64_t s = 0; s < kSteps; ++s) {
    _tile_dpbf16ps(4, 0, 2);
    _tile_dpbf16ps(5, 0, 3);
    _tile_dpbf16ps(6, 1, 2);
    _tile_dpbf16ps(7, 1, 3);
  }
  _tile_stored(4, sums, 64);
  orvikasr::core_matrix_tiles::done();
  int8_detail::keep(sums, sizeof(sums));
  return kSteps * 4 * 16 * 16 * 32 * 2;
}
#endif

}  // namespace tile_detail

// The tiles' BF16 operations per second on `threads` threads (two per
// multiply-add); 0 where the machine has no tiles.
inline double tile_ops_per_second(int threads) {
#if defined(__x86_64__)
  if (!orvikasr::core_matrix_tiles::available()) return 0;
  return best_rate_of_threads(threads, [](int, int) { return static_cast<double>(tile_detail::chains_bf16()); });
#else
  (void)threads;
  return 0;
#endif
}

// F32 FLOP/s on `threads` threads (as int8_ops_per_second).
inline double fma_flops_per_second(int threads) {
  return best_rate_of_threads(threads, [](int t, int round) {
    return static_cast<double>(fma_detail::chains(1.0f + static_cast<float>(t + round)));
  });
}

struct Ceilings {
  double fma = 0;        // F32 FLOP/s
  double vnni = 0;       // 8-bit operations/s (0: no 8-bit form)
  double q8_blocks = 0;  // the same with the Q8_0 block's scales (q8_block_ops_per_second)
  double tiles = 0;      // the tiles' BF16 operations/s (0: no tiles)

  // Seconds of `f32_flops` at the FMA rate and `int8_ops` at the faster of
  // the VNNI and the tile rates (at the FMA rate where there is neither, as
  // the engine then runs them in F32).
  double seconds(double f32_flops, double int8_ops) const {
    const double f = fma > 0 ? f32_flops / fma : 0;
    const double weights = std::max(vnni, tiles);
    return f + (int8_ops <= 0 ? 0 : weights > 0 ? int8_ops / weights : fma > 0 ? int8_ops / fma : 0);
  }
};

// Both ceilings on `threads` threads; measured after the stage's calls, so
// that its threads do not compete with them.
inline Ceilings measure_ceilings(int threads) {
  return {fma_flops_per_second(threads), int8_ops_per_second(threads), q8_block_ops_per_second(threads),
          tile_ops_per_second(threads)};
}

// The counters every encoder benchmark sets from them: fma_GFLOPS,
// vnni_GOPS, limit_ms, pct_limit, and the shares of each ceiling the
// stage's products reach on their own (pct_fma: the F32 FLOPs over the
// time at the FMA rate; pct_vnni: the 8-bit operations so; pct_q8_blocks:
// the 8-bit operations at the Q8_0 block step's rate, q8_blocks_GOPS, which
// the block scales hold below the VNNI rate). `extra_s` adds
// a part of the limit that is not a product's (bytes read at the measured
// bandwidth).
template <class State>
void set_ceiling_counters(State& state, const Ceilings& c, double f32_flops, double int8_ops, double best_s,
                          double extra_s = 0) {
  state.counters["fma_GFLOPS"] = c.fma * 1e-9;
  if (c.vnni > 0) state.counters["vnni_GOPS"] = c.vnni * 1e-9;
  if (c.tiles > 0) state.counters["tiles_GOPS"] = c.tiles * 1e-9;
  const double limit = c.seconds(f32_flops, int8_ops) + extra_s;
  state.counters["limit_ms"] = limit * 1e3;
  if (best_s <= 0) return;
  state.counters["pct_limit"] = 100.0 * limit / best_s;
  if (f32_flops > 0 && c.fma > 0) state.counters["pct_fma"] = 100.0 * f32_flops / best_s / c.fma;
  if (int8_ops > 0 && c.vnni > 0) state.counters["pct_vnni"] = 100.0 * int8_ops / best_s / c.vnni;
  if (int8_ops > 0 && c.q8_blocks > 0) {
    state.counters["q8_blocks_GOPS"] = c.q8_blocks * 1e-9;
    state.counters["pct_q8_blocks"] = 100.0 * int8_ops / best_s / c.q8_blocks;
  }
}

// The same as one printed line, for the benchmarks with a main of their own.
inline void print_ceiling_line(const Ceilings& c, double f32_flops, double int8_ops, double best_s) {
  const double limit = c.seconds(f32_flops, int8_ops);
  std::printf(
      "    ceilings: FMA %.0f GFLOP/s, VNNI %.0f GOPS, Q8_0 blocks %.0f GOPS, tiles %.0f GOPS; limit %.1f ms, "
      "pct_limit "
      "%.1f, pct_fma %.1f, pct_vnni %.1f, pct_q8_blocks %.1f\n",
      c.fma * 1e-9, c.vnni * 1e-9, c.q8_blocks * 1e-9, c.tiles * 1e-9, limit * 1e3,
      best_s > 0 ? 100.0 * limit / best_s : 0.0, best_s > 0 && c.fma > 0 ? 100.0 * f32_flops / best_s / c.fma : 0.0,
      best_s > 0 && c.vnni > 0 ? 100.0 * int8_ops / best_s / c.vnni : 0.0,
      best_s > 0 && c.q8_blocks > 0 ? 100.0 * int8_ops / best_s / c.q8_blocks : 0.0);
}

}  // namespace engine_bench
