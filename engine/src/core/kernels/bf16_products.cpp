#include "core/kernels/bf16_products.h"

#include "core/kernels/matrix_tiles.h"
#include "core/kernels/simd_math.h"

#if defined(__x86_64__)
#include "core/kernels/intrinsics.h"
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

namespace orvikasr::core_bf16 {
namespace {

constexpr int kMaxRows = kRowsPerCall;  // rows per tile call: 24 sums, four loads and a broadcast in 32 registers
constexpr int kMaxBlocks = 4;  // blocks of 16 keys or columns per tile call

int64_t pairs_of(int64_t width) { return (width + 1) / 2; }

// Whether the BF16 form's products of rows `width` wide run on the matrix
// tiles: where the machine has them, for widths of whole 16 values.
bool on_matrix_tiles(int64_t width) { return width % 16 == 0 && core_matrix_tiles::available(); }

// The pairs of a key pack's rows: on the tiles, padded with zero pairs to
// whole tiles of 16 (core_matrix_tiles::attention_scores).
int64_t key_pairs(int64_t width) { return on_matrix_tiles(width) ? (pairs_of(width) + 15) / 16 * 16 : pairs_of(width); }
int64_t blocks_of(int64_t n) { return (n + kKeyBlock - 1) / kKeyBlock; }

// Whether the F32 tiles run in their AVX-512 form (AVX-512 F, BW, DQ and
// VL under the kernels' cap; BF16 is not needed).
bool f32_avx512() { return core_simd_math::kernels_may_use(core_simd_math::Isa::kAvx512); }

#if defined(__x86_64__)

#define BF16_TARGET __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512bf16")))
// The F32 tiles' AVX-512 form, which needs no BF16 instruction.
#define F32_AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))

// 16 floats (the first `n` of them, the rest zero) rounded to BF16.
BF16_TARGET inline __m256i round16(const float* x, int64_t n) {
  const auto m = static_cast<__mmask16>(n >= 16 ? 0xFFFF : (1u << n) - 1);
  return reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(_mm512_maskz_loadu_ps(m, x)));
}

// What the tiles' sums take of E, the type of the rows and the packs: a
// BF16 pair per unit (the instruction's two products) or one F32 value.
template <typename E>
struct Unit;

template <>
struct Unit<Bf16> {
  static constexpr int64_t kValues = 2;
  BF16_TARGET static __m512bh spread(const Bf16* at) {
    int32_t w = 0;
    std::memcpy(&w, at, sizeof(w));
    return reinterpret_cast<__m512bh>(_mm512_set1_epi32(w));
  }
  BF16_TARGET static __m512bh load(const Bf16* at) { return reinterpret_cast<__m512bh>(_mm512_loadu_si512(at)); }
  BF16_TARGET static __m512 add_products(__m512 acc, __m512bh x, __m512bh w) { return _mm512_dpbf16_ps(acc, x, w); }
};

template <>
struct Unit<float> {
  static constexpr int64_t kValues = 1;
  F32_AVX512_TARGET static __m512 spread(const float* at) { return _mm512_set1_ps(*at); }
  F32_AVX512_TARGET static __m512 load(const float* at) { return _mm512_loadu_ps(at); }
  F32_AVX512_TARGET static __m512 add_products(__m512 acc, __m512 x, __m512 w) { return _mm512_fmadd_ps(x, w, acc); }
};

using Every = std::make_integer_sequence<int, kMaxRows * kMaxBlocks>;

// The tiles once on BF16 pairs, which need AVX-512 BF16, and once in F32,
// which needs AVX-512 alone (an AVX-512 machine without BF16 takes the F32
// tiles at their full width).
namespace on_pairs {
#define UNIT_TILES_TARGET BF16_TARGET
#include "core/kernels/unit_tiles.inc"
#undef UNIT_TILES_TARGET
}  // namespace on_pairs

namespace in_f32 {
#define UNIT_TILES_TARGET F32_AVX512_TARGET
#include "core/kernels/unit_tiles.inc"
#undef UNIT_TILES_TARGET
}  // namespace in_f32

// The F32 tiles' AVX2 form: a block of 16 keys or value columns is two
// vectors of eight lanes, and a call takes up to kMaxRows2 rows of one
// block (twelve sums, two loads and a broadcast in sixteen registers). Each
// lane's sum is the same FMAs in the same order as the AVX-512 form's, so
// the two give the same bits.
#define F32_AVX2_TARGET __attribute__((target("avx2,fma")))

constexpr int kMaxRows2 = kRowsPerCall;

// R rows (rows + r * ld, `units` values each) against one block: its unit
// t's 16 lanes at packed + t * along. acc[r][half] holds lanes 8 half ...
template <int R>
F32_AVX2_TARGET inline void sums_avx2(const float* rows, int64_t ld, int64_t units, const float* packed, int64_t along,
                                      __m256 (&acc)[R][2]) {
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
  for (int64_t t = 0; t < units; ++t) {
    const __m256 w0 = _mm256_loadu_ps(packed + t * along);
    const __m256 w1 = _mm256_loadu_ps(packed + t * along + 8);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m256 x = _mm256_broadcast_ss(rows + r * ld + t);
      acc[r][0] = _mm256_fmadd_ps(x, w0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(x, w1, acc[r][1]);
    }
  }
}

template <int R>
F32_AVX2_TARGET void score_tile_avx2(const float* q, int64_t ldq, int64_t units, const float* keys, float scale,
                                     float* out, int64_t ldo) {
  __m256 acc[R][2];
  sums_avx2<R>(q, ldq, units, keys, kKeyBlock, acc);
  const __m256 s = _mm256_set1_ps(scale);
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    _mm256_storeu_ps(out + r * ldo, _mm256_mul_ps(acc[r][0], s));
    _mm256_storeu_ps(out + r * ldo + 8, _mm256_mul_ps(acc[r][1], s));
  }
}

