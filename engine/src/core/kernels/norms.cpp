// The decoder layers' RMS norms and the heads' norm and rotation as CPU
// nodes (see core/kernels/norms.h).
#include "core/kernels/norms.h"

#if defined(__x86_64__)
#include "core/kernels/intrinsics.h"
#endif

#include <cmath>
#include <cstring>

#include "core/kernels/gemm.h"
#include "core/kernels/simd_math.h"
#include "ggml-impl.h"

namespace orvikasr::core_norms {
namespace {

// Parameter words past ggml's 24-byte custom-operation record.
constexpr int kEpsWord = 8;   // the norm's epsilon, or the table's base
constexpr int kModeWord = 9;  // the rotation's mode, or the table's n_rot

float word_float(const ggml_tensor* t, int word) {
  float f = 0.0f;
  std::memcpy(&f, &t->op_params[word], sizeof(f));
  return f;
}

void set_word_float(ggml_tensor* t, int word, float f) { std::memcpy(&t->op_params[word], &f, sizeof(f)); }

// The rows [r0, r1) of `rows` rows split evenly over nth threads.
struct Share {
  int64_t r0, r1;
  Share(int64_t rows, int ith, int nth) : r0(rows * ith / nth), r1(rows * (ith + 1) / nth) {}
};

#if defined(__x86_64__)
// y = x / sqrt(mean(x^2) + eps) times w (w null: no weight). The squares
// are summed in four 8-lane accumulators over blocks of 32, then the tail
// in order, the lanes reduced in a fixed order.
__attribute__((target("avx2,fma"))) void norm_row(const float* x, const float* w, float* y, int64_t n, float eps) {
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int j = 0; j < 4; ++j) {
      const __m256 v = _mm256_loadu_ps(x + i + 8 * j);
      acc[j] = _mm256_fmadd_ps(v, v, acc[j]);
    }
  }
  const __m256 s = _mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3]));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, s);
  float sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
  for (; i < n; ++i) sum += x[i] * x[i];
  const float scale = 1.0f / std::sqrt(sum / static_cast<float>(n) + eps);
  const __m256 sc = _mm256_set1_ps(scale);
  i = 0;
  if (w != nullptr) {
    for (; i + 8 <= n; i += 8) {
      const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(x + i), sc);
      _mm256_storeu_ps(y + i, _mm256_mul_ps(v, _mm256_loadu_ps(w + i)));
    }
    for (; i < n; ++i) y[i] = (x[i] * scale) * w[i];
  } else {
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), sc));
    for (; i < n; ++i) y[i] = x[i] * scale;
  }
}

// The NeoX pairs (i, i + half) of y rotated by the angles whose cosines
// are c[0 .. half) and sines s[0 .. half).
__attribute__((target("avx2,fma"))) void rotate_halves(float* y, const float* c, const float* s, int64_t half) {
  int64_t i = 0;
  for (; i + 8 <= half; i += 8) {
    const __m256 x0 = _mm256_loadu_ps(y + i), x1 = _mm256_loadu_ps(y + i + half);
    const __m256 cv = _mm256_loadu_ps(c + i), sv = _mm256_loadu_ps(s + i);
    _mm256_storeu_ps(y + i, _mm256_fmsub_ps(x0, cv, _mm256_mul_ps(x1, sv)));
    _mm256_storeu_ps(y + i + half, _mm256_fmadd_ps(x0, sv, _mm256_mul_ps(x1, cv)));
  }
  for (; i < half; ++i) {
    const float x0 = y[i], x1 = y[i + half];
    y[i] = std::fma(x0, c[i], -(x1 * s[i]));
    y[i + half] = std::fma(x0, s[i], x1 * c[i]);
  }
}
#else
void norm_row(const float*, const float*, float*, int64_t, float) {}
void rotate_halves(float*, const float*, const float*, int64_t) {}
#endif

