// Attention within packed sequences (see packed_attention.h).
#include "core/kernels/packed_attention.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__x86_64__)
#include "core/kernels/intrinsics.h"
#endif

#include "core/kernels/gemm.h"
#include "core/kernels/simd_math.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace orvikasr::core_packed_attention {
namespace {

constexpr int64_t kQueryRows = 256;  // query rows per tile, at most
// Rows per product of a relative term's band (the AVX-512 kernel's rows).
constexpr int64_t kBandRows = 8;

// Parameter words of the node (after ggml's 24-byte custom-op record): the
// scale's bits, the head width and count; then the work queue as in
// core_matvec.
constexpr int kScaleWord = 8;
constexpr int kHeadDimWord = 9;
constexpr int kHeadsWord = 10;
constexpr int kNextWord = 12;
constexpr int kDoneWord = 13;
// Two words each: the DistanceColumns of pos_k and of pos_q, or null.
constexpr int kKColumnsWord = 6;
constexpr int kQColumnsWord = 14;
static_assert(sizeof(const DistanceColumns*) == 2 * sizeof(int32_t), "a pointer in two parameter words");

const DistanceColumns* read_columns(const ggml_tensor* t, int word) {
  const DistanceColumns* c = nullptr;
  std::memcpy(&c, &t->op_params[word], sizeof(c));
  return c;
}

int64_t blocks_of(int64_t len) { return (len + kQueryRows - 1) / kQueryRows; }

const float* at_row(const ggml_tensor* t, int64_t row, int64_t col) {
  return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + row * t->nb[1]) + col;
}

int ld_of(const ggml_tensor* t) { return static_cast<int>(t->nb[1] / sizeof(float)); }

