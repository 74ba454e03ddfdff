// Encoder-only text transformer pieces (see core_text_encoder.h).
#include "core/blocks/text_encoder.h"
#include "core/kernels/attention.h"
#include "core/kernels/gemm.h"
#include "core/kernels/gemm_q8.h"
#include "core/kernels/matrix_tiles.h"
#include "core/kernels/norms.h"
#include "core/kernels/simd_math.h"

#if defined(__x86_64__)
#include "core/kernels/intrinsics.h"
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "ggml-impl.h"

namespace orvikasr::core_text_encoder {

ggml_tensor* linear(ggml_context* g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  return b != nullptr ? core_gemm::mul_mat_bias(g, w, b, x) : core_gemm::mul_mat(g, w, x);
}

namespace {

ggml_tensor* as_f32(ggml_context* g, ggml_tensor* t) {
  return t->type == GGML_TYPE_F32 ? t : ggml_cast(g, t, GGML_TYPE_F32);
}

}  // namespace

ggml_tensor* layer_norm(ggml_context* g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  ggml_tensor* y = ggml_norm(g, x, eps);
  if (w != nullptr) y = ggml_mul(g, y, as_f32(g, w));
  if (b != nullptr) y = ggml_add(g, y, as_f32(g, b));
  return y;
}

// ---- The residual sum and LayerNorm node (see add_layer_norm).
namespace add_norm {

constexpr int kEpsWord = 8;    // the epsilon's bits, past ggml's custom-operation record
constexpr int kScaleWord = 9;  // the bits of the factor of the sum's second term
constexpr int kSumWord = 10;   // where the node keeps the sums (floats from its start), or 0 for nowhere
constexpr int kHeadWord = 11;  // the rotated node's head width

#if defined(__x86_64__)
// The lanes of four 8-lane accumulators (as two 16-lane ones, lo holding
// the first two) reduced in add_norm_row_avx2's order: four 8-lane
// accumulators over blocks of 32, their lanes in a fixed order.
__attribute__((target("avx512f,avx512dq"))) inline float reduce_as_sum_row(__m512 lo, __m512 hi) {
  const __m256 s = _mm256_add_ps(_mm256_add_ps(_mm512_castps512_ps256(lo), _mm512_extractf32x8_ps(lo, 1)),
                                 _mm256_add_ps(_mm512_castps512_ps256(hi), _mm512_extractf32x8_ps(hi, 1)));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, s);
  return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

// add_norm_row_avx2 sixteen lanes at a time, the same bits: each 8-lane
// accumulator of its sums is half of a 16-lane one, the mean's sum taken
// in the pass that writes the sums.
__attribute__((target("avx512f,avx512dq,avx2,fma"))) void add_norm_row_avx512(const float* a, const float* b,
                                                                              float factor, const float* w,
                                                                              const float* beta, float* y, float* sum,
                                                                              int64_t n, float eps) {
  const __m512 f = _mm512_set1_ps(factor);
  __m512 lo = _mm512_setzero_ps(), hi = _mm512_setzero_ps();
  int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m512 v0 = b == nullptr ? _mm512_loadu_ps(a + i)
                                   : _mm512_add_ps(_mm512_loadu_ps(a + i), _mm512_mul_ps(_mm512_loadu_ps(b + i), f));
    const __m512 v1 = b == nullptr
                          ? _mm512_loadu_ps(a + i + 16)
                          : _mm512_add_ps(_mm512_loadu_ps(a + i + 16), _mm512_mul_ps(_mm512_loadu_ps(b + i + 16), f));
    _mm512_storeu_ps(y + i, v0);
    _mm512_storeu_ps(y + i + 16, v1);
    if (sum != nullptr) {
      _mm512_storeu_ps(sum + i, v0);
      _mm512_storeu_ps(sum + i + 16, v1);
    }
    lo = _mm512_add_ps(lo, v0);
    hi = _mm512_add_ps(hi, v1);
  }
  const int64_t blocks_end = i;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = b == nullptr ? _mm256_loadu_ps(a + i)
                                  : _mm256_add_ps(_mm256_loadu_ps(a + i),
                                                  _mm256_mul_ps(_mm256_loadu_ps(b + i), _mm256_set1_ps(factor)));
    _mm256_storeu_ps(y + i, v);
    if (sum != nullptr) _mm256_storeu_ps(sum + i, v);
  }
  for (; i < n; ++i) {
    y[i] = b == nullptr ? a[i] : a[i] + b[i] * factor;
    if (sum != nullptr) sum[i] = y[i];
  }
  float total = reduce_as_sum_row(lo, hi);
  for (i = blocks_end; i < n; ++i) total += y[i];
  const float mean = total / static_cast<float>(n);
  const __m512 m = _mm512_set1_ps(mean);
  lo = hi = _mm512_setzero_ps();
  for (i = 0; i + 32 <= n; i += 32) {
    const __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(y + i), m);
    const __m512 d1 = _mm512_sub_ps(_mm512_loadu_ps(y + i + 16), m);
    lo = _mm512_fmadd_ps(d0, d0, lo);
    hi = _mm512_fmadd_ps(d1, d1, hi);
  }
  float var = reduce_as_sum_row(lo, hi);
  for (; i < n; ++i) var += (y[i] - mean) * (y[i] - mean);
  var /= static_cast<float>(n);
  const float scale = 1.0f / std::sqrt(var + eps);
  const __m512 sc = _mm512_set1_ps(scale);
  for (i = 0; i + 16 <= n; i += 16) {
    const __m512 v = _mm512_mul_ps(_mm512_sub_ps(_mm512_loadu_ps(y + i), m), sc);
    _mm512_storeu_ps(y + i, _mm512_add_ps(_mm512_mul_ps(v, _mm512_loadu_ps(w + i)), _mm512_loadu_ps(beta + i)));
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(y + i), _mm256_set1_ps(mean)), _mm256_set1_ps(scale));
    _mm256_storeu_ps(y + i, _mm256_add_ps(_mm256_mul_ps(v, _mm256_loadu_ps(w + i)), _mm256_loadu_ps(beta + i)));
  }
  for (; i < n; ++i) y[i] = ((y[i] - mean) * scale) * w[i] + beta[i];
}

