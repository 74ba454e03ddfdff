#include "core/kernels/matrix_tiles.h"

#include "core/kernels/cache_lines.h"
#include "core/kernels/simd_math.h"
#include "core/runtime/env.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include "core/kernels/intrinsics.h"
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <vector>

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

// The tiles' layout: 0 and 1 two blocks of rounded rows (16 rows of 32
// values), 2 and 3 the panel's halves (16 pairs of 16 weight rows' two
// values), 4 to 7 the four 16 x 16 sums.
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

// Row i of a block of rounded rows, 32 values: lo the first 16 and hi the
// next, rounded; zeros where the row is past `live`.
TILE_TARGET inline void store_rounded_row(__m512 lo, __m512 hi, bool live, uint16_t* out) {
  const __m512i v = live ? (__m512i)_mm512_cvtne2ps_pbh(hi, lo) : _mm512_setzero_si512();
  _mm512_storeu_si512(out, v);
}

// The four sums tiles zeroed; their products: tiles 0 and 1 (16 rows
// each) by tiles 2 and 3 (16 columns each) into 4 to 7: tile 4 + 2 x a + b
// rows tile a's by columns tile b's.
__attribute__((target("amx-tile"))) inline void zero_sums() {
  // (the tiles' asm names no memory: the barriers order it with the plain
  // loads and stores around it)
  __asm__ volatile("" ::: "memory");
  _tile_zero(4);
  _tile_zero(5);
  _tile_zero(6);
  _tile_zero(7);
}

__attribute__((target("amx-tile,amx-bf16"))) inline void four_products() {
  _tile_dpbf16ps(4, 0, 2);
  _tile_dpbf16ps(5, 0, 3);
  _tile_dpbf16ps(6, 1, 2);
  _tile_dpbf16ps(7, 1, 3);
}

// The products of tile 2 alone (into 4 and 6), for a last column tile with
// no second beside it.
__attribute__((target("amx-tile,amx-bf16"))) inline void two_products() {
  _tile_dpbf16ps(4, 0, 2);
  _tile_dpbf16ps(6, 1, 2);
}

// Row i (of `live`, at most 32) of a pair of 16 x 16 sums tiles (`first`
// the rows 0-15, `second` 16-31) to out + i x ldo, `cols` values.
inline void copy_live_rows(const float* first, const float* second, int64_t live, int64_t cols, float* out,
                           int64_t ldo) {
  for (int64_t i = 0; i < live; ++i) {
    std::memcpy(out + i * ldo, (i < 16 ? first : second) + (i % 16) * 16, static_cast<size_t>(cols) * sizeof(float));
  }
}

// The sums tiles to the first `live` rows of out (ldo apart): tiles 4 and
// 6 the first 16 columns, 5 and 7 the next 16 where `two`.
__attribute__((target("amx-tile"))) inline void store_sums(float* o, int64_t ldo, int64_t live, bool two) {
  if (live == 32) {
    _tile_stored(4, o, ldo * 4);
    _tile_stored(6, o + 16 * ldo, ldo * 4);
    if (two) {
      _tile_stored(5, o + 16, ldo * 4);
      _tile_stored(7, o + 16 * ldo + 16, ldo * 4);
    }
    __asm__ volatile("" ::: "memory");
    return;
  }
  alignas(64) float part[4][256];
  _tile_stored(4, part[0], 64);
  _tile_stored(5, part[1], 64);
  _tile_stored(6, part[2], 64);
  _tile_stored(7, part[3], 64);
  __asm__ volatile("" ::: "memory");
  copy_live_rows(part[0], part[2], live, 16, o, ldo);
  if (two) copy_live_rows(part[1], part[3], live, 16, o + 16, ldo);
}

// The 32 rows the tiles read from `rows` (ld apart, `live` of them real):
// the rows themselves where all 32 are; else the first `width` values of
// each copied into `pad`, the rows past the live ones zero (ld then set to
// `width`).
inline const uint16_t* live_rows(const uint16_t* rows, int64_t& ld, int64_t live, int64_t width,
                                 core_cache_lines::LineVector<uint16_t>& pad) {
  if (live == 32 || width == 0) return rows;
  pad.assign(static_cast<size_t>(32 * width), 0);
  for (int64_t i = 0; i < live; ++i) {
    std::memcpy(pad.data() + i * width, rows + i * ld, static_cast<size_t>(width) * sizeof(uint16_t));
  }
  ld = width;
  return pad.data();
}