// The first `cols` of the block's 16 columns stored: a whole block by
// plain stores (a masked store costs AMD's cores several times as much).
template <int R>
F32_AVX2_TARGET void value_tile_avx2(const float* p, int64_t ldp, int64_t units, const float* values,
                                     int64_t unit_stride, int64_t cols, float* out, int64_t ldo) {
  __m256 acc[R][2];
  sums_avx2<R>(p, ldp, units, values, unit_stride, acc);
  if (cols >= 16) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      _mm256_storeu_ps(out + r * ldo, acc[r][0]);
      _mm256_storeu_ps(out + r * ldo + 8, acc[r][1]);
    }
    return;
  }
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i m0 = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int32_t>(std::min<int64_t>(cols, 16))), lane);
  const __m256i m1 =
      _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int32_t>(std::clamp<int64_t>(cols - 8, 0, 8))), lane);
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    _mm256_maskstore_ps(out + r * ldo, m0, acc[r][0]);
    _mm256_maskstore_ps(out + r * ldo + 8, m1, acc[r][1]);
  }
}

using ScoreTile2 = decltype(&score_tile_avx2<1>);
using ValueTile2 = decltype(&value_tile_avx2<1>);
constexpr ScoreTile2 kScoreTiles2[kMaxRows2] = {score_tile_avx2<1>, score_tile_avx2<2>, score_tile_avx2<3>,
                                                score_tile_avx2<4>, score_tile_avx2<5>, score_tile_avx2<6>};
constexpr ValueTile2 kValueTiles2[kMaxRows2] = {value_tile_avx2<1>, value_tile_avx2<2>, value_tile_avx2<3>,
                                                value_tile_avx2<4>, value_tile_avx2<5>, value_tile_avx2<6>};

void scores_avx2(const float* q, int64_t ldq, int64_t rows, int64_t width, const float* keys, int64_t b0, int64_t b1,
                 float scale, float* out, int64_t ldo) {
  for (int64_t b = b0; b < b1; ++b) {
    for (int64_t r = 0; r < rows; r += kMaxRows2) {
      const auto nr = static_cast<int>(std::min<int64_t>(kMaxRows2, rows - r));
      kScoreTiles2[nr - 1](q + r * ldq, ldq, width, keys + b * width * kKeyBlock, scale,
                           out + r * ldo + (b - b0) * kKeyBlock, ldo);
    }
  }
}

void values_avx2(const float* p, int64_t ldp, int64_t rows, int64_t first, int64_t count, const float* values,
                 int64_t width, float* out, int64_t ldo) {
  const int64_t blocks = blocks_of(width);
  const int64_t unit_stride = blocks * kKeyBlock;
  for (int64_t b = 0; b < blocks; ++b) {
    for (int64_t r = 0; r < rows; r += kMaxRows2) {
      const auto nr = static_cast<int>(std::min<int64_t>(kMaxRows2, rows - r));
      kValueTiles2[nr - 1](p + r * ldp, ldp, count, values + first * unit_stride + b * kKeyBlock, unit_stride,
                           width - b * kKeyBlock, out + r * ldo + b * kKeyBlock, ldo);
    }
  }
}
#endif

}  // namespace