// y = a + (b * factor), the product rounded apart (exact for the powers of
// two callers give, b itself for 1), or a itself where b is null, and kept
// in `sum` when it is not null;
// then y = (y - mean) * scale * w + beta. The mean's sum is taken in the
// pass that makes the sums (four 8-lane accumulators over blocks of 32,
// their lanes reduced in a fixed order, then the rest in order), and where
// the sums are kept the later passes read them there, so that the pass
// stores each value once.
__attribute__((target("avx2,fma"))) void add_norm_row_avx2(const float* a, const float* b, float factor, const float* w,
                                                           const float* beta, float* y, float* sum, int64_t n,
                                                           float eps) {
  const __m256 f = _mm256_set1_ps(factor);
  float* s_out = sum != nullptr ? sum : y;
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int j = 0; j < 4; ++j) {
      const __m256 v = b == nullptr ? _mm256_loadu_ps(a + i + 8 * j)
                                    : _mm256_add_ps(_mm256_loadu_ps(a + i + 8 * j),
                                                    _mm256_mul_ps(_mm256_loadu_ps(b + i + 8 * j), f));
      _mm256_storeu_ps(s_out + i + 8 * j, v);
      acc[j] = _mm256_add_ps(acc[j], v);
    }
  }
  const int64_t blocks_end = i;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(s_out + i, b == nullptr
                                    ? _mm256_loadu_ps(a + i)
                                    : _mm256_add_ps(_mm256_loadu_ps(a + i), _mm256_mul_ps(_mm256_loadu_ps(b + i), f)));
  }
  for (; i < n; ++i) s_out[i] = b == nullptr ? a[i] : a[i] + b[i] * factor;
  const float* x = s_out;
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, _mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3])));
  float total = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
  for (i = blocks_end; i < n; ++i) total += x[i];
  const float mean = total / static_cast<float>(n);
  // The squared deviations, summed as the values were.
  const __m256 m = _mm256_set1_ps(mean);
  for (int j = 0; j < 4; ++j) acc[j] = _mm256_setzero_ps();
  i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int j = 0; j < 4; ++j) {
      const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + i + 8 * j), m);
      acc[j] = _mm256_fmadd_ps(d, d, acc[j]);
    }
  }
  _mm256_store_ps(lanes, _mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3])));
  float var = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
  for (; i < n; ++i) var += (x[i] - mean) * (x[i] - mean);
  var /= static_cast<float>(n);
  const float scale = 1.0f / std::sqrt(var + eps);
  const __m256 sc = _mm256_set1_ps(scale);
  i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), m), sc);
    _mm256_storeu_ps(y + i, _mm256_add_ps(_mm256_mul_ps(v, _mm256_loadu_ps(w + i)), _mm256_loadu_ps(beta + i)));
  }
  for (; i < n; ++i) y[i] = ((x[i] - mean) * scale) * w[i] + beta[i];
}

void add_norm_row(const float* a, const float* b, float factor, const float* w, const float* beta, float* y, float* sum,
                  int64_t n, float eps) {
  static const bool wide = core_simd_math::kernels_may_use(core_simd_math::Isa::kAvx512);
  if (wide) {
    add_norm_row_avx512(a, b, factor, w, beta, y, sum, n, eps);
  } else {
    add_norm_row_avx2(a, b, factor, w, beta, y, sum, n, eps);
  }
}
#else
void add_norm_row(const float*, const float*, float, const float*, const float*, float*, float*, int64_t, float) {}
#endif

// The rounding node of the node's normalised rows, or null: the next
// products' own node, which this node runs over the rows it has just written
// while they are still in cache (see add_layer_norm's `next`).
ggml_tensor* rounding_of(const ggml_tensor* dst) {
  ggml_custom_op_params p{};
  std::memcpy(&p, dst->op_params, sizeof(p));
  return static_cast<ggml_tensor*>(p.userdata);
}

// After a thread's rows r0 .. r1 of a node are written: with a rounding
// node, those rows rounded by the rounding node's own function, over
// headers of those rows alone (its blocks are those it would make: the
// same function over the same values), and the rounding node itself is
// then skipped.
void round_rows(ggml_tensor* dst, int ith, int64_t r0, int64_t r1) {
  ggml_tensor* rounding = rounding_of(dst);
  // None, or no product of the graph reads the blocks (none took the 8-bit
  // node, so the rounding node has no memory).
  if (rounding == nullptr || rounding->data == nullptr) return;
  const ggml_tensor* y = rounding->src[0];
  ggml_custom_op_params p{};
  std::memcpy(&p, rounding->op_params, sizeof(p));
  // The tiles' blocks of 16 rows (row_split's), the last thread's through
  // the zero rows that pad them.
  const int64_t blocks_end = r1 == ggml_nrows(y) ? ggml_nrows(rounding) : r1;
  if (blocks_end > r0) {
    ggml_tensor part_y = *y;
    part_y.ne[1] = r1 - r0;
    part_y.ne[2] = part_y.ne[3] = 1;
    part_y.data = static_cast<char*>(y->data) + r0 * y->nb[1];
    ggml_tensor part = *rounding;
    part.ne[1] = blocks_end - r0;
    part.ne[2] = part.ne[3] = 1;
    part.data = static_cast<char*>(rounding->data) + r0 * rounding->nb[1];
    part.src[0] = &part_y;
    p.fun(&part, 0, 1, p.userdata);
  }
  // Every thread passes the barrier after this node before any reaches
  // the rounding node.
  if (ith == 0) rounding->flags &= ~GGML_TENSOR_FLAG_COMPUTE;
}