// Values [from, from + count) of each live row (count at most 32) as the
// rows of a tile, with zeros after them and in the rows past the live ones.
inline void tail_rows(const uint16_t* rows, int64_t ld, int64_t live, int64_t from, int64_t count,
                      uint16_t (*tail)[32]) {
  std::memset(tail, 0, 32 * 32 * sizeof(uint16_t));
  for (int64_t i = 0; i < live; ++i) {
    std::memcpy(tail[i], rows + i * ld + from, static_cast<size_t>(count) * sizeof(uint16_t));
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
    uint16_t* dst = out + c / 32 * 512;
    for (int64_t i = 0; i < 16; ++i) {
      const bool live = i < rows;
      const float* v = x + (live ? i : 0) * ldx + c;
      store_rounded_row(_mm512_loadu_ps(v), _mm512_loadu_ps(v + 16), live, dst + i * 32);
    }
  }
}

namespace {

// Block b of a panel (weight_panel's layout) from 32 weight rows.
TILE_TARGET inline void panel_block(const void* const rows[kPanelRows], int64_t b, uint16_t* out) {
  // q as the float 3 x 2^22 + q (its bits 0x4B400000 + q), then one fused
  // (3 x 2^22 + q) x d - 3 x 2^22 x d: the product is exact, 3 x 2^22 x d
  // too (2 by 11 bits), and so is d x q (11 by 8 bits), so the one
  // rounding is to BF16.
  const __m512i magic = _mm512_set1_epi32(0x4B400000);
  for (int half = 0; half < 2; ++half) {
    // Row c's 32 values of the block, rounded: word p its pair p.
    __m512 v[16];
#pragma GCC unroll 16
    for (int c = 0; c < 16; ++c) {
      const auto* blocks = static_cast<const WeightBlock*>(rows[16 * half + c]);
      if (blocks == nullptr) {
        v[c] = _mm512_setzero_ps();
        continue;
      }
      const float ds = _cvtsh_ss(blocks[b].d);
      const __m512 d = _mm512_set1_ps(ds);
      const __m512 shift = _mm512_set1_ps(-12582912.0f * ds);
      const __m128i q0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[b].qs));
      const __m128i q1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[b].qs + 16));
      const __m512 v0 = _mm512_castsi512_ps(_mm512_add_epi32(_mm512_cvtepi8_epi32(q0), magic));
      const __m512 v1 = _mm512_castsi512_ps(_mm512_add_epi32(_mm512_cvtepi8_epi32(q1), magic));
      v[c] = (__m512)_mm512_cvtne2ps_pbh(_mm512_fmadd_ps(v1, d, shift), _mm512_fmadd_ps(v0, d, shift));
    }
    // Transposed, vector p holds in word c row c's pair p: the 16 rows'
    // pairs side by side.
    core_simd_math::transpose16(v);
    uint16_t* dst = out + b * 1024 + half * 512;
#pragma GCC unroll 16
    for (int p = 0; p < 16; ++p) _mm512_storeu_ps(dst + p * 32, v[p]);
  }
}

}  // namespace