#if defined(__x86_64__)

// Row i of a key pack's block: its rounded pairs, 16 words apart. Sixteen
// keys' 32 values at a time: each key's pairs in a vector, then transposed
// so that vector t holds the 16 keys' pair t; zeros past the width and for
// the keys past n.
BF16_TARGET void pack_keys(const float* rows, int64_t ld, int64_t n, int64_t width, Pack& out) {
  const int64_t stride = key_pairs(width);
  const int64_t blocks = blocks_of(n);
  out.resize(static_cast<size_t>(blocks * stride * 2 * kKeyBlock));  // every word is written below
  for (int64_t b = 0; b < blocks; ++b) {
    const int64_t keys = std::min(kKeyBlock, n - b * kKeyBlock);
    Bf16* block = out.data() + b * stride * 2 * kKeyBlock;
    for (int64_t t0 = 0; t0 < stride; t0 += 16) {
      const int64_t count = std::clamp<int64_t>(width - 2 * t0, 0, 32);
      const auto lo = static_cast<__mmask16>(count >= 16 ? 0xFFFF : (1u << count) - 1);
      const auto hi = static_cast<__mmask16>(count >= 32 ? 0xFFFF : count <= 16 ? 0 : (1u << (count - 16)) - 1);
      __m512 v[16];
      for (int64_t i = 0; i < 16; ++i) {
        if (i >= keys || count == 0) {
          v[i] = _mm512_setzero_ps();
          continue;
        }
        const float* x = rows + (b * kKeyBlock + i) * ld + 2 * t0;
        v[i] = reinterpret_cast<__m512>(
            _mm512_cvtne2ps_pbh(_mm512_maskz_loadu_ps(hi, x + 16), _mm512_maskz_loadu_ps(lo, x)));
      }
      core_simd_math::transpose16(v);
      const int64_t last = std::min<int64_t>(16, stride - t0);
      for (int64_t t = 0; t < last; ++t) _mm512_storeu_ps(block + (t0 + t) * 2 * kKeyBlock, v[t]);
    }
  }
}

// A pair of rows, 16 columns at a time: the two rounded rows side by side.
BF16_TARGET void pack_values(const float* rows, int64_t ld, int64_t n, int64_t width, Pack& out) {
  const int64_t pairs = pairs_of(n);
  const int64_t blocks = blocks_of(width);
  out.resize(static_cast<size_t>(pairs * blocks * 2 * kKeyBlock));  // every word is written below
  for (int64_t t = 0; t < pairs; ++t) {
    const float* a = rows + 2 * t * ld;
    const bool second = 2 * t + 1 < n;
    for (int64_t b = 0; b < blocks; ++b) {
      const int64_t c = std::min<int64_t>(kKeyBlock, width - b * kKeyBlock);
      const __m512i lo = _mm512_cvtepu16_epi32(round16(a + b * kKeyBlock, c));
      const __m512i hi = second ? _mm512_cvtepu16_epi32(round16(a + ld + b * kKeyBlock, c)) : _mm512_setzero_si512();
      _mm512_storeu_si512(out.data() + (t * blocks + b) * 2 * kKeyBlock,
                          _mm512_or_si512(lo, _mm512_slli_epi32(hi, 16)));
    }
  }
}

BF16_TARGET float exp_round_row(const float* s, int64_t n, float mx, Bf16* out) {
  using core_simd_math::exp16_nonpositive_short;
  const __m512 m = _mm512_set1_ps(mx);
  // Two running sums, 32 keys a step: one sum's additions in a row bound
  // the loop otherwise.
  __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
  int64_t j = 0;
  for (; j + 32 <= n; j += 32) {
    const __m512 e0 = exp16_nonpositive_short(_mm512_sub_ps(_mm512_loadu_ps(s + j), m));
    const __m512 e1 = exp16_nonpositive_short(_mm512_sub_ps(_mm512_loadu_ps(s + j + 16), m));
    acc0 = _mm512_add_ps(acc0, e0);
    acc1 = _mm512_add_ps(acc1, e1);
    _mm512_storeu_si512(out + j, reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(e1, e0)));
  }
  for (; j < n; j += 16) {
    const int64_t c = std::min<int64_t>(16, n - j);
    const __mmask16 k = core_simd_math::first_lanes(c);
    // Lanes past the row are -inf: e^-inf is 0, in the sum and the weights.
    const __m512 x = _mm512_mask_loadu_ps(_mm512_set1_ps(-std::numeric_limits<float>::infinity()), k, s + j);
    const __m512 e = exp16_nonpositive_short(_mm512_sub_ps(x, m));
    acc0 = _mm512_add_ps(acc0, e);
    _mm256_mask_storeu_epi16(out + j, k, reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(e)));
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
}