// Where thread ith of nth starts on `rows` rows: an even share, at a
// whole block of 16 rows where the node rounds them for the matrix tiles.
int64_t row_split(const ggml_tensor* dst, int64_t rows, int ith, int nth) {
  if (ith >= nth) return rows;
  const ggml_tensor* rounding = rounding_of(dst);
  const bool blocks = rounding != nullptr && core_gemm_q8::form_of(rounding) == core_gemm_q8::Form::kMatrixTiles;
  const int64_t r = rows * ith / nth;
  return blocks ? r / core_matrix_tiles::kBlockRows * core_matrix_tiles::kBlockRows : r;
}

// What a row node reads besides its rows: the norm's weight and bias
// (src[w_at], src[w_at + 1]), its epsilon, and the rows of this thread
// (all rows split evenly over the threads, row_split's).
struct RowWork {
  const float *w, *beta;
  float eps = 0.0f;
  int64_t r0, r1;
  RowWork(const ggml_tensor* dst, int w_at, int64_t rows, int ith, int nth)
      : w(static_cast<const float*>(dst->src[w_at]->data)),
        beta(static_cast<const float*>(dst->src[w_at + 1]->data)),
        r0(row_split(dst, rows, ith, nth)),
        r1(row_split(dst, rows, ith + 1, nth)) {
    std::memcpy(&eps, &dst->op_params[kEpsWord], sizeof(float));
  }
};

// dst = the rows of src[0] + factor x src[1] normalised, times src[2] plus
// src[3]; the sums kept where the sum word says.
void run(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  const int64_t n = a->ne[0];
  const RowWork work(dst, 2, ggml_nrows(a), ith, nth);
  const float *w = work.w, *beta = work.beta;
  const float eps = work.eps;
  const int64_t r0 = work.r0, r1 = work.r1;
  float factor = 1.0f;
  std::memcpy(&factor, &dst->op_params[kScaleWord], sizeof(float));
  float* sums = dst->op_params[kSumWord] != 0 ? static_cast<float*>(dst->data) + dst->op_params[kSumWord] : nullptr;
  for (int64_t r = r0; r < r1; ++r) {
    add_norm_row(static_cast<const float*>(a->data) + r * n, static_cast<const float*>(b->data) + r * n, factor, w,
                 beta, static_cast<float*>(dst->data) + r * n, sums != nullptr ? sums + r * n : nullptr, n, eps);
  }
  round_rows(dst, ith, r0, r1);
}

// dst = the rows of src[0] normalised, times src[1] plus src[2].
void run_plain_norm(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const int64_t n = x->ne[0];
  const RowWork work(dst, 1, ggml_nrows(x), ith, nth);
  for (int64_t r = work.r0; r < work.r1; ++r) {
    add_norm_row(static_cast<const float*>(x->data) + r * n, nullptr, 1.0f, work.w, work.beta,
                 static_cast<float*>(dst->data) + r * n, nullptr, n, work.eps);
  }
  round_rows(dst, ith, work.r0, work.r1);
}

// The sums' rows = the rows of src[0] + factor x src[1] normalised, times
// src[2] plus src[3] (run's rows, bit for bit); dst = those rows normalised
// again, times src[4] plus src[5]. Each row is normalised twice while it is
// in cache.
void run_two_norms(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  const int64_t n = a->ne[0];
  const RowWork work(dst, 2, ggml_nrows(a), ith, nth);
  const auto* w2 = static_cast<const float*>(dst->src[4]->data);
  const auto* beta2 = static_cast<const float*>(dst->src[5]->data);
  float factor = 1.0f;
  std::memcpy(&factor, &dst->op_params[kScaleWord], sizeof(float));
  float* kept = static_cast<float*>(dst->data) + dst->op_params[kSumWord];
  for (int64_t r = work.r0; r < work.r1; ++r) {
    float* k = kept + r * n;
    add_norm_row(static_cast<const float*>(a->data) + r * n, static_cast<const float*>(b->data) + r * n, factor, work.w,
                 work.beta, k, nullptr, n, work.eps);
    add_norm_row(k, nullptr, 1.0f, w2, beta2, static_cast<float*>(dst->data) + r * n, nullptr, n, work.eps);
  }
  round_rows(dst, ith, work.r0, work.r1);
}

// dst = the rows of src[0], each head of the head word's values rotated in
// NeoX halves by the row of table src[1] at the row's position.
void run_rotated(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const ggml_tensor* table = dst->src[1];
  const int64_t n = x->ne[0];
  const int64_t rows = ggml_nrows(x);
  const int64_t hd = dst->op_params[kHeadWord];
  const int64_t half = hd / 2;
  const int64_t r0 = row_split(dst, rows, ith, nth);
  const int64_t r1 = row_split(dst, rows, ith + 1, nth);
  for (int64_t r = r0; r < r1; ++r) {
    float* y = static_cast<float*>(dst->data) + r * n;
    std::memcpy(y, static_cast<const char*>(x->data) + r * x->nb[1], static_cast<size_t>(n) * sizeof(float));
    const float* c = static_cast<const float*>(table->data) + r * hd;
    for (int64_t h = 0; h < n; h += hd) core_norms::rotate_neox(y + h, c, c + half, half);
  }
  round_rows(dst, ith, r0, r1);
}