TILE_TARGET void weight_panel(const void* const rows[kPanelRows], int64_t nb, uint16_t* out) {
  for (int64_t b = 0; b < nb; ++b) panel_block(rows, b, out);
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

namespace {

// Rows [r0, r1) of the 32 of an epilogue.
TILE_TARGET void epilogue_rows(const Epilogue& e, int64_t r0, int64_t r1) {
  using Kind = Epilogue::Kind;
  for (int64_t r = r0; r < r1; ++r) {
    const int64_t block = r / 16, i = r % 16;
    const bool live = r < e.valid_rows;
    if (e.kind == Kind::kRows) {
      if (!live) continue;
      for (int half = 0; half < 2; ++half) {
        const __mmask16 cols = first_lanes(e.valid_cols - 16 * half);
        if (cols == 0) continue;
        __m512 y = _mm512_loadu_ps(e.sums + (2 * block + half) * 256 + 16 * i);
        if (e.bias != nullptr) y = _mm512_add_ps(y, _mm512_maskz_loadu_ps(cols, e.bias + 16 * half));
        _mm512_mask_storeu_ps(e.out + r * e.ldo + 16 * half, cols, activate(y, e.gelu, e.table));
      }
      continue;
    }
    const float* lo = e.sums + 2 * block * 256 + 16 * i;
    const float* hi = lo + 256;
    uint16_t* dst = e.rows + block * block_values(e.width) + e.c0 / 32 * 512 + i * 32;
    if (e.kind == Kind::kPairs) {
      __m512 y0 = _mm512_setzero_ps(), y1 = _mm512_setzero_ps();
      if (live) {
        y0 = _mm512_loadu_ps(lo);
        y1 = _mm512_loadu_ps(hi);
        if (e.bias != nullptr) {
          y0 = _mm512_add_ps(y0, _mm512_loadu_ps(e.bias));
          y1 = _mm512_add_ps(y1, _mm512_loadu_ps(e.bias + 16));
        }
        y0 = activate(y0, e.gelu, e.table);
        y1 = activate(y1, e.gelu, e.table);
      }
      store_rounded_row(y0, y1, live, dst);
    } else if (e.kind == Kind::kGatedPairs) {
      __m256i h = _mm256_setzero_si256();
      if (live) {
        h = (__m256i)_mm512_cvtneps_pbh(
            _mm512_mul_ps(core_simd_math::silu16(_mm512_loadu_ps(lo)), _mm512_loadu_ps(hi)));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + e.c0 % 32), h);
    }
  }
}

}  // namespace

TILE_TARGET void sums(const uint16_t* panel, const uint16_t* rows, int64_t nb, float* out, const Epilogue& beside,
                      const PanelJob& make) {
  const uint16_t* second = rows + nb * 512;
  const bool pending = beside.kind != Epilogue::Kind::kNone;
  zero_sums();
  for (int64_t b = 0; b < nb; ++b) {
    _tile_loadd(0, rows + b * 512, 64);
    _tile_loadd(1, second + b * 512, 64);
    _tile_loadd(2, panel + b * 1024, 64);
    _tile_loadd(3, panel + b * 1024 + 512, 64);
    four_products();
    if (pending) epilogue_rows(beside, b * 32 / nb, (b + 1) * 32 / nb);
    if (make.out != nullptr) panel_block(make.rows, b, make.out);
  }
  _tile_stored(4, out, 64);
  _tile_stored(5, out + 256, 64);
  _tile_stored(6, out + 512, 64);
  _tile_stored(7, out + 768, 64);
  __asm__ volatile("" ::: "memory");
}

void finish(const Epilogue& e) {
  if (e.kind != Epilogue::Kind::kNone) epilogue_rows(e, 0, 32);
}

__attribute__((target("avx512f,amx-tile,amx-bf16"))) void attention_scores(const uint16_t* q, int64_t ldq, int64_t rows,
                                                                           int64_t width, const uint16_t* keys,
                                                                           int64_t b0, int64_t b1, float scale,
                                                                           float* out, int64_t ldo) {
  const int64_t full = width / 32;  // whole tiles of 32 values
  const int64_t tail = width % 32;  // 16 values past them, or none
  const int64_t chunks = full + (tail > 0 ? 1 : 0);
  const int64_t block = (width / 2 + 15) / 16 * 16 * 32;  // values of one block of 16 keys in the pack
  thread_local core_cache_lines::LineVector<uint16_t> pad;
  alignas(64) uint16_t a_tail[32][32];
  begin();
  for (int64_t r = 0; r < rows; r += 32) {
    const int64_t live = std::min<int64_t>(32, rows - r);
    int64_t lda = ldq;
    const uint16_t* a = live_rows(q + r * ldq, lda, live, 32 * full, pad);
    // The last 16 values of each row, then zeros (the pack's pairs past
    // the row are zeros too).
    if (tail > 0) tail_rows(q + r * ldq, ldq, live, 32 * full, tail, a_tail);
    for (int64_t kb = b0; kb < b1; kb += 2) {
      const bool two = kb + 1 < b1;
      const uint16_t* k0 = keys + kb * block;
      const uint16_t* k1 = k0 + block;
      zero_sums();
      for (int64_t c = 0; c < chunks; ++c) {
        if (c < full) {
          _tile_loadd(0, a + 32 * c, lda * 2);
          _tile_loadd(1, a + 16 * lda + 32 * c, lda * 2);
        } else {
          _tile_loadd(0, a_tail[0], 64);
          _tile_loadd(1, a_tail[16], 64);
        }
        _tile_loadd(2, k0 + c * 512, 64);
        if (two) {
          _tile_loadd(3, k1 + c * 512, 64);
          four_products();
        } else {
          two_products();
        }
      }
      float* o = out + r * ldo + (kb - b0) * 16;
      store_sums(o, ldo, live, two);
      // The scale on the sums just stored, while they are in the first-level
      // cache.
      __asm__ volatile("" ::: "memory");
      const __m512 sc = _mm512_set1_ps(scale);
      for (int64_t i = 0; i < live; ++i) {
        float* row = o + i * ldo;
        _mm512_storeu_ps(row, _mm512_mul_ps(_mm512_loadu_ps(row), sc));
        if (two) _mm512_storeu_ps(row + 16, _mm512_mul_ps(_mm512_loadu_ps(row + 16), sc));
      }
    }
  }
  done();
}