// The adjacent pairs (2i, 2i + 1) of y rotated as rotate_halves does.
void rotate_pairs(float* y, const float* c, const float* s, int64_t half) {
  for (int64_t i = 0; i < half; ++i) {
    const float x0 = y[2 * i], x1 = y[2 * i + 1];
    y[2 * i] = std::fma(x0, c[i], -(x1 * s[i]));
    y[2 * i + 1] = std::fma(x0, s[i], x1 * c[i]);
  }
}

// Row r of x [n, ne1, ne2, ne3] (any strides).
const float* row_of(const ggml_tensor* x, int64_t r) {
  const int64_t i1 = r % x->ne[1], i2 = (r / x->ne[1]) % x->ne[2], i3 = r / (x->ne[1] * x->ne[2]);
  return reinterpret_cast<const float*>(static_cast<const char*>(x->data) + i1 * x->nb[1] + i2 * x->nb[2] +
                                        i3 * x->nb[3]);
}

// dst = each row of src[0] normalised, times src[1] when there is one.
void run_norm(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const float* w = dst->src[1] != nullptr ? static_cast<const float*>(dst->src[1]->data) : nullptr;
  const int64_t n = x->ne[0];
  const float eps = word_float(dst, kEpsWord);
  const Share share(ggml_nrows(x), ith, nth);
  for (int64_t r = share.r0; r < share.r1; ++r)
    norm_row(row_of(x, r), w, static_cast<float*>(dst->data) + r * n, n, eps);
}

// dst [n_rot, T]: per position, the cosines of its pairs' angles, then
// their sines (ggml's angles: see the header).
void run_table(ggml_tensor* dst, int ith, int nth, void*) {
  const auto* pos = static_cast<const int32_t*>(dst->src[0]->data);
  const float* factors = dst->src[1] != nullptr ? static_cast<const float*>(dst->src[1]->data) : nullptr;
  const int64_t n_rot = dst->ne[0], half = n_rot / 2;
  const float base = word_float(dst, kEpsWord);
  const float theta_scale = std::pow(base, -2.0f / static_cast<float>(n_rot));
  const Share share(dst->ne[1], ith, nth);
  for (int64_t t = share.r0; t < share.r1; ++t) {
    float* c = static_cast<float*>(dst->data) + t * n_rot;
    float* s = c + half;
    float theta = static_cast<float>(pos[t]);
    for (int64_t i = 0; i < half; ++i) {
      const float a = factors != nullptr ? theta / factors[i] : theta;
      c[i] = std::cos(a);
      s[i] = std::sin(a);
      theta *= theta_scale;
    }
  }
}

// dst [hd, heads, T] = the heads of src[0] normalised (times src[2] when
// there is one, as there is a weight word) and rotated by table src[1].
void run_heads(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const ggml_tensor* table = dst->src[1];
  const float* w = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;
  const int64_t hd = x->ne[0], heads = x->ne[1];
  const int64_t n_rot = table->ne[0], half = n_rot / 2;
  const float eps = word_float(dst, kEpsWord);
  const bool neox = dst->op_params[kModeWord] == GGML_ROPE_TYPE_NEOX;
  const Share share(ggml_nrows(x), ith, nth);
  for (int64_t r = share.r0; r < share.r1; ++r) {
    const float* src = row_of(x, r);
    float* y = static_cast<float*>(dst->data) + r * hd;
    if (w != nullptr) {
      norm_row(src, w, y, hd, eps);
    } else {
      std::memcpy(y, src, static_cast<size_t>(hd) * sizeof(float));
    }
    const float* c = static_cast<const float*>(table->data) + (r / heads) * n_rot;
    if (neox) {
      rotate_halves(y, c, c + half, half);
    } else {
      rotate_pairs(y, c, c + half, half);
    }
  }
}

// A weight the node may read: F32, n values, in host memory (a backend's
// host buffer or a context's own memory).
bool host_f32(const ggml_tensor* t, int64_t n) {
  if (t == nullptr || t->type != GGML_TYPE_F32 || ggml_nelements(t) != n || !ggml_is_contiguous(t)) return false;
  const ggml_tensor* base = t->buffer == nullptr && t->view_src != nullptr ? t->view_src : t;
  return base->buffer != nullptr ? core_gemm::plain_host_weight(base) : base->data != nullptr;
}