BF16_TARGET void softmax_round_rows(const float* s, int64_t ls, int64_t rows, int64_t n, Bf16* out, int64_t ldo,
                                    int64_t lead, int64_t width, float* inv) {
  for (int64_t r = 0; r < rows; ++r) {
    const float* row = s + r * ls;
    Bf16* pr = out + r * ldo;
    const float mx = core_simd_math::row_max_avx512(row, n);
    if (mx == -std::numeric_limits<float>::infinity()) {  // every key masked
      std::memset(pr, 0, sizeof(Bf16) * static_cast<size_t>(width));
      inv[r] = 0.0f;
      continue;
    }
    pr[0] = 0;
    pr[width - 1] = 0;
    inv[r] = 1.0f / exp_round_row(row, n, mx, pr + lead);
  }
}

#else

void softmax_round_rows(const float*, int64_t, int64_t, int64_t, Bf16*, int64_t, int64_t, int64_t, float*) {}
void pack_keys(const float*, int64_t, int64_t, int64_t, Pack&) {}
void pack_values(const float*, int64_t, int64_t, int64_t, Pack&) {}
float exp_round_row(const float*, int64_t, float, Bf16*) { return 0.0f; }

#endif

#if defined(__x86_64__)

BF16_TARGET void round_row(const float* x, int64_t n, Bf16* out) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), round16(x + i, 16));
  if (i < n) {
    alignas(32) Bf16 tail[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(tail), round16(x + i, n - i));
    std::memcpy(out + i, tail, static_cast<size_t>(n - i) * sizeof(Bf16));
  }
}

void scores(const Bf16* q, int64_t ldq, int64_t rows, int64_t width, const Pack& keys, int64_t b0, int64_t b1,
            float scale, float* out, int64_t ldo) {
  if (on_matrix_tiles(width)) {
    core_matrix_tiles::attention_scores(q, ldq, rows, width, keys.data(), b0, b1, scale, out, ldo);
    return;
  }
  const int64_t pairs = pairs_of(width);
  on_pairs::scores_of(q, ldq, rows, pairs, keys.data(), pairs * 2 * kKeyBlock, b0, b1, scale, out, ldo);
}

void weighted_values(const Bf16* p, int64_t ldp, int64_t rows, int64_t t0, int64_t pairs, const Pack& values,
                     int64_t width, float* out, int64_t ldo) {
  if (on_matrix_tiles(width)) {
    core_matrix_tiles::attention_values(p, ldp, rows, t0, pairs, values.data(), width, out, ldo);
    return;
  }
  on_pairs::values_of(p, ldp, rows, t0, pairs, values.data(), blocks_of(width), width, out, ldo);
}

// Column c of an F32 key pack's block: its 16 rows' values, gathered.
F32_AVX512_TARGET void pack_keys_avx512(const float* rows, int64_t ld, int64_t n, int64_t width, Pack32& out) {
  const int64_t blocks = blocks_of(n);
  out.resize(static_cast<size_t>(blocks * width * kKeyBlock));
  const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i at = _mm512_mullo_epi32(lanes, _mm512_set1_epi32(static_cast<int32_t>(ld)));
  for (int64_t b = 0; b < blocks; ++b) {
    const int64_t left = n - b * kKeyBlock;
    const auto m = static_cast<__mmask16>(left >= 16 ? 0xFFFF : (1u << left) - 1);
    const float* first = rows + b * kKeyBlock * ld;
    float* to = out.data() + b * width * kKeyBlock;
    for (int64_t c = 0; c < width; ++c) {
      _mm512_storeu_ps(to + c * kKeyBlock, _mm512_mask_i32gather_ps(_mm512_setzero_ps(), m, at, first + c, 4));
    }
  }
}