__attribute__((target("avx512f,amx-tile,amx-bf16"))) void attention_values(const uint16_t* p, int64_t ldp, int64_t rows,
                                                                           int64_t t0, int64_t pairs,
                                                                           const uint16_t* values, int64_t width,
                                                                           float* out, int64_t ldo) {
  const int64_t blocks = width / 16;  // of the pack's 16 columns
  const int64_t full = pairs / 16 * 16;
  const int64_t tail = pairs - full;
  thread_local core_cache_lines::LineVector<uint16_t> pad;
  alignas(64) uint16_t a_tail[32][32];
  alignas(64) uint16_t b_tail[2][16][32];
  begin();
  for (int64_t r = 0; r < rows; r += 32) {
    const int64_t live = std::min<int64_t>(32, rows - r);
    int64_t lda = ldp;
    const uint16_t* a = live_rows(p + r * ldp, lda, live, 2 * full, pad);
    // The last pairs short of 16, with zeros after them.
    if (tail > 0) tail_rows(p + r * ldp, ldp, live, 2 * full, 2 * tail, a_tail);
    for (int64_t cb = 0; cb < blocks; cb += 2) {
      const bool two = cb + 1 < blocks;
      zero_sums();
      for (int64_t t = 0; t < full; t += 16) {
        const uint16_t* v0 = values + ((t0 + t) * blocks + cb) * 32;
        _tile_loadd(0, a + 2 * t, lda * 2);
        _tile_loadd(1, a + 16 * lda + 2 * t, lda * 2);
        _tile_loadd(2, v0, blocks * 64);
        if (two) {
          _tile_loadd(3, v0 + 32, blocks * 64);
          four_products();
        } else {
          two_products();
        }
      }
      if (tail > 0) {
        std::memset(b_tail, 0, sizeof(b_tail));
        for (int64_t i = 0; i < tail; ++i) {
          const uint16_t* v = values + ((t0 + full + i) * blocks + cb) * 32;
          std::memcpy(b_tail[0][i], v, 64);
          if (two) std::memcpy(b_tail[1][i], v + 32, 64);
        }
        __asm__ volatile("" ::: "memory");
        _tile_loadd(0, a_tail[0], 64);
        _tile_loadd(1, a_tail[16], 64);
        _tile_loadd(2, b_tail[0], 64);
        if (two) {
          _tile_loadd(3, b_tail[1], 64);
          four_products();
        } else {
          two_products();
        }
      }
      float* o = out + r * ldo + cb * 16;
      store_sums(o, ldo, live, two);
    }
  }
  done();
}

#else

bool available() { return false; }
void round_block(const float*, int64_t, int64_t, int64_t, uint16_t*) {}
void weight_panel(const void* const[kPanelRows], int64_t, uint16_t*) {}
void begin() {}
void done() {}
void sums(const uint16_t*, const uint16_t*, int64_t, float*, const Epilogue&, const PanelJob&) {}
void finish(const Epilogue&) {}
void attention_scores(const uint16_t*, int64_t, int64_t, int64_t, const uint16_t*, int64_t, int64_t, float, float*,
                      int64_t) {}
void attention_values(const uint16_t*, int64_t, int64_t, int64_t, int64_t, const uint16_t*, int64_t, float*, int64_t) {}

#endif

}  // namespace orvikasr::core_matrix_tiles
