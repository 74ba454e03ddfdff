#include <cmath>

#include "core/kernels/simd_math.h"
#include "graph-ops/extra_ops.h"
#include "graph-ops/op_params.h"

namespace orvikasr {

namespace {

// The GLU kind and orientation this node stands for, as ggml's GLU op keeps
// them, so a backend that recognises the node can read them back.
constexpr int32_t kGluKindSiglu = GGML_GLU_OP_SWIGLU_CLAMP + 1;

float sigmoid(float g) { return 1.0f / (1.0f + std::exp(-g)); }

#if defined(__x86_64__)
// y[i] = a[i] * sigmoid(gate[i]) for n values, eight at a time, e^x by the
// vector polynomial (within 2 ulp of std::exp), the tail by sigmoid. A NaN
// gate gives NaN, as the scalar form does (the polynomial would clamp it
// to a finite power).
__attribute__((target("avx2,fma"))) void siglu_avx2(const float* a, const float* gate, float* y, int64_t n) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 neg = _mm256_set1_ps(-0.0f);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 g = _mm256_loadu_ps(gate + i);
    const __m256 e = core_simd_math::exp8(_mm256_xor_ps(g, neg));
    const __m256 v = _mm256_div_ps(_mm256_loadu_ps(a + i), _mm256_add_ps(one, e));
    _mm256_storeu_ps(y + i, _mm256_or_ps(v, _mm256_cmp_ps(g, g, _CMP_UNORD_Q)));
  }
  for (; i < n; ++i) y[i] = a[i] * sigmoid(gate[i]);
}

// A row's siglu_avx2 sixteen values at a time (exp16 gives exp8's bits),
// the rest as siglu_avx2 takes them: the same bits.
__attribute__((target("avx512f,avx512dq,avx2,fma"))) void siglu_row_avx512(const float* x, float* y, int64_t half) {
  const __m512 one = _mm512_set1_ps(1.0f);
  const __m512 neg = _mm512_set1_ps(-0.0f);
  const __m512 nan = _mm512_castsi512_ps(_mm512_set1_epi32(-1));
  int64_t i = 0;
  for (; i + 16 <= half; i += 16) {
    const __m512 g = _mm512_loadu_ps(x + half + i);
    const __m512 e = core_simd_math::exp16(_mm512_xor_ps(g, neg));
    const __m512 v = _mm512_div_ps(_mm512_loadu_ps(x + i), _mm512_add_ps(one, e));
    _mm512_storeu_ps(y + i, _mm512_mask_mov_ps(v, _mm512_cmp_ps_mask(g, g, _CMP_UNORD_Q), nan));
  }
  siglu_avx2(x + i, x + half + i, y + i, half - i);
}
#endif

}  // namespace

ggml_tensor* op_siglu_swapped(ggml_context* ctx, ggml_tensor* a) {
  GGML_ASSERT(ggml_is_contiguous_1(a));
  ggml_tensor* args[] = {a};
  ggml_tensor* result = ggml_custom_4d(ctx, a->type, a->ne[0] / 2, a->ne[1], a->ne[2], a->ne[3], args, 1,
                                       op_compute_forward_siglu_swapped, GGML_N_TASKS_MAX, nullptr);
  orvik_graph_ops::set_i32(result, 0, kGluKindSiglu);
  orvik_graph_ops::set_i32(result, 1, 1);
  return result;
}

void op_compute_forward_siglu_swapped(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor* src0 = dst->src[0];
  GGML_ASSERT(src0->type == GGML_TYPE_F32 || src0->type == GGML_TYPE_F16);
  GGML_ASSERT(dst->type == src0->type);
  GGML_ASSERT(ggml_is_contiguous_1(src0) && ggml_is_contiguous_1(dst));
  const int64_t half = dst->ne[0];
  const int64_t rows = ggml_nrows(dst);
  const bool f16 = src0->type == GGML_TYPE_F16;
  for (int64_t r = ith; r < rows; r += nth) {
    const int64_t i1 = r % dst->ne[1];
    const int64_t i2 = (r / dst->ne[1]) % dst->ne[2];
    const int64_t i3 = r / (dst->ne[1] * dst->ne[2]);
    const char* in = static_cast<const char*>(src0->data) + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3];
    char* out = static_cast<char*>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3];
    if (f16) {
      const ggml_fp16_t* x = reinterpret_cast<const ggml_fp16_t*>(in);
      ggml_fp16_t* y = reinterpret_cast<ggml_fp16_t*>(out);
      for (int64_t i = 0; i < half; ++i) {
        y[i] = ggml_fp32_to_fp16(ggml_fp16_to_fp32(x[i]) * sigmoid(ggml_fp16_to_fp32(x[i + half])));
      }
    } else {
      const float* x = reinterpret_cast<const float*>(in);
      float* y = reinterpret_cast<float*>(out);
      op_siglu_row(x, y, half);
    }
  }
}

void op_siglu_row(const float* x, float* y, int64_t half) {
#if defined(__x86_64__)
  static const bool avx512 = core_simd_math::kernels_may_use(core_simd_math::Isa::kAvx512);
  static const bool avx2 = core_simd_math::cpu_has_avx2_fma();
  if (avx512) {
    siglu_row_avx512(x, y, half);
    return;
  }
  if (avx2) {
    siglu_avx2(x, x + half, y, half);
    return;
  }
#endif
  for (int64_t i = 0; i < half; ++i) y[i] = x[i] * sigmoid(x[i + half]);
}

}  // namespace orvikasr