// The same pack row by row: each row's values to its lane of every column.
void pack_keys_plain(const float* rows, int64_t ld, int64_t n, int64_t width, Pack32& out) {
  const int64_t blocks = blocks_of(n);
  out.resize(static_cast<size_t>(blocks * width * kKeyBlock));
  for (int64_t b = 0; b < blocks; ++b) {
    float* to = out.data() + b * width * kKeyBlock;
    for (int64_t i = 0; i < kKeyBlock; ++i) {
      const int64_t row = b * kKeyBlock + i;
      if (row >= n) {
        for (int64_t c = 0; c < width; ++c) to[c * kKeyBlock + i] = 0.0f;
        continue;
      }
      const float* x = rows + row * ld;
      for (int64_t c = 0; c < width; ++c) to[c * kKeyBlock + i] = x[c];
    }
  }
}

// The same pack eight rows by eight columns at a time, each square
// transposed in registers: the plain form's scattered stores of one value
// were a twentieth of GigaAM's attention (16 heads of 48 over 750 keys) on
// AVX2. A block's last columns short of eight, and a last block short of
// 16 rows, go as in the plain form.
F32_AVX2_TARGET void pack_keys_avx2(const float* rows, int64_t ld, int64_t n, int64_t width, Pack32& out) {
  const int64_t blocks = blocks_of(n);
  out.resize(static_cast<size_t>(blocks * width * kKeyBlock));
  const int64_t whole = width / 8 * 8;
  for (int64_t b = 0; b < blocks; ++b) {
    float* to = out.data() + b * width * kKeyBlock;
    const int64_t keys = std::min(kKeyBlock, n - b * kKeyBlock);
    const int64_t squared = keys == kKeyBlock ? whole : 0;
    for (int64_t half = 0; half < kKeyBlock && squared > 0; half += 8) {
      const float* from = rows + (b * kKeyBlock + half) * ld;
      for (int64_t c = 0; c < squared; c += 8) {
        __m256 r[8];
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(from + i * ld + c);
        // Pairs, then quadruples, then the halves of the eight rows.
        const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
        const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
        const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
        const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
        const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
        const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
        const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
        const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
        const __m256 col[8] = {
            _mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
            _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
            _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
            _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31),
        };
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) _mm256_storeu_ps(to + (c + k) * kKeyBlock + half, col[k]);
      }
    }
    for (int64_t i = 0; i < kKeyBlock; ++i) {
      const float* x = rows + (b * kKeyBlock + i) * ld;
      for (int64_t c = squared; c < width; ++c) to[c * kKeyBlock + i] = i < keys ? x[c] : 0.0f;
    }
  }
}

void pack_keys(const float* rows, int64_t ld, int64_t n, int64_t width, Pack32& out) {
  if (f32_avx512()) {
    pack_keys_avx512(rows, ld, n, width, out);
  } else if (core_simd_math::cpu_has_avx2_fma()) {
    pack_keys_avx2(rows, ld, n, width, out);
  } else {
    pack_keys_plain(rows, ld, n, width, out);
  }
}

void pack_values(const float* rows, int64_t ld, int64_t n, int64_t width, Pack32& out) {
  const int64_t blocks = blocks_of(width);
  out.resize(static_cast<size_t>(n * blocks * kKeyBlock));
  for (int64_t i = 0; i < n; ++i) {
    float* to = out.data() + i * blocks * kKeyBlock;
    std::memcpy(to, rows + i * ld, static_cast<size_t>(width) * sizeof(float));
    std::fill(to + width, to + blocks * kKeyBlock, 0.0f);
  }
}

bool f32_tiles() { return core_simd_math::cpu_has_avx2_fma(); }

namespace {

// Independent chains per timed loop: more than a pair instruction's or an
// FMA's latency in issue slots, so that the loop runs at their rate.
constexpr int kChains = 12;

// Seconds for `rounds` rounds of kChains pair instructions (kPairs) or of
// as many FMAs; x passes through an empty asm each round so that no round
// can be folded into the next.
template <bool kPairs>
BF16_TARGET double time_chains(int64_t rounds) {
  __m512 acc[kChains];
  for (auto& a : acc) a = _mm512_setzero_ps();
  __m512 x = _mm512_set1_ps(1.0f);
  const auto t0 = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < rounds; ++i) {
#pragma GCC unroll 12
    for (auto& a : acc) {
      if constexpr (kPairs) {
        a = _mm512_dpbf16_ps(a, reinterpret_cast<__m512bh>(x), reinterpret_cast<__m512bh>(x));
      } else {
        a = _mm512_fmadd_ps(x, x, a);
      }
    }
    __asm__ volatile("" : "+v"(x));
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  __m512 sum = acc[0];
  for (int c = 1; c < kChains; ++c) sum = _mm512_add_ps(sum, acc[c]);
  volatile float sink = _mm512_reduce_add_ps(sum);
  (void)sink;
  return s;
}

// The timing behind pairs_outrun_f32 (about a millisecond, once): the
// fastest of seven tries of each, the two interleaved so that a slower
// stretch of the machine (its clock rising, another process) falls on
// both.
bool pairs_outrun_fmas() {
  constexpr int64_t kRounds = 8000;
  double pairs = std::numeric_limits<double>::infinity(), fmas = pairs;
  for (int i = 0; i < 7; ++i) {
    pairs = std::min(pairs, time_chains<true>(kRounds));
    fmas = std::min(fmas, time_chains<false>(kRounds));
  }
  return pairs < 1.6 * fmas;
}

}  // namespace

