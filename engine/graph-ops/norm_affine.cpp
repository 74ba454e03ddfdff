#include <cmath>

#include "graph-ops/extra_ops.h"
#include "graph-ops/op_params.h"

namespace orvikasr {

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
  for (int64_t i3 = 0; i3 < src0->ne[3]; ++i3) {
    for (int64_t i2 = 0; i2 < src0->ne[2]; ++i2) {
      for (int64_t i1 = ith; i1 < src0->ne[1]; i1 += nth) {
        const float* x = reinterpret_cast<const float*>(static_cast<const char*>(src0->data) + i1 * src0->nb[1] +
                                                        i2 * src0->nb[2] + i3 * src0->nb[3]);
        float* y = reinterpret_cast<float*>(static_cast<char*>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] +
                                            i3 * dst->nb[3]);
        float sum = 0.0f;
        for (int64_t i = 0; i < n; ++i) sum += x[i];
        const float mean = sum / static_cast<float>(n);
        float sq = 0.0f;
        for (int64_t i = 0; i < n; ++i) {
          y[i] = x[i] - mean;
          sq += y[i] * y[i];
        }
        const float s = 1.0f / std::sqrt(sq / static_cast<float>(n) + eps);
        for (int64_t i = 0; i < n; ++i) y[i] = std::fma(y[i] * s, wr[i], br[i]);
      }
    }
  }
}

}  // namespace orvikasr