// Row `id` of the table t ([n, count]) as F32 into out; zeros for an id
// outside the table.
void table_row(const ggml_tensor* t, int32_t id, float* out) {
  const int64_t n = t->ne[0];
  if (id < 0 || id >= t->ne[1]) {
    std::fill(out, out + n, 0.0f);
    return;
  }
  const char* row = static_cast<const char*>(t->data) + id * t->nb[1];
  if (t->type == GGML_TYPE_F32) {
    std::memcpy(out, row, static_cast<size_t>(n) * sizeof(float));
  } else {
    ggml_get_type_traits(t->type)->to_float(row, out, n);
  }
}

// dst = LayerNorm(src[0][src[1]] + src[2][src[3]] + src[4][src[5]]) times
// src[6] plus src[7] row by row (the position and type tables may be null):
// the tables' rows as ggml's row gather gives them, summed in that order,
// then add_norm_row.
void run_embeddings(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* tok = dst->src[0];
  const auto* ids = static_cast<const int32_t*>(dst->src[1]->data);
  const ggml_tensor* pos = dst->src[2];
  const ggml_tensor* type = dst->src[4];
  const int64_t n = tok->ne[0];
  const RowWork work(dst, 6, dst->src[1]->ne[0], ith, nth);
  const float *w = work.w, *beta = work.beta;
  const float eps = work.eps;
  const int64_t r0 = work.r0, r1 = work.r1;
  thread_local std::vector<float> sum, other;
  sum.resize(static_cast<size_t>(n));
  other.resize(static_cast<size_t>(n));
  for (int64_t r = r0; r < r1; ++r) {
    table_row(tok, ids[r], sum.data());
    if (pos != nullptr) {
      table_row(pos, static_cast<const int32_t*>(dst->src[3]->data)[r], other.data());
      for (int64_t i = 0; i < n; ++i) sum[static_cast<size_t>(i)] += other[static_cast<size_t>(i)];
    }
    if (type != nullptr) {
      table_row(type, static_cast<const int32_t*>(dst->src[5]->data)[r], other.data());
    } else {
      std::fill(other.begin(), other.end(), 0.0f);
    }
    add_norm_row(sum.data(), other.data(), 1.0f, w, beta, static_cast<float*>(dst->data) + r * n, nullptr, n, eps);
  }
  round_rows(dst, ith, r0, r1);
}

// The node of `fun` over args giving normalised rows [n, rows]: with
// `next` (the weight of the product that reads them) where that product
// takes core_gemm_q8's node (8-bit or on the matrix tiles), one node that
// holds the rows and, behind them, their rounded blocks. The rows are then
// a view of its first part; the products of `next`'s kind find the
// rounding node of that view (core_gemm_q8::quantize_rows gives each rows
// one), which is made a view of the second part, so that the blocks the
// node writes are the ones they read. With `sum`, the node's memory also
// holds the sums it normalised, [n, rows] behind the rest, and *sum is a
// view of them.
ggml_tensor* rows_node(ggml_context* ctx, ggml_tensor** args, int n_args, ggml_custom_op_t fun, int64_t n,
                       int64_t rows, float eps, const ggml_tensor* next, float factor = 1.0f,
                       ggml_tensor** sum = nullptr) {
  // The form the product of `next` takes (core_gemm_q8's choice for a
  // weight packed at load or not).
  const bool packed = next != nullptr && core_gemm_q8::has_pack(next);
  const core_gemm_q8::Form form = packed ? core_gemm_q8::form() : core_gemm_q8::tile_form(rows);
  const bool tiles = form == core_gemm_q8::Form::kMatrixTiles;
  const bool rounded = next != nullptr && next->type == GGML_TYPE_Q8_0 && form != core_gemm_q8::Form::kNone &&
                       n % 32 == 0 && next->ne[0] == n && (rows >= core_gemm::kMinRows || packed) &&
                       core_gemm::plain_host_weight(next);
  auto words = [&](ggml_tensor* t) {
    std::memcpy(&t->op_params[kEpsWord], &eps, sizeof(float));
    std::memcpy(&t->op_params[kScaleWord], &factor, sizeof(float));
  };
  if (!rounded && sum == nullptr) {
    ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, n, rows, 1, 1, args, n_args, fun, GGML_N_TASKS_MAX, nullptr);
    words(out);
    return out;
  }
  // The rounded rows' floats: the 8-bit blocks, or the tiles' BF16 values
  // of the rows padded to whole pairs of blocks.
  const int64_t block_floats = core_gemm_q8::kRowBlockBytes / static_cast<int64_t>(sizeof(float));
  const int64_t blocks = !rounded ? 0
                         : tiles  ? core_matrix_tiles::padded_rows(rows) * n / 2
                                  : rows * (n / 32 * block_floats);
  ggml_tensor* both = ggml_custom_4d(ctx, GGML_TYPE_F32, rows * n + blocks + (sum != nullptr ? rows * n : 0), 1, 1, 1,
                                     args, n_args, fun, GGML_N_TASKS_MAX, nullptr);
  words(both);
  ggml_tensor* y = ggml_view_2d(ctx, both, n, rows, static_cast<size_t>(n) * sizeof(float), 0);
  if (sum != nullptr) {
    both->op_params[kSumWord] = static_cast<int32_t>(rows * n + blocks);
    *sum = ggml_view_2d(ctx, both, n, rows, static_cast<size_t>(n) * sizeof(float),
                        static_cast<size_t>(rows * n + blocks) * sizeof(float));
  }
  if (!rounded) return y;
  ggml_tensor* rounding = core_gemm_q8::quantize_rows(ctx, y, form);
  rounding->view_src = both;
  rounding->view_offs = static_cast<size_t>(rows * n) * sizeof(float);
  ggml_custom_op_params p{};
  std::memcpy(&p, both->op_params, sizeof(p));
  p.userdata = rounding;
  std::memcpy(both->op_params, &p, sizeof(p));
  return y;
}

