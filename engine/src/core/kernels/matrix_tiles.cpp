#include "core/kernels/matrix_tiles.h"

#include "core/kernels/simd_math.h"
#include "core/runtime/env.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>

namespace orvikasr::core_matrix_tiles {

#if defined(__x86_64__)

namespace {

#define TILE_TARGET __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512bf16,f16c,amx-tile,amx-bf16")))

// AMX-TILE and AMX-BF16 in CPUID, and the system's leave: Linux hands a
// process the tile data state only once it asks (arch_prctl
// ARCH_REQ_XCOMP_PERM for XTILEDATA), for all of its threads; without it
// the first tile instruction faults.
bool machine_has_tiles() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  constexpr unsigned kAmxBf16 = 1u << 22;
  constexpr unsigned kAmxTile = 1u << 24;
  if ((d & kAmxBf16) == 0 || (d & kAmxTile) == 0) return false;
  constexpr long kReqXcompPerm = 0x1023;
  constexpr long kXtileData = 18;
  return syscall(SYS_arch_prctl, kReqXcompPerm, kXtileData) == 0;
}

// The tiles' layout: 0 and 1 the panel's halves (16 rows of 32 values), 2
// and 3 two blocks of rounded rows (16 pairs of 16 rows' two values), 4 to
// 7 the four 16 x 16 sums.
struct alignas(64) TileConfig {
  uint8_t palette = 1;
  uint8_t start_row = 0;
  uint8_t reserved[14] = {};
  uint16_t colsb[16] = {};
  uint8_t rows[16] = {};
};
static_assert(sizeof(TileConfig) == 64, "the tile configuration is 64 bytes");

// Q8_0: an F16 scale, then 32 signed values.
struct WeightBlock {
  uint16_t d;
  int8_t qs[32];
};
static_assert(sizeof(WeightBlock) == 34, "Q8_0 block layout");

// r[i] (row i of a 16 x 16 block) becomes r[j] (column j): the pairs of
// rows interleaved, then the fours, then the 128-bit quarters across the
// four vectors that hold each column's quarters.
TILE_TARGET inline void transpose16(__m512 r[16]) {
  __m512 t[16];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  __m512 u[16];  // u[4g + c]: in quarter q, column 4q + c of rows 4g .. 4g + 3
#pragma GCC unroll 4
  for (int g = 0; g < 4; ++g) {
    u[4 * g] = _mm512_shuffle_ps(t[4 * g], t[4 * g + 2], 0x44);
    u[4 * g + 1] = _mm512_shuffle_ps(t[4 * g], t[4 * g + 2], 0xEE);
    u[4 * g + 2] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0x44);
    u[4 * g + 3] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0xEE);
  }
#pragma GCC unroll 4
  for (int c = 0; c < 4; ++c) {
    const __m512 s0 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0x44);
    const __m512 s1 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0xEE);
    const __m512 s2 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0x44);
    const __m512 s3 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0xEE);
    r[c] = _mm512_shuffle_f32x4(s0, s2, 0x88);
    r[4 + c] = _mm512_shuffle_f32x4(s0, s2, 0xDD);
    r[8 + c] = _mm512_shuffle_f32x4(s1, s3, 0x88);
    r[12 + c] = _mm512_shuffle_f32x4(s1, s3, 0xDD);
  }
}

TILE_TARGET inline __m512 activate(__m512 v, core_gemm_q8::Gelu gelu, const float* table) {
  switch (gelu) {
    case core_gemm_q8::Gelu::kErf:
      return core_simd_math::gelu_erf16(v);
    case core_gemm_q8::Gelu::kTanhTable:
      return core_simd_math::gelu_table16(table, v);
    case core_gemm_q8::Gelu::kSilu:
      return core_simd_math::silu16(v);
    case core_gemm_q8::Gelu::kNone:
      break;
  }
  return v;
}

inline __mmask16 first_lanes(int64_t n) {
  return static_cast<__mmask16>(n >= 16 ? 0xFFFF : n <= 0 ? 0 : (1u << n) - 1);
}