bool pairs_outrun_f32(int64_t width) {
  if (!core_simd_math::cpu_has_avx512_bf16()) return false;
  if (on_matrix_tiles(width)) return true;
  static const bool faster = pairs_outrun_fmas();
  return faster;
}

bool detail::f32_form_runs(F32Form form) {
  return form == F32Form::kAvx512 ? f32_avx512() : core_simd_math::cpu_has_avx2_fma();
}

void detail::scores_in(F32Form form, const float* q, int64_t ldq, int64_t rows, int64_t width, const Pack32& keys,
                       int64_t b0, int64_t b1, float scale, float* out, int64_t ldo) {
  if (form == F32Form::kAvx512) {
    in_f32::scores_of(q, ldq, rows, width, keys.data(), width * kKeyBlock, b0, b1, scale, out, ldo);
  } else {
    scores_avx2(q, ldq, rows, width, keys.data(), b0, b1, scale, out, ldo);
  }
}

void detail::weighted_values_in(F32Form form, const float* p, int64_t ldp, int64_t rows, int64_t first, int64_t count,
                                const Pack32& values, int64_t width, float* out, int64_t ldo) {
  if (form == F32Form::kAvx512) {
    in_f32::values_of(p, ldp, rows, first, count, values.data(), blocks_of(width), width, out, ldo);
  } else {
    values_avx2(p, ldp, rows, first, count, values.data(), width, out, ldo);
  }
}

namespace {
detail::F32Form f32_form() { return f32_avx512() ? detail::F32Form::kAvx512 : detail::F32Form::kAvx2; }
}  // namespace

void scores(const float* q, int64_t ldq, int64_t rows, int64_t width, const Pack32& keys, int64_t b0, int64_t b1,
            float scale, float* out, int64_t ldo) {
  detail::scores_in(f32_form(), q, ldq, rows, width, keys, b0, b1, scale, out, ldo);
}

void weighted_values(const float* p, int64_t ldp, int64_t rows, int64_t first, int64_t count, const Pack32& values,
                     int64_t width, float* out, int64_t ldo) {
  detail::weighted_values_in(f32_form(), p, ldp, rows, first, count, values, width, out, ldo);
}

#else

void round_row(const float*, int64_t, Bf16*) {}
void scores(const Bf16*, int64_t, int64_t, int64_t, const Pack&, int64_t, int64_t, float, float*, int64_t) {}
void weighted_values(const Bf16*, int64_t, int64_t, int64_t, int64_t, const Pack&, int64_t, float*, int64_t) {}
void pack_keys(const float*, int64_t, int64_t, int64_t, Pack32&) {}
void pack_values(const float*, int64_t, int64_t, int64_t, Pack32&) {}
void scores(const float*, int64_t, int64_t, int64_t, const Pack32&, int64_t, int64_t, float, float*, int64_t) {}
void weighted_values(const float*, int64_t, int64_t, int64_t, int64_t, const Pack32&, int64_t, float*, int64_t) {}
bool f32_tiles() { return false; }
bool pairs_outrun_f32(int64_t) { return false; }
bool detail::f32_form_runs(F32Form) { return false; }
void detail::scores_in(F32Form, const float*, int64_t, int64_t, int64_t, const Pack32&, int64_t, int64_t, float, float*,
                       int64_t) {}
void detail::weighted_values_in(F32Form, const float*, int64_t, int64_t, int64_t, int64_t, const Pack32&, int64_t,
                                float*, int64_t) {}

#endif

}  // namespace orvikasr::core_bf16