bool contiguous_f32(const ggml_tensor* t) { return t != nullptr && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t); }

}  // namespace add_norm

bool add_layer_norm_applies(const ggml_tensor* a, const ggml_tensor* b, const ggml_tensor* w, const ggml_tensor* beta) {
  using add_norm::contiguous_f32;
  if (!contiguous_f32(a) || !contiguous_f32(b) || !contiguous_f32(w) || !contiguous_f32(beta)) return false;
  if (!ggml_are_same_shape(a, b) || ggml_nelements(w) != a->ne[0] || ggml_nelements(beta) != a->ne[0]) return false;
  if (!core_gemm::plain_host_weight(w) || !core_gemm::plain_host_weight(beta)) return false;
  return core_simd_math::cpu_has_avx2_fma();
}

ggml_tensor* add_layer_norm(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, ggml_tensor* w, ggml_tensor* beta,
                            float eps, const ggml_tensor* next) {
  return add_scaled_layer_norm(ctx, a, b, 1.0f, w, beta, eps, next, nullptr);
}

ggml_tensor* add_scaled_layer_norm(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, float factor, ggml_tensor* w,
                                   ggml_tensor* beta, float eps, const ggml_tensor* next, ggml_tensor** sum) {
  // The node's words hold where its sums begin.
  const bool fits = sum == nullptr || ggml_nelements(a) <= std::numeric_limits<int32_t>::max() / 3;
  if (!add_layer_norm_applies(a, b, w, beta) || !fits) {
    ggml_tensor* s = ggml_add(ctx, a, factor == 1.0f ? b : ggml_scale(ctx, b, factor));
    if (sum != nullptr) *sum = s;
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, s, eps), w), beta);
  }
  ggml_tensor* args[4] = {a, b, w, beta};
  ggml_tensor* y = add_norm::rows_node(ctx, args, 4, add_norm::run, a->ne[0], ggml_nrows(a), eps, next, factor, sum);
  const bool flat = a->ne[2] == 1 && a->ne[3] == 1;
  if (sum != nullptr && !flat) *sum = ggml_reshape_4d(ctx, *sum, a->ne[0], a->ne[1], a->ne[2], a->ne[3]);
  return flat ? y : ggml_reshape_4d(ctx, y, a->ne[0], a->ne[1], a->ne[2], a->ne[3]);
}

ggml_tensor* norm_rows(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* beta, float eps,
                       const ggml_tensor* next) {
  if (!add_layer_norm_applies(x, x, w, beta) || x->ne[2] != 1 || x->ne[3] != 1) return nullptr;
  ggml_tensor* args[3] = {x, w, beta};
  return add_norm::rows_node(ctx, args, 3, add_norm::run_plain_norm, x->ne[0], x->ne[1], eps, next);
}

ggml_tensor* add_scaled_two_norms(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, float factor, ggml_tensor* w,
                                  ggml_tensor* beta, ggml_tensor* w2, ggml_tensor* beta2, float eps,
                                  const ggml_tensor* next, ggml_tensor** first) {
  const bool fits = ggml_nelements(a) <= std::numeric_limits<int32_t>::max() / 3;
  if (!add_layer_norm_applies(a, b, w, beta) || !add_layer_norm_applies(a, b, w2, beta2) || !fits || a->ne[2] != 1 ||
      a->ne[3] != 1) {
    return nullptr;
  }
  ggml_tensor* args[6] = {a, b, w, beta, w2, beta2};
  return add_norm::rows_node(ctx, args, 6, add_norm::run_two_norms, a->ne[0], a->ne[1], eps, next, factor, first);
}

ggml_tensor* rounded_rows_node(ggml_context* g, ggml_tensor** args, int n_args, ggml_custom_op_t fun, int64_t n,
                               int64_t rows, float eps, const ggml_tensor* next) {
  return add_norm::rows_node(g, args, n_args, fun, n, rows, eps, next);
}

float row_node_eps(const ggml_tensor* dst) {
  float eps = 0.0f;
  std::memcpy(&eps, &dst->op_params[add_norm::kEpsWord], sizeof(float));
  return eps;
}

void rows_of_thread(const ggml_tensor* dst, int64_t rows, int ith, int nth, int64_t& r0, int64_t& r1) {
  r0 = add_norm::row_split(dst, rows, ith, nth);
  r1 = add_norm::row_split(dst, rows, ith + 1, nth);
}

void round_thread_rows(ggml_tensor* dst, int ith, int64_t r0, int64_t r1) { add_norm::round_rows(dst, ith, r0, r1); }

ggml_tensor* rotated_heads(ggml_context* g, ggml_tensor* x, ggml_tensor* table, int64_t head_dim,
                           const ggml_tensor* next) {
  const int64_t n = x->ne[0];
  const int64_t rows = ggml_nrows(x);
  const bool applies = add_norm::contiguous_f32(x) && x->ne[2] == 1 && x->ne[3] == 1 && head_dim >= 2 &&
                       head_dim % 2 == 0 && n % head_dim == 0 && head_dim <= std::numeric_limits<int32_t>::max() &&
                       add_norm::contiguous_f32(table) && table->ne[0] == head_dim && table->ne[1] == rows &&
                       core_simd_math::cpu_has_avx2_fma();
  if (!applies) return nullptr;
  ggml_tensor* args[2] = {x, table};
  ggml_tensor* y = add_norm::rows_node(g, args, 2, add_norm::run_rotated, n, rows, 0.0f, next);
  (y->view_src != nullptr ? y->view_src : y)->op_params[add_norm::kHeadWord] = static_cast<int32_t>(head_dim);
  ggml_set_name(y, "rotated_heads");
  return y;
}