#if defined(__x86_64__)
// dst[c * ld_dst + j] = src[j][c] for an 8 x 8 block (eight rows anywhere).
__attribute__((target("avx2"))) void transpose8(const float* const src[8], float* dst, int64_t ld_dst) {
  __m256 r[8], t[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(src[i]);
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    r[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
    r[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
    r[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    r[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
  }
  for (int i = 0; i < 4; ++i) {
    _mm256_storeu_ps(dst + i * ld_dst, _mm256_permute2f128_ps(r[i], r[i + 4], 0x20));
    _mm256_storeu_ps(dst + (i + 4) * ld_dst, _mm256_permute2f128_ps(r[i], r[i + 4], 0x31));
  }
}
#endif

// g [hd, count] = the rows row_at(0 .. count-1) (hd values each) as
// columns: the right-hand side of a product row by row, 8 x 8 blocks
// through the registers where the machine has AVX2.
template <class RowAt>
void gather_columns(RowAt row_at, int64_t count, int64_t hd, std::vector<float>& g) {
  g.resize(static_cast<size_t>(count * hd));
  int64_t j0 = 0;
#if defined(__x86_64__)
  if (core_simd_math::cpu_has_avx2_fma()) {
    for (; j0 + 8 <= count; j0 += 8) {
      const float* row[8];
      for (int i = 0; i < 8; ++i) row[i] = row_at(j0 + i);
      int64_t c = 0;
      for (; c + 8 <= hd; c += 8) {
        const float* src[8];
        for (int i = 0; i < 8; ++i) src[i] = row[i] + c;
        transpose8(src, g.data() + c * count + j0, count);
      }
      for (; c < hd; ++c) {
        for (int64_t j = 0; j < 8; ++j) g[static_cast<size_t>(c * count + j0 + j)] = row[j][c];
      }
    }
  }
#endif
  for (int64_t j = j0; j < count; ++j) {
    const float* src = row_at(j);
    for (int64_t c = 0; c < hd; ++c) g[static_cast<size_t>(c * count + j)] = src[c];
  }
}

// The rows of the relative tensor `pos` for every distance a sequence of at
// most `longest` rows holds, d = longest - 1 - w for w = 0 .. 2 longest - 2,
// of head columns col .. col+hd-1, transposed into g [hd, 2 longest - 1]
// (the right-hand side of a product row by row). A tile's distances are a
// window of its columns.
void gather_distances(const ggml_tensor* pos, const std::vector<int32_t>& rows, int64_t col, int64_t hd,
                      int64_t longest, std::vector<float>& g) {
  const auto span = static_cast<int64_t>(rows.size() + 1) / 2;
  gather_columns([&](int64_t w) { return at_row(pos, rows[static_cast<size_t>(longest - 1 - w + span - 1)], col); },
                 2 * longest - 1, hd, g);
}

// A relative tensor's distance columns for each head, transposed once per
// node and thread when a tile of the head first needs them.
struct DistanceTables {
  const ggml_tensor* pos = nullptr;
  std::vector<std::vector<float>> heads;
  std::vector<char> made;
  void reset(const ggml_tensor* t, int64_t count) {
    pos = t;
    heads.resize(static_cast<size_t>(count));
    made.assign(static_cast<size_t>(count), 0);
  }
  const float* of(int64_t h, const Packing& p, int64_t hd, int64_t longest) {
    if (made[static_cast<size_t>(h)] == 0) {
      gather_distances(pos, p.rows, h * hd, hd, longest, heads[static_cast<size_t>(h)]);
      made[static_cast<size_t>(h)] = 1;
    }
    return heads[static_cast<size_t>(h)].data();
  }
};

// The keys of a head, rows base .. base+len-1, transposed into g [hd, len].
void gather_keys(const ggml_tensor* k, int64_t base, int64_t len, int64_t col, int64_t hd, std::vector<float>& g) {
  gather_columns([&](int64_t j) { return at_row(k, base + j, col); }, len, hd, g);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline __m256i lanes_below(int64_t n) {
  const auto w = static_cast<int32_t>(std::clamp<int64_t>(n, 0, 8));
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(w), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// c [m, n] = alpha · a [m, k] · b [k, n], all row-major, for the small
// products of one head. A library call costs more than these few thousand
// multiply-adds (packing, dispatch), so the tiles of 4 rows by 16 columns
// stay in registers here. Each entry sums its k products in order, one
// fused multiply-add each, whatever the tile: the numbers do not depend on
// how a sequence is packed or split over threads.
__attribute__((target("avx2,fma"))) void small_product_avx2(int64_t m, int64_t n, int64_t k, float alpha,
                                                            const float* a, int64_t lda, const float* b, int64_t ldb,
                                                            float* c, int64_t ldc) {
  const __m256 scale = _mm256_set1_ps(alpha);
  for (int64_t j0 = 0; j0 < n; j0 += 16) {
    const __m256i m0 = lanes_below(n - j0), m1 = lanes_below(n - j0 - 8);
    for (int64_t i0 = 0; i0 < m; i0 += 4) {
      // Rows past the end repeat the last one and are not stored.
      const float* a0 = a + std::min(i0, m - 1) * lda;
      const float* a1 = a + std::min(i0 + 1, m - 1) * lda;
      const float* a2 = a + std::min(i0 + 2, m - 1) * lda;
      const float* a3 = a + std::min(i0 + 3, m - 1) * lda;
      __m256 c00 = _mm256_setzero_ps(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00, c30 = c00, c31 = c00;
      for (int64_t p = 0; p < k; ++p) {
        const float* bp = b + p * ldb + j0;
        const __m256 b0 = _mm256_maskload_ps(bp, m0);
        const __m256 b1 = _mm256_maskload_ps(bp + 8, m1);
        __m256 s = _mm256_broadcast_ss(a0 + p);
        c00 = _mm256_fmadd_ps(s, b0, c00);
        c01 = _mm256_fmadd_ps(s, b1, c01);
        s = _mm256_broadcast_ss(a1 + p);
        c10 = _mm256_fmadd_ps(s, b0, c10);
        c11 = _mm256_fmadd_ps(s, b1, c11);
        s = _mm256_broadcast_ss(a2 + p);
        c20 = _mm256_fmadd_ps(s, b0, c20);
        c21 = _mm256_fmadd_ps(s, b1, c21);
        s = _mm256_broadcast_ss(a3 + p);
        c30 = _mm256_fmadd_ps(s, b0, c30);
        c31 = _mm256_fmadd_ps(s, b1, c31);
      }
      const __m256 rows[4][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31}};
      for (int64_t r = 0; r < 4 && i0 + r < m; ++r) {
        float* cr = c + (i0 + r) * ldc + j0;
        _mm256_maskstore_ps(cr, m0, _mm256_mul_ps(rows[r][0], scale));
        _mm256_maskstore_ps(cr + 8, m1, _mm256_mul_ps(rows[r][1], scale));
      }
    }
  }
}

// One tile of small_product_avx512: rows i0 .. i0+7 (those past m repeat
// the last and are not stored) against the columns of masks m0 and m1 from
// j0; kBoth false where the tile has 16 columns or fewer, which leaves out
// the second half's multiply-adds.
template <bool kBoth>
__attribute__((target("avx512f"))) inline void small_tile_avx512(int64_t m, int64_t k, int64_t i0, int64_t j0,
                                                                  __mmask16 m0, __mmask16 m1, __m512 scale,
                                                                  const float* a, int64_t lda, const float* b,
                                                                  int64_t ldb, float* c, int64_t ldc) {
  constexpr int kR = 8;
  const float* ar[kR];
#pragma GCC unroll 8
  for (int r = 0; r < kR; ++r) ar[r] = a + std::min<int64_t>(i0 + r, m - 1) * lda;
  __m512 c0[kR], c1[kR];
#pragma GCC unroll 8
  for (int r = 0; r < kR; ++r) c0[r] = c1[r] = _mm512_setzero_ps();
  for (int64_t p = 0; p < k; ++p) {
    const float* bp = b + p * ldb + j0;
    const __m512 b0 = _mm512_maskz_loadu_ps(m0, bp);
    const __m512 b1 = kBoth ? _mm512_maskz_loadu_ps(m1, bp + 16) : _mm512_setzero_ps();
#pragma GCC unroll 8
    for (int r = 0; r < kR; ++r) {
      const __m512 s = _mm512_set1_ps(ar[r][p]);
      c0[r] = _mm512_fmadd_ps(s, b0, c0[r]);
      if constexpr (kBoth) c1[r] = _mm512_fmadd_ps(s, b1, c1[r]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < kR; ++r) {
    if (i0 + r >= m) break;
    float* cr = c + (i0 + r) * ldc + j0;
    _mm512_mask_storeu_ps(cr, m0, _mm512_mul_ps(c0[r], scale));
    if constexpr (kBoth) _mm512_mask_storeu_ps(cr + 16, m1, _mm512_mul_ps(c1[r], scale));
  }
}

// small_product_avx2 on AVX-512 in tiles of 8 rows by 32 columns (by 16
// where no more are left): each entry the same k fused multiply-adds in
// the same order, so the same bits.
__attribute__((target("avx512f"))) void small_product_avx512(int64_t m, int64_t n, int64_t k, float alpha,
                                                             const float* a, int64_t lda, const float* b, int64_t ldb,
                                                             float* c, int64_t ldc) {
  const __m512 scale = _mm512_set1_ps(alpha);
  for (int64_t j0 = 0; j0 < n; j0 += 32) {
    const auto m0 = static_cast<__mmask16>(n - j0 >= 16 ? 0xFFFF : (1u << (n - j0)) - 1);
    const auto m1 = static_cast<__mmask16>(n - j0 >= 32 ? 0xFFFF : n - j0 <= 16 ? 0 : (1u << (n - j0 - 16)) - 1);
    for (int64_t i0 = 0; i0 < m; i0 += 8) {
      if (n - j0 > 16) {
        small_tile_avx512<true>(m, k, i0, j0, m0, m1, scale, a, lda, b, ldb, c, ldc);
      } else {
        small_tile_avx512<false>(m, k, i0, j0, m0, m1, scale, a, lda, b, ldb, c, ldc);
      }
    }
  }
  // The compiler leaves the upper halves dirty on the way out of this
  // function, and small_product's caller runs SSE code built for the base
  // instruction set.
  _mm256_zeroupper();
}

#endif

// c = alpha · a · b (row-major, no transposes) on the kernel above where
// the machine has AVX2 and FMA, else through the library.
void small_product(int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda, const float* b,
                   int64_t ldb, float* c, int64_t ldc) {
#if defined(__x86_64__)
  if (core_simd_math::kernels_may_use(core_simd_math::Isa::kAvx512)) {
    small_product_avx512(m, n, k, alpha, a, lda, b, ldb, c, ldc);
    return;
  }
  if (core_simd_math::cpu_has_avx2_fma()) {
    small_product_avx2(m, n, k, alpha, a, lda, b, ldb, c, ldc);
    return;
  }
#endif
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m), static_cast<int>(n), static_cast<int>(k),
              alpha, a, static_cast<int>(lda), b, static_cast<int>(ldb), 0.0f, c, static_cast<int>(ldc));
}

void run(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const auto& p = *static_cast<const Packing*>(userdata);
  const ggml_tensor* q = dst->src[0];
  const ggml_tensor* k = dst->src[1];
  const ggml_tensor* v = dst->src[2];
  const ggml_tensor* pos_k = dst->src[3];
  const ggml_tensor* pos_q = dst->src[4];
  float scale = 0.0f;
  std::memcpy(&scale, &dst->op_params[kScaleWord], sizeof(float));
  const int64_t hd = dst->op_params[kHeadDimWord];
  const int64_t heads = dst->op_params[kHeadsWord];
  const size_t n_seq = p.starts.size() - 1;
  // The first tile of each sequence: (sequence, head, block) in that order.
  thread_local std::vector<int64_t> first;
  first.resize(n_seq + 1);
  first[0] = 0;
  for (size_t s = 0; s < n_seq; ++s) first[s + 1] = first[s] + heads * blocks_of(p.starts[s + 1] - p.starts[s]);
  const int64_t tiles = first[n_seq];
  thread_local std::vector<float> sc, c2p, p2c, kt, inv;
  thread_local DistanceTables tk, tq;
  const int64_t longest = pos_k != nullptr || pos_q != nullptr ? p.longest() : 0;
  const int64_t table_width = 2 * longest - 1;
  const DistanceColumns* ck = read_columns(dst, kKColumnsWord);
  const DistanceColumns* cq = read_columns(dst, kQColumnsWord);
  if (pos_k != nullptr && ck == nullptr) tk.reset(pos_k, heads);
  if (pos_q != nullptr && cq == nullptr) tq.reset(pos_q, heads);
  // Head h's columns of a term from the window of distance longest - 1, and
  // their row stride: made once for the tensor, or here.
  const auto columns = [&](const DistanceColumns* made, DistanceTables& here, int64_t h, int64_t* ld) {
    if (made != nullptr) {
      *ld = 2 * made->reach() - 1;
      return made->head(h) + (made->reach() - longest);
    }
    *ld = table_width;
    return here.of(h, p, hd, longest);
  };
  core_gemm::blas_on_calling_thread();
  std::atomic_ref<int32_t> next(dst->op_params[kNextWord]);
  std::atomic_ref<int32_t> done(dst->op_params[kDoneWord]);
  const int ldq = ld_of(q), ldk = ld_of(k), ldv = ld_of(v), ldo = ld_of(dst);
  for (int64_t t = ith; t < tiles; t = nth + next.fetch_add(1, std::memory_order_relaxed)) {
    const auto s = static_cast<size_t>(std::upper_bound(first.begin(), first.end(), t) - first.begin() - 1);
    const int64_t base = p.starts[s];
    const int64_t len = p.starts[s + 1] - base;
    const int64_t blocks = blocks_of(len);
    const int64_t rows = (len + blocks - 1) / blocks;
    const int64_t h = (t - first[s]) / blocks;
    const int64_t i0 = ((t - first[s]) % blocks) * rows;
    const int64_t nq = std::min(rows, len - i0);
    const int64_t col = h * hd;
    const float* qp = at_row(q, base + i0, col);
    const float* kp = at_row(k, base, col);
    const float* vp = at_row(v, base, col);
    sc.resize(static_cast<size_t>(nq * len));
    gather_keys(k, base, len, col, hd, kt);
    small_product(nq, len, hd, scale, qp, ldq, kt.data(), len, sc.data(), len);
    // Distances i0+nq-1 down to i0-len+1: query row r and key j read entry
    // j - r + nq - 1 of a term's row: the head's table from column `from`.
    const int64_t width = nq + len - 1;
    const int64_t from = longest - i0 - nq;
    if (pos_k != nullptr) {
      int64_t ldg = 0;
      const float* gk = columns(ck, tk, h, &ldg) + from;
      c2p.resize(static_cast<size_t>(nq * width));
      // Row r reads columns nq-1-r .. nq-2-r+len only: eight rows at a time,
      // the columns any of them reads (about half of the width).
      for (int64_t r0 = 0; r0 < nq; r0 += kBandRows) {
        const int64_t r1 = std::min(nq, r0 + kBandRows);
        const int64_t lo = nq - r1;
        small_product(r1 - r0, len + r1 - r0 - 1, hd, scale, qp + r0 * ldq, ldq, gk + lo, ldg,
                      c2p.data() + r0 * width + lo, width);
      }
      for (int64_t r = 0; r < nq; ++r) {
        float* row = sc.data() + r * len;
        const float* b = c2p.data() + r * width + (nq - 1 - r);
        for (int64_t j = 0; j < len; ++j) row[j] += b[j];
      }
    }
    if (pos_q != nullptr) {
      int64_t ldg = 0;
      const float* gq = columns(cq, tq, h, &ldg) + from;
      p2c.resize(static_cast<size_t>(len * width));
      // Key row j reads columns j .. j+nq-1 only, as above.
      for (int64_t j0 = 0; j0 < len; j0 += kBandRows) {
        const int64_t j1 = std::min(len, j0 + kBandRows);
        small_product(j1 - j0, nq + j1 - j0 - 1, hd, scale, kp + j0 * ldk, ldk, gq + j0, ldg,
                      p2c.data() + j0 * width + j0, width);
      }
      for (int64_t r = 0; r < nq; ++r) {
        float* row = sc.data() + r * len;
        const float* b = p2c.data() + (nq - 1 - r);
        for (int64_t j = 0; j < len; ++j) row[j] += b[j * (width + 1)];
      }
    }
    inv.resize(static_cast<size_t>(nq));
    for (int64_t r = 0; r < nq; ++r) {
      float* row = sc.data() + r * len;
      inv[static_cast<size_t>(r)] = 1.0f / core_simd_math::exp_row(row, len, core_simd_math::row_max(row, len));
    }
    float* o = static_cast<float*>(dst->data) + (base + i0) * ldo + col;
    small_product(nq, hd, len, 1.0f, sc.data(), len, vp, ldv, o, ldo);
    for (int64_t r = 0; r < nq; ++r) core_simd_math::scale_row(o + r * ldo, hd, inv[static_cast<size_t>(r)]);
  }
  if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == nth) {
    next.store(0, std::memory_order_relaxed);
    done.store(0, std::memory_order_release);
  }
}

bool float_rows(const ggml_tensor* t, int64_t width, int64_t rows) {
  return t != nullptr && t->type == GGML_TYPE_F32 && t->ne[0] == width && t->ne[1] == rows && t->ne[2] == 1 &&
         t->ne[3] == 1 && t->nb[0] == sizeof(float) && t->nb[1] % sizeof(float) == 0;
}

}  // namespace

bool DistanceColumns::make(const ggml_tensor* pos, const std::vector<int32_t>& rows, int64_t head_dim,
                           int64_t heads) {
  *this = DistanceColumns{};
  if (pos == nullptr || pos->data == nullptr || head_dim < 1 || heads < 1 || rows.size() % 2 == 0 ||
      !float_rows(pos, head_dim * heads, pos->ne[1]) || !ggml_is_contiguous(pos)) {
    return false;
  }
  for (const int32_t r : rows) {
    if (r < 0 || r >= pos->ne[1]) return false;
  }
  const auto reach = static_cast<int64_t>(rows.size() + 1) / 2;
  const int64_t per_head = head_dim * (2 * reach - 1);
  values_.resize(static_cast<size_t>(heads * per_head));
  std::vector<float> g;
  for (int64_t h = 0; h < heads; ++h) {
    gather_distances(pos, rows, h * head_dim, head_dim, reach, g);
    std::copy(g.begin(), g.end(), values_.begin() + h * per_head);
  }
  pos_ = pos;
  rows_ = rows;
  head_dim_ = head_dim;
  heads_ = heads;
  reach_ = reach;
  return true;
}

bool DistanceColumns::serves(const ggml_tensor* pos, const Packing& packing, int64_t head_dim, int64_t heads) const {
  if (pos == nullptr || pos != pos_ || head_dim != head_dim_ || heads != heads_) return false;
  const int64_t longest = packing.longest();
  const auto span = static_cast<int64_t>(packing.rows.size() + 1) / 2;
  if (longest > reach_ || longest > span) return false;
  for (int64_t d = 1 - longest; d < longest; ++d) {
    if (packing.rows[static_cast<size_t>(d + span - 1)] != rows_[static_cast<size_t>(d + reach_ - 1)]) return false;
  }
  return true;
}

int64_t Packing::longest() const {
  int64_t m = 0;
  for (size_t s = 0; s + 1 < starts.size(); ++s) m = std::max<int64_t>(m, starts[s + 1] - starts[s]);
  return m;
}

bool applies(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, const Packing& packing, int64_t head_dim,
             int64_t heads, const Relative& rel) {
  if (head_dim < 1 || heads < 1 || packing.starts.size() < 2 || packing.starts.front() != 0) return false;
  for (size_t s = 0; s + 1 < packing.starts.size(); ++s) {
    if (packing.starts[s + 1] <= packing.starts[s]) return false;
  }
  const int64_t n = packing.starts.back();
  const int64_t width = head_dim * heads;
  if (!float_rows(q, width, n) || !float_rows(k, width, n) || !float_rows(v, width, n)) return false;
  if (rel.pos_k == nullptr && rel.pos_q == nullptr) return true;
  if (packing.rows.size() % 2 == 0 || static_cast<int64_t>(packing.rows.size() + 1) / 2 < packing.longest()) {
    return false;
  }
  for (const ggml_tensor* t : {rel.pos_k, rel.pos_q}) {
    if (t == nullptr) continue;
    if (!float_rows(t, width, t->ne[1]) || !ggml_is_contiguous(t)) return false;
    for (int32_t r : packing.rows) {
      if (r < 0 || r >= t->ne[1]) return false;
    }
  }
  return true;
}

ggml_tensor* packed_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, const Packing& packing,
                              int64_t head_dim, int64_t heads, float scale, const Relative& rel) {
  ggml_tensor* args[5] = {q, k, v, rel.pos_k, rel.pos_q};
  const int n_args = rel.pos_q != nullptr ? 5 : rel.pos_k != nullptr ? 4 : 3;
  ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, head_dim * heads, packing.starts.back(), 1, 1, args, n_args,
                                    run, GGML_N_TASKS_MAX, const_cast<Packing*>(&packing));
  std::memcpy(&out->op_params[kScaleWord], &scale, sizeof(float));
  out->op_params[kHeadDimWord] = static_cast<int32_t>(head_dim);
  out->op_params[kHeadsWord] = static_cast<int32_t>(heads);
  // Columns made once serve only the tensor and the distances they were
  // made for.
  const DistanceColumns* ck =
      rel.k_columns != nullptr && rel.k_columns->serves(rel.pos_k, packing, head_dim, heads) ? rel.k_columns : nullptr;
  const DistanceColumns* cq =
      rel.q_columns != nullptr && rel.q_columns->serves(rel.pos_q, packing, head_dim, heads) ? rel.q_columns : nullptr;
  std::memcpy(&out->op_params[kKColumnsWord], &ck, sizeof(ck));
  std::memcpy(&out->op_params[kQColumnsWord], &cq, sizeof(cq));
  ggml_set_name(out, "packed_attention");
  return out;
}

}  // namespace orvikasr::core_packed_attention