// Rows of F32 values, contiguous within a row.
bool float_rows(const ggml_tensor* x) { return x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float); }

ggml_tensor* ggml_norm_of(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  ggml_tensor* y = ggml_rms_norm(ctx, x, eps);
  return w != nullptr ? ggml_mul(ctx, y, w) : y;
}

}  // namespace

ggml_tensor* rms_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  if (!core_simd_math::cpu_has_avx2_fma() || !float_rows(x) || (w != nullptr && !host_f32(w, x->ne[0]))) {
    return ggml_norm_of(ctx, x, w, eps);
  }
  ggml_tensor* args[2] = {x, w};
  ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args,
                                    w != nullptr ? 2 : 1, run_norm, GGML_N_TASKS_MAX, nullptr);
  set_word_float(out, kEpsWord, eps);
  ggml_set_name(out, "rms_norm_rows");
  return out;
}

ggml_tensor* rope_table(ggml_context* ctx, ggml_tensor* positions, int32_t n_rot, float base,
                        ggml_tensor* freq_factors) {
  if (!core_simd_math::cpu_has_avx2_fma() || n_rot < 2 || n_rot % 2 != 0 || positions == nullptr ||
      positions->type != GGML_TYPE_I32 || !ggml_is_contiguous(positions) || positions->ne[1] != 1 ||
      (freq_factors != nullptr && !host_f32(freq_factors, n_rot / 2))) {
    return nullptr;
  }
  ggml_tensor* args[2] = {positions, freq_factors};
  ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, n_rot, positions->ne[0], 1, 1, args,
                                    freq_factors != nullptr ? 2 : 1, run_table, GGML_N_TASKS_MAX, nullptr);
  set_word_float(out, kEpsWord, base);
  out->op_params[kModeWord] = n_rot;
  ggml_set_name(out, "rope_table");
  return out;
}

bool rope_table_serves(const ggml_tensor* table, const ggml_tensor* positions, int32_t n_rot, float base,
                       const ggml_tensor* freq_factors) {
  if (table == nullptr || table->op != GGML_OP_CUSTOM) return false;
  ggml_custom_op_params p{};
  std::memcpy(&p, table->op_params, sizeof(p));
  return p.fun == run_table && table->src[0] == positions && table->src[1] == freq_factors &&
         table->op_params[kModeWord] == n_rot && word_float(table, kEpsWord) == base;
}

void rotate_neox(float* y, const float* c, const float* s, int64_t half) { rotate_halves(y, c, s, half); }

ggml_tensor* head_norm_rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps, const HeadRope& rope) {
  const int64_t hd = x->ne[0];
  const bool applies = (rope.mode == 0 || rope.mode == GGML_ROPE_TYPE_NEOX) && float_rows(x) && x->ne[3] == 1 &&
                       rope.n_rot <= hd && (w == nullptr || host_f32(w, hd));
  ggml_tensor* table = nullptr;
  if (applies) {
    table = rope_table_serves(rope.table, rope.positions, rope.n_rot, rope.base, rope.freq_factors)
                ? rope.table
                : rope_table(ctx, rope.positions, rope.n_rot, rope.base, rope.freq_factors);
  }
  if (table == nullptr || table->ne[1] != x->ne[2]) {
    ggml_tensor* y = w != nullptr ? ggml_norm_of(ctx, x, w, eps) : x;
    return ggml_rope_ext(ctx, y, rope.positions, rope.freq_factors, rope.n_rot, rope.mode, rope.n_ctx_orig, rope.base,
                         1.0f, 0.0f, 1.0f, rope.beta_fast, rope.beta_slow);
  }
  ggml_tensor* args[3] = {x, table, w};
  ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, hd, x->ne[1], x->ne[2], 1, args, w != nullptr ? 3 : 2,
                                    run_heads, GGML_N_TASKS_MAX, nullptr);
  set_word_float(out, kEpsWord, eps);
  out->op_params[kModeWord] = rope.mode;
  ggml_set_name(out, "head_norm_rope");
  return out;
}

}  // namespace orvikasr::core_norms