ggml_tensor* rms_norm(ggml_context* g, ggml_tensor* x, ggml_tensor* w, float eps) {
  ggml_tensor* y = ggml_rms_norm(g, x, eps);
  return w != nullptr ? ggml_mul(g, y, as_f32(g, w)) : y;
}

namespace {

// A table the embedding node reads rows of: [n, count] in plain host
// memory, of a type ggml converts rows of, beside ids (I32, `rows` of them).
bool embedding_table_applies(const ggml_tensor* t, const ggml_tensor* ids, int64_t n, int64_t rows) {
  if (t == nullptr) return true;
  if (ids == nullptr || ids->type != GGML_TYPE_I32 || !ggml_is_contiguous(ids) || ggml_nelements(ids) != rows) {
    return false;
  }
  const bool convertible = t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16 || t->type == GGML_TYPE_BF16 ||
                           t->type == GGML_TYPE_Q8_0;
  return convertible && t->ne[0] == n && t->ne[2] == 1 && t->ne[3] == 1 && ggml_is_contiguous(t) &&
         core_gemm::plain_host_weight(t);
}

}  // namespace

ggml_tensor* embeddings(ggml_context* g, ggml_tensor* tok, ggml_tensor* pos, ggml_tensor* type, ggml_tensor* ids,
                        ggml_tensor* pos_ids, ggml_tensor* type_ids, ggml_tensor* norm_w, ggml_tensor* norm_b,
                        float eps, const ggml_tensor* next) {
  const int64_t n = tok->ne[0];
  const int64_t rows = ids->ne[0];
  const bool node = norm_w != nullptr && norm_b != nullptr && add_norm::contiguous_f32(norm_w) &&
                    add_norm::contiguous_f32(norm_b) && ggml_nelements(norm_w) == n && ggml_nelements(norm_b) == n &&
                    core_gemm::plain_host_weight(norm_w) && core_gemm::plain_host_weight(norm_b) &&
                    embedding_table_applies(tok, ids, n, rows) && embedding_table_applies(pos, pos_ids, n, rows) &&
                    embedding_table_applies(type, type_ids, n, rows) && core_simd_math::cpu_has_avx2_fma();
  if (node) {
    ggml_tensor* args[8] = {tok, ids, pos, pos != nullptr ? pos_ids : nullptr, type,
                            type != nullptr ? type_ids : nullptr, norm_w, norm_b};
    return add_norm::rows_node(g, args, 8, add_norm::run_embeddings, n, rows, eps, next);
  }
  ggml_tensor* x = ggml_get_rows(g, tok, ids);
  if (pos != nullptr) x = ggml_add(g, x, ggml_get_rows(g, pos, pos_ids));
  if (type != nullptr) x = ggml_add(g, x, ggml_get_rows(g, type, type_ids));
  return layer_norm(g, x, norm_w, norm_b, eps);
}

ggml_tensor* self_attention(ggml_context* g, ggml_tensor* x, const PostNormLayer& l, int64_t heads, Attention how,
                            bool causal) {
  const int64_t h = x->ne[0];
  const int64_t t = x->ne[1];
  const int64_t d = h / heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  ggml_tensor* q_rows = linear(g, x, l.q_w, l.q_b);
  ggml_tensor* k_rows = linear(g, x, l.k_w, l.k_b);
  ggml_tensor* v_rows = linear(g, x, l.v_w, l.v_b);
  if (how == Attention::kFusedCpu) {
    if (core_attention::fused_encoder_attention_applies(q_rows, k_rows, v_rows, nullptr, d, heads)) {
      ggml_tensor* a =
          core_attention::fused_encoder_attention(g, q_rows, k_rows, v_rows, nullptr, d, heads, scale, causal);
      return linear(g, a, l.o_w, l.o_b);
    }
    how = Attention::kExplicit;
  }
  if (causal) how = Attention::kExplicit;
  ggml_tensor* q = ggml_permute(g, ggml_reshape_3d(g, q_rows, d, heads, t), 0, 2, 1, 3);
  ggml_tensor* k = ggml_permute(g, ggml_reshape_3d(g, k_rows, d, heads, t), 0, 2, 1, 3);
  ggml_tensor* merged = nullptr;
  if (how == Attention::kFused) {
    ggml_tensor* v = ggml_permute(g, ggml_reshape_3d(g, v_rows, d, heads, t), 0, 2, 1, 3);
    ggml_tensor* kf = ggml_cast(g, ggml_cont(g, k), GGML_TYPE_F16);
    ggml_tensor* vf = ggml_cast(g, ggml_cont(g, v), GGML_TYPE_F16);
    ggml_tensor* o = orvikasr::core_attention::flash_attn(g, ggml_cont(g, q), kf, vf, nullptr, scale, GGML_PREC_F32);
    merged = ggml_reshape_2d(g, o, h, t);  // [d, heads, t] -> [h, t]
  } else {
    ggml_tensor* v = ggml_cont(g, ggml_permute(g, ggml_reshape_3d(g, v_rows, d, heads, t), 1, 2, 0, 3));
    ggml_tensor* kq = ggml_mul_mat(g, k, q);  // [t_k, t_q, heads]
    ggml_mul_mat_set_prec(kq, GGML_PREC_F32);
    if (causal) kq = ggml_diag_mask_inf(g, kq, 0);
    kq = ggml_soft_max_ext(g, kq, nullptr, scale, 0.0f);
    ggml_tensor* kqv = ggml_mul_mat(g, v, kq);  // [d, t_q, heads]
    merged = ggml_reshape_2d(g, ggml_cont(g, ggml_permute(g, kqv, 0, 2, 1, 3)), h, t);
  }
  return linear(g, merged, l.o_w, l.o_b);
}