// Two rows of 16 values as 16 pairs: lanes 2j and 2j + 1 of the result
// a[j] and b[j], rounded.
TILE_TARGET inline __m512i pairs_of(__m512 a, __m512 b) {
  const __m512i order = _mm512_set_epi16(31, 15, 30, 14, 29, 13, 28, 12, 27, 11, 26, 10, 25, 9, 24, 8, 23, 7, 22, 6, 21,
                                         5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
  return _mm512_permutexvar_epi16(order, (__m512i)_mm512_cvtne2ps_pbh(b, a));
}

// Rows 16 x 16 values of a tile's sums with the rows past `rows` zero,
// stored as pairs of its rows: pair q (rows 2q, 2q + 1) at out + q x 32.
TILE_TARGET inline void store_row_pairs(__m512 v[16], int64_t rows, uint16_t* out) {
  const __mmask16 live = first_lanes(rows);
#pragma GCC unroll 8
  for (int q = 0; q < 8; ++q) {
    const __m512i p = pairs_of(_mm512_maskz_mov_ps(live, v[2 * q]), _mm512_maskz_mov_ps(live, v[2 * q + 1]));
    _mm512_storeu_si512(out + q * 32, p);
  }
}

}  // namespace

bool available() {
  static const bool ok = core_simd_math::cpu_has_avx512_bf16() &&
                         orvikasr_env::flag("ORVIKASR_MATRIX_TILES", orvikasr_env::Rule::kOnUnlessFirstCharZero) &&
                         machine_has_tiles();
  return ok;
}

TILE_TARGET void round_block(const float* x, int64_t ldx, int64_t rows, int64_t k, uint16_t* out) {
  for (int64_t c = 0; c < k; c += 32) {
    __m512 r[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      if (i < rows) {
        const float* v = x + i * ldx + c;
        r[i] = (__m512)_mm512_cvtne2ps_pbh(_mm512_loadu_ps(v + 16), _mm512_loadu_ps(v));
      } else {
        r[i] = _mm512_setzero_ps();
      }
    }
    // Word w of row i is its pair w: the transposition puts pair w of the
    // 16 rows side by side.
    transpose16(r);
#pragma GCC unroll 16
    for (int w = 0; w < 16; ++w) _mm512_storeu_ps(out + (c / 2 + w) * 32, r[w]);
  }
}

TILE_TARGET void weight_panel(const void* const rows[kPanelRows], int64_t nb, uint16_t* out) {
  for (int i = 0; i < kPanelRows; ++i) {
    uint16_t* dst = out + (i / 16) * 512 + (i % 16) * 32;
    const auto* blocks = static_cast<const WeightBlock*>(rows[i]);
    if (blocks == nullptr) {
      for (int64_t b = 0; b < nb; ++b) _mm512_storeu_si512(dst + b * 1024, _mm512_setzero_si512());
      continue;
    }
    for (int64_t b = 0; b < nb; ++b) {
      const __m512 d = _mm512_set1_ps(_cvtsh_ss(blocks[b].d));
      const __m128i q0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[b].qs));
      const __m128i q1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[b].qs + 16));
      // d x q is exact in F32 (11 by 8 bits); the one rounding is to BF16.
      const __m512 f0 = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(q0)), d);
      const __m512 f1 = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(q1)), d);
      _mm512_storeu_si512(dst + b * 1024, (__m512i)_mm512_cvtne2ps_pbh(f1, f0));
    }
  }
}

__attribute__((target("amx-tile"))) void begin() {
  static const TileConfig config = [] {
    TileConfig c;
    for (int t = 0; t < 8; ++t) {
      c.rows[t] = 16;
      c.colsb[t] = 64;
    }
    return c;
  }();
  _tile_loadconfig(&config);
}

__attribute__((target("amx-tile"))) void done() { _tile_release(); }

