#include <cmath>

#include "core/kernels/simd_math.h"
#include "graph-ops/extra_ops.h"
#include "graph-ops/op_params.h"

namespace orvikasr {

namespace {

#if defined(__x86_64__)
// One row with AVX2: the sums in two vectors of eight lanes, added lane by
// lane and then across in a fixed order; the same arithmetic as the plain
// row in another order.
__attribute__((target("avx2,fma"))) inline float across(__m256 v) {
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_movehdup_ps(h));
  return _mm_cvtss_f32(h);
}

__attribute__((target("avx2,fma"))) void norm_row_avx2(const float* x, float* y, int64_t n, const float* w,
                                                       const float* b, float eps) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    a0 = _mm256_add_ps(a0, _mm256_loadu_ps(x + i));
    a1 = _mm256_add_ps(a1, _mm256_loadu_ps(x + i + 8));
  }
  for (; i + 8 <= n; i += 8) a0 = _mm256_add_ps(a0, _mm256_loadu_ps(x + i));
  float sum = across(_mm256_add_ps(a0, a1));
  for (; i < n; ++i) sum += x[i];
  const float mean = sum / static_cast<float>(n);
  const __m256 m = _mm256_set1_ps(mean);
  a0 = _mm256_setzero_ps();
  a1 = _mm256_setzero_ps();
  for (i = 0; i + 16 <= n; i += 16) {
    const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(x + i), m);
    const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(x + i + 8), m);
    _mm256_storeu_ps(y + i, d0);
    _mm256_storeu_ps(y + i + 8, d1);
    a0 = _mm256_fmadd_ps(d0, d0, a0);
    a1 = _mm256_fmadd_ps(d1, d1, a1);
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + i), m);
    _mm256_storeu_ps(y + i, d);
    a0 = _mm256_fmadd_ps(d, d, a0);
  }
  float sq = across(_mm256_add_ps(a0, a1));
  for (; i < n; ++i) {
    y[i] = x[i] - mean;
    sq = std::fma(y[i], y[i], sq);
  }
  const float s = 1.0f / std::sqrt(sq / static_cast<float>(n) + eps);
  const __m256 sv = _mm256_set1_ps(s);
  for (i = 0; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(y + i, _mm256_fmadd_ps(_mm256_mul_ps(_mm256_loadu_ps(y + i), sv), _mm256_loadu_ps(w + i),
                                            _mm256_loadu_ps(b + i)));
  }
  for (; i < n; ++i) y[i] = std::fma(y[i] * s, w[i], b[i]);
}
#endif

// The sum of f(v[i]) over n values: eight partial sums over the lanes i % 8,
// added pairwise, then the tail in order.
template <class F>
float lane_sum(const float* v, int64_t n, F f) {
  float acc[8] = {};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int j = 0; j < 8; ++j) acc[j] += f(v[i + j]);
  }
  float sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  for (; i < n; ++i) sum += f(v[i]);
  return sum;
}

}  // namespace

ggml_tensor* op_norm_affine(ggml_context* ctx, ggml_tensor* a, ggml_tensor* w, ggml_tensor* b, float eps) {
  GGML_ASSERT(ggml_are_same_shape(a, w) || (w->ne[0] == a->ne[0] && ggml_nelements(w) == a->ne[0]));
  GGML_ASSERT(ggml_are_same_shape(a, b) || (b->ne[0] == a->ne[0] && ggml_nelements(b) == a->ne[0]));
  ggml_tensor* result = ggml_map_custom3(ctx, a, w, b, op_compute_forward_norm_affine, GGML_N_TASKS_MAX, nullptr);
  orvik_graph_ops::set_f32(result, 0, eps);
  return result;
}

void op_compute_forward_norm_affine(ggml_tensor* dst, const ggml_tensor* src0, const ggml_tensor* w,
                                    const ggml_tensor* b, int ith, int nth, void* /*userdata*/) {
  if (src0->type != GGML_TYPE_F32) GGML_ABORT("fatal error");
  GGML_ASSERT(ggml_are_same_shape(src0, dst));
  GGML_ASSERT(src0->nb[0] == sizeof(float));
  // The scale and shift rows are read as plain floats.
  GGML_ASSERT(w->type == GGML_TYPE_F32 && w->nb[0] == sizeof(float));
  GGML_ASSERT(b->type == GGML_TYPE_F32 && b->nb[0] == sizeof(float));
  const float eps = orvik_graph_ops::get_f32(dst, 0);
  GGML_ASSERT(eps >= 0.0f);

  const int64_t n = src0->ne[0];
  const float* wr = static_cast<const float*>(w->data);
  const float* br = static_cast<const float*>(b->data);
  // Each thread takes an even run of consecutive rows, as the row nodes
  // before and after it split theirs: the rows it reads are mostly the ones
  // its own core wrote, and those it writes the ones it reads next.
  const int64_t ne1 = src0->ne[1], ne2 = src0->ne[2];
  const int64_t rows = ggml_nrows(src0);
  const int64_t r0 = rows * ith / nth, r1 = rows * (ith + 1) / nth;
  for (int64_t r = r0; r < r1; ++r) {
    const int64_t i1 = r % ne1, i2 = (r / ne1) % ne2, i3 = r / (ne1 * ne2);
    const float* x = reinterpret_cast<const float*>(static_cast<const char*>(src0->data) + i1 * src0->nb[1] +
                                                    i2 * src0->nb[2] + i3 * src0->nb[3]);
    float* y =
        reinterpret_cast<float*>(static_cast<char*>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
    op_norm_affine_row(x, y, n, wr, br, eps);
  }
}

void op_norm_affine_row(const float* x, float* y, int64_t n, const float* w, const float* b, float eps) {
#if defined(__x86_64__)
  static const bool avx2 = core_simd_math::cpu_has_avx2_fma();
  if (avx2) {
    norm_row_avx2(x, y, n, w, b, eps);
    return;
  }
#endif
  // Eight running sums in place of one: a single chain waits on each
  // addition in turn, eight keep the adder busy. The order is fixed by
  // the row alone.
  const float mean = lane_sum(x, n, [](float v) { return v; }) / static_cast<float>(n);
  for (int64_t i = 0; i < n; ++i) y[i] = x[i] - mean;
  const float sq = lane_sum(y, n, [](float v) { return v * v; });
  const float s = 1.0f / std::sqrt(sq / static_cast<float>(n) + eps);
  for (int64_t i = 0; i < n; ++i) y[i] = std::fma(y[i] * s, w[i], b[i]);
}

}  // namespace orvikasr