ggml_tensor* post_norm_layer(ggml_context* g, ggml_tensor* x, const PostNormLayer& l, int64_t heads, float eps,
                             Attention how) {
  ggml_tensor* a =
      add_layer_norm(g, self_attention(g, x, l, heads, how), x, l.attn_norm_w, l.attn_norm_b, eps, l.up_w);
  ggml_tensor* f = linear(g, core_gemm::mul_mat_bias_gelu(g, l.up_w, l.up_b, a), l.down_w, l.down_b);
  return add_layer_norm(g, f, a, l.ffn_norm_w, l.ffn_norm_b, eps);
}

ggml_tensor* post_norm_encoder(ggml_context* g, const Embeddings& e, const std::vector<PostNormLayer>& layers,
                               int64_t n, int64_t heads, float eps, Attention how, EncoderInputs& in) {
  in.ids = ggml_new_tensor_1d(g, GGML_TYPE_I32, n);
  in.pos = ggml_new_tensor_1d(g, GGML_TYPE_I32, n);
  in.types = ggml_new_tensor_1d(g, GGML_TYPE_I32, n);
  ggml_set_name(in.ids, "inp_ids");
  ggml_set_name(in.pos, "pos_ids");
  ggml_set_name(in.types, "type_ids");
  ggml_set_input(in.ids);
  ggml_set_input(in.pos);
  ggml_set_input(in.types);
  ggml_tensor* x = embeddings(g, e.tok, e.pos, e.type, in.ids, in.pos, in.types, e.norm_w, e.norm_b, eps);
  in.embedded = x;
  in.layer_outputs.clear();
  for (const PostNormLayer& l : layers) {
    x = post_norm_layer(g, x, l, heads, eps, how);
    in.layer_outputs.push_back(x);
  }
  return x;
}

const std::vector<core_frame::TensorRow<Embeddings>>& embedding_table() {
  using core_frame::TensorKind;
  using core_gguf::TensorUse;
  static const std::vector<core_frame::TensorRow<Embeddings>> rows = {
      {"token_embd.weight", &Embeddings::tok},
      {"position_embd.weight", &Embeddings::pos},
      {"token_types.weight", &Embeddings::type},
      {"token_embd_norm.weight", &Embeddings::norm_w, TensorKind::kFatal, 0, TensorUse::kElementwise},
      {"token_embd_norm.bias", &Embeddings::norm_b, TensorKind::kFatal, 0, TensorUse::kElementwise},
  };
  return rows;
}

const std::vector<core_frame::TensorRow<PostNormLayer>>& post_norm_layer_table() {
  using core_frame::TensorKind;
  constexpr auto kVec = core_gguf::TensorUse::kElementwise;
  constexpr auto kFatal = TensorKind::kFatal;
  static const std::vector<core_frame::TensorRow<PostNormLayer>> rows = {
      {"blk.%u.attn_q.weight", &PostNormLayer::q_w},
      {"blk.%u.attn_q.bias", &PostNormLayer::q_b, kFatal, 0, kVec},
      {"blk.%u.attn_k.weight", &PostNormLayer::k_w},
      {"blk.%u.attn_k.bias", &PostNormLayer::k_b, kFatal, 0, kVec},
      {"blk.%u.attn_v.weight", &PostNormLayer::v_w},
      {"blk.%u.attn_v.bias", &PostNormLayer::v_b, kFatal, 0, kVec},
      {"blk.%u.attn_output.weight", &PostNormLayer::o_w},
      {"blk.%u.attn_output.bias", &PostNormLayer::o_b, kFatal, 0, kVec},
      {"blk.%u.ln1.weight", &PostNormLayer::attn_norm_w, kFatal, 0, kVec},
      {"blk.%u.ln1.bias", &PostNormLayer::attn_norm_b, kFatal, 0, kVec},
      {"blk.%u.ffn_up.weight", &PostNormLayer::up_w},
      {"blk.%u.ffn_up.bias", &PostNormLayer::up_b, kFatal, 0, kVec},
      {"blk.%u.ffn_down.weight", &PostNormLayer::down_w},
      {"blk.%u.ffn_down.bias", &PostNormLayer::down_b, kFatal, 0, kVec},
      {"blk.%u.ln2.weight", &PostNormLayer::ffn_norm_w, kFatal, 0, kVec},
      {"blk.%u.ln2.bias", &PostNormLayer::ffn_norm_b, kFatal, 0, kVec},
  };
  return rows;
}

bool check_shape(const ggml_tensor* t, int64_t in, int64_t out, const char* tag) {
  if (t == nullptr) return false;
  const bool ok =
      t->ne[0] == in && (out < 0 || (out == 0 ? t->ne[1] == 1 : t->ne[1] == out)) && t->ne[2] == 1 && t->ne[3] == 1;
  if (!ok) {
    std::fprintf(stderr, "%s: tensor '%s' has shape [%lld, %lld, %lld], expected [%lld, %lld]\n", tag, t->name,
                 static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), static_cast<long long>(t->ne[2]),
                 static_cast<long long>(in), static_cast<long long>(out));
  }
  return ok;
}

bool open_post_norm(core_frame::FrameCore& frame, const core_frame::FrameSetup& setup, const char* path,
                    int32_t n_threads, uint32_t n_layers, Embeddings& emb, std::vector<PostNormLayer>& layers) {
  if (!frame.open_backends(setup, n_threads, false) || !frame.load(setup, path)) return false;
  const auto& map = frame.weights.tensors;
  return core_frame::bind_globals(map, embedding_table(), emb, setup.tag).ok &&
         core_frame::bind_layers(map, post_norm_layer_table(), n_layers, layers, setup.tag).ok;
}