__attribute__((target("amx-tile,amx-bf16"))) void sums(const uint16_t* panel, const uint16_t* rows, int64_t nb,
                                                       float* out) {
  const uint16_t* second = rows + nb * 512;
  // (the tiles' asm names no memory: the barriers order it with the plain
  // loads and stores around it)
  __asm__ volatile("" ::: "memory");
  _tile_zero(4);
  _tile_zero(5);
  _tile_zero(6);
  _tile_zero(7);
  for (int64_t b = 0; b < nb; ++b) {
    _tile_loadd(0, panel + b * 1024, 64);
    _tile_loadd(1, panel + b * 1024 + 512, 64);
    _tile_loadd(2, rows + b * 512, 64);
    _tile_loadd(3, second + b * 512, 64);
    _tile_dpbf16ps(4, 0, 2);
    _tile_dpbf16ps(5, 0, 3);
    _tile_dpbf16ps(6, 1, 2);
    _tile_dpbf16ps(7, 1, 3);
  }
  _tile_stored(4, out, 64);
  _tile_stored(5, out + 256, 64);
  _tile_stored(6, out + 512, 64);
  _tile_stored(7, out + 768, 64);
  __asm__ volatile("" ::: "memory");
}

TILE_TARGET void store_rows(const float* sums, int64_t valid_rows, int64_t valid_cols, const float* bias,
                            core_gemm_q8::Gelu gelu, const float* table, float* out, int64_t ldo) {
  for (int half = 0; half < 2; ++half) {
    const __mmask16 cols = first_lanes(valid_cols - 16 * half);
    if (cols == 0) continue;
    const __m512 b = bias != nullptr ? _mm512_maskz_loadu_ps(cols, bias + 16 * half) : _mm512_setzero_ps();
    for (int block = 0; block < 2; ++block) {
      const int64_t rows = std::min<int64_t>(16, valid_rows - 16 * block);
      if (rows <= 0) continue;
      const float* s = sums + (2 * half + block) * 256;
      __m512 v[16];
#pragma GCC unroll 16
      for (int i = 0; i < 16; ++i) v[i] = _mm512_loadu_ps(s + 16 * i);
      transpose16(v);
      for (int64_t j = 0; j < rows; ++j) {
        __m512 y = v[j];
        if (bias != nullptr) y = _mm512_add_ps(y, b);
        _mm512_mask_storeu_ps(out + (16 * block + j) * ldo + 16 * half, cols, activate(y, gelu, table));
      }
    }
  }
}

TILE_TARGET void store_pairs(const float* sums, int64_t valid_rows, const float* bias, core_gemm_q8::Gelu gelu,
                             const float* table, uint16_t* rows, int64_t width, int64_t c0) {
  for (int half = 0; half < 2; ++half) {
    for (int block = 0; block < 2; ++block) {
      const float* s = sums + (2 * half + block) * 256;
      __m512 v[16];
#pragma GCC unroll 16
      for (int i = 0; i < 16; ++i) {
        __m512 y = _mm512_loadu_ps(s + 16 * i);
        if (bias != nullptr) y = _mm512_add_ps(y, _mm512_set1_ps(bias[16 * half + i]));
        v[i] = activate(y, gelu, table);
      }
      store_row_pairs(v, valid_rows - 16 * block, rows + block * block_values(width) + (c0 + 16 * half) / 2 * 32);
    }
  }
}

TILE_TARGET void store_gated_pairs(const float* sums, int64_t valid_rows, uint16_t* rows, int64_t width, int64_t c0) {
  for (int block = 0; block < 2; ++block) {
    const float* gate = sums + block * 256;
    const float* up = sums + (2 + block) * 256;
    __m512 v[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      v[i] = _mm512_mul_ps(core_simd_math::silu16(_mm512_loadu_ps(gate + 16 * i)), _mm512_loadu_ps(up + 16 * i));
    }
    store_row_pairs(v, valid_rows - 16 * block, rows + block * block_values(width) + c0 / 2 * 32);
  }
}

#else

bool available() { return false; }
void round_block(const float*, int64_t, int64_t, int64_t, uint16_t*) {}
void weight_panel(const void* const[kPanelRows], int64_t, uint16_t*) {}
void begin() {}
void done() {}
void sums(const uint16_t*, const uint16_t*, int64_t, float*) {}
void store_rows(const float*, int64_t, int64_t, const float*, core_gemm_q8::Gelu, const float*, float*, int64_t) {}
void store_pairs(const float*, int64_t, const float*, core_gemm_q8::Gelu, const float*, uint16_t*, int64_t, int64_t) {}
void store_gated_pairs(const float*, int64_t, uint16_t*, int64_t, int64_t) {}

#endif

}  // namespace orvikasr::core_matrix_tiles
