#include "core/core_conv2d.h"

#include "core/core_gemm.h"
#include "ggml.h"

namespace orvikasr {

namespace core_conv2d {
namespace {

// Below this many taps per output (IC x KH x KW) a dot product is too short
// to pay for itself; the outer-product form streams whole output rows.
constexpr int64_t kShortPatch = 32;

}  // namespace

ggml_tensor* conv2d_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0, int s1, int p0, int p1,
                        int d0, int d1) {
  ggml_tensor* w = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
  // [IC * KH * KW, OW, OH, N]
  ggml_tensor* patches = ggml_im2col(ctx, w, input, s0, s1, p0, p1, d0, d1, true, GGML_TYPE_F32);
  const int64_t taps = patches->ne[0];
  const int64_t ow = patches->ne[1];
  const int64_t oh = patches->ne[2];
  const int64_t n = patches->ne[3];
  const int64_t oc = w->ne[3];
  ggml_tensor* p2 = ggml_reshape_2d(ctx, patches, taps, ow * oh * n);
  ggml_tensor* w2 = ggml_reshape_2d(ctx, w, taps, oc);
  ggml_tensor* y = nullptr;  // [OW * OH * N, OC]
  if (taps < kShortPatch) {
    y = ggml_out_prod(ctx, ggml_cont(ctx, ggml_transpose(ctx, p2)), ggml_cont(ctx, ggml_transpose(ctx, w2)));
  } else {
    // OpenBLAS's sgemm runs these shapes well over twice as fast as ggml's
    // own F32 product (measured by qwen3_asr_bench on 2 and 8 threads), on
    // ggml's threads tile by tile.
    y = core_gemm::product(ctx, p2, ggml_is_contiguous(w2) ? w2 : ggml_cont(ctx, w2));
  }
  y = ggml_reshape_4d(ctx, y, ow, oh, n, oc);
  return ggml_cont(ctx, ggml_permute(ctx, y, 0, 1, 3, 2));
}

ggml_tensor* conv2d_reference(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0, int s1, int p0,
                              int p1, int d0, int d1) {
  return ggml_conv_2d(ctx, kernel, input, s0, s1, p0, p1, d0, d1);
}

}  // namespace core_conv2d

}  // namespace orvikasr