bool check_post_norm(const Embeddings& e, const std::vector<PostNormLayer>& layers, int64_t h, int64_t& f,
                     const char* tag) {
  if (!check_shape(e.tok, h, -1, tag) || !check_shape(e.pos, h, -1, tag) || !check_shape(e.type, h, -1, tag) ||
      !check_shape(e.norm_w, h, 0, tag) || !check_shape(e.norm_b, h, 0, tag)) {
    return false;
  }
  if (f == 0 && !layers.empty() && layers[0].up_w != nullptr) f = layers[0].up_w->ne[1];
  for (const PostNormLayer& l : layers) {
    if (!check_shape(l.q_w, h, h, tag) || !check_shape(l.q_b, h, 0, tag) || !check_shape(l.k_w, h, h, tag) ||
        !check_shape(l.k_b, h, 0, tag) || !check_shape(l.v_w, h, h, tag) || !check_shape(l.v_b, h, 0, tag) ||
        !check_shape(l.o_w, h, h, tag) || !check_shape(l.o_b, h, 0, tag) || !check_shape(l.attn_norm_w, h, 0, tag) ||
        !check_shape(l.attn_norm_b, h, 0, tag) || !check_shape(l.up_w, h, f, tag) || !check_shape(l.up_b, f, 0, tag) ||
        !check_shape(l.down_w, f, h, tag) || !check_shape(l.down_b, h, 0, tag) ||
        !check_shape(l.ffn_norm_w, h, 0, tag) || !check_shape(l.ffn_norm_b, h, 0, tag)) {
      return false;
    }
  }
  return true;
}

int32_t relative_bucket(int32_t r, int32_t num_buckets, int32_t max_distance) {
  const int32_t half = num_buckets / 2;
  const int32_t exact = num_buckets / 4;
  const int64_t a64 = r < 0 ? -static_cast<int64_t>(r) : static_cast<int64_t>(r);
  int32_t base = 0;
  if (a64 < exact) {
    base = static_cast<int32_t>(a64);
  } else if (exact <= 0) {
    base = half > 0 ? half - 1 : 0;  // too few buckets for an exact range: the last one
  } else {
    const float ra = static_cast<float>(a64) / static_cast<float>(exact);
    const float rd = static_cast<float>(max_distance) / static_cast<float>(exact);
    const float ratio = std::log(ra) / std::log(rd);
    const float v = std::fma(ratio, static_cast<float>(half - exact), static_cast<float>(exact));
    int64_t b = std::isfinite(v) ? static_cast<int64_t>(v) : static_cast<int64_t>(half - 1);
    if (b > half - 1) b = half - 1;
    if (b < 0) b = 0;
    base = static_cast<int32_t>(b);
  }
  return r > 0 ? base + half : base;
}

std::vector<int32_t> bucket_matrix(int32_t n, int32_t num_buckets, int32_t max_distance) {
  std::vector<int32_t> m(static_cast<size_t>(n) * static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < n; ++j) {
      m[static_cast<size_t>(i) * static_cast<size_t>(n) + static_cast<size_t>(j)] =
          relative_bucket(j - i, num_buckets, max_distance);
    }
  }
  return m;
}

ggml_tensor* relative_bias(ggml_context* g, ggml_tensor* table, ggml_tensor* buckets, int64_t n) {
  const int64_t heads = table->ne[0];
  ggml_tensor* rows = ggml_get_rows(g, table, buckets);     // [heads, n * n]
  rows = ggml_reshape_3d(g, as_f32(g, rows), heads, n, n);  // [head, key, query]
  return ggml_cont(g, ggml_permute(g, rows, 2, 0, 1, 3));   // [key, query, head]
}

ggml_tensor* pre_norm_layer(ggml_context* g, ggml_tensor* x, const PreNormLayer& l, ggml_tensor* bias, int64_t heads,
                            int64_t head_dim, float eps) {
  const int64_t n = x->ne[1];
  ggml_tensor* h = rms_norm(g, x, l.attn_norm, eps);
  ggml_tensor* q = ggml_permute(g, ggml_reshape_3d(g, ggml_mul_mat(g, l.q, h), head_dim, heads, n), 0, 2, 1, 3);
  ggml_tensor* k = ggml_permute(g, ggml_reshape_3d(g, ggml_mul_mat(g, l.k, h), head_dim, heads, n), 0, 2, 1, 3);
  ggml_tensor* v =
      ggml_cont(g, ggml_permute(g, ggml_reshape_3d(g, ggml_mul_mat(g, l.v, h), head_dim, heads, n), 1, 2, 0, 3));
  ggml_tensor* kq = ggml_mul_mat(g, k, q);  // [key, query, head]
  ggml_mul_mat_set_prec(kq, GGML_PREC_F32);
  kq = ggml_soft_max(g, ggml_add(g, kq, bias));
  ggml_tensor* o = ggml_mul_mat(g, v, kq);  // [d, query, head]
  o = ggml_reshape_2d(g, ggml_cont(g, ggml_permute(g, o, 0, 2, 1, 3)), head_dim * heads, n);
  x = ggml_add(g, ggml_mul_mat(g, l.o, o), x);
  h = rms_norm(g, x, l.ffn_norm, eps);
  ggml_tensor* f = ggml_mul(g, ggml_gelu(g, ggml_mul_mat(g, l.gate, h)), ggml_mul_mat(g, l.up, h));
  return ggml_add(g, ggml_mul_mat(g, l.down, f), x);
}

}  // namespace orvikasr::core_text_encoder
