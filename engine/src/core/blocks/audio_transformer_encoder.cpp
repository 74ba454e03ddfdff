// The shared Whisper-style encoder pieces.
#include "core/blocks/audio_transformer_encoder.h"

#include <cmath>

#include "core/kernels/attention.h"
#include "core/kernels/conv2d.h"
#include "core/kernels/gemm.h"
#include "core/kernels/gemm_q8.h"
#include "core/kernels/graph_conv.h"
#include "ggml.h"

namespace orvikasr::core_audio_encoder {

namespace {

// ggml_norm normalises each row along ne[0] and has no learned terms, so the weight and bias are
// applied afterwards as separate nodes, and either may be null.
ggml_tensor* norm(ggml_context* g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  ggml_tensor* y = ggml_norm(g, x, eps);
  if (w != nullptr) y = ggml_mul(g, y, w);
  return b != nullptr ? ggml_add(g, y, b) : y;
}

// The product node adds the bias in its tiles (the bits of a separate
// addition) and, for the feed-forward's up projection, applies the erf-GELU
// there too, so the activations are not read and written again.
ggml_tensor* proj(ggml_context* g, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  return core_gemm::mul_mat_bias(g, w, b, x);
}

// ggml_rope_ext takes one position per index of the third dimension, so [d_model, T] is opened to
// [head_dim, n_heads, T] first and folded back afterwards. With 64 x 8 heads, a 512-wide row
// becomes 8 rows of 64 that share one position.
ggml_tensor* rotate(ggml_context* g, ggml_tensor* t, const Options& o) {
  const int64_t T = t->ne[1];
  ggml_tensor* r = ggml_reshape_3d(g, t, o.head_dim, o.n_heads, T);
  r = ggml_rope_ext(g, r, o.positions, nullptr, o.rot_dim, o.rope_mode, o.rope_ctx, o.rope_theta, 1.0f, 0.0f, 1.0f,
                    0.0f, 0.0f);
  return ggml_reshape_2d(g, ggml_cont(g, r), o.head_dim * o.n_heads, T);
}

}  // namespace

// The returned address points into `l`, so a binder can store a tensor through it while `l` stays
// in place. The table order has to stay that of the struct: slot 8 is out_w and slot 9 out_b. An
// index outside 0..15 gives null.
ggml_tensor** layer_slot(Layer& l, int i) {
  ggml_tensor** slots[kLayerSlots] = {&l.attn_norm_w, &l.attn_norm_b, &l.q_w,    &l.q_b,   &l.k_w,        &l.k_b,
                                      &l.v_w,         &l.v_b,         &l.out_w,  &l.out_b, &l.ffn_norm_w, &l.ffn_norm_b,
                                      &l.up_w,        &l.up_b,        &l.down_w, &l.down_b};
  return i >= 0 && i < kLayerSlots ? slots[i] : nullptr;
}

ggml_tensor* layer(ggml_context* g, ggml_tensor* x, const Layer& l, const Options& o) {
  ggml_tensor* h = norm(g, x, l.attn_norm_w, l.attn_norm_b, o.eps);
  ggml_tensor* q = proj(g, l.q_w, l.q_b, h);
  ggml_tensor* k = proj(g, l.k_w, l.k_b, h);
  ggml_tensor* v = proj(g, l.v_w, l.v_b, h);
  // Queries and keys are turned but values are not, since positions matter only to the scores.
  // Both conditions must hold; rot_dim without positions leaves the layer unrotated.
  if (o.rot_dim > 0 && o.positions != nullptr) {
    q = rotate(g, q, o);
    k = rotate(g, k, o);
  }
  ggml_tensor* a = nullptr;
  // Scores are divided by the square root of the head width: heads of 64 give a scale of 1/8.
  const float scale = 1.0f / std::sqrt(static_cast<float>(o.head_dim));
  // A caller's hook wins over o.attention. It receives neither the mask nor the scale, so it has
  // to bring its own.
  if (o.attend) {
    a = o.attend(g, q, k, v);
  } else if (o.attention == Attention::kFusedCpu &&
             core_attention::fused_encoder_attention_applies(q, k, v, o.mask, o.head_dim, o.n_heads)) {
    a = core_attention::fused_encoder_attention(g, q, k, v, o.mask, o.head_dim, o.n_heads, scale);
    // 8-bit projections round the rows coarser than BF16 products do.
    if (ggml_is_quantized(l.q_w->type)) core_attention::bf16_products(a);
  } else {
    // This branch also catches kFusedCpu when the fused node does not apply. The last argument is
    // false for kExplicit alone, so both other modes ask for ggml's fused kernel.
    a = core_attention::encoder_self_attention(g, q, k, v, o.mask, o.head_dim, o.n_heads, scale,
                                               o.attention != Attention::kExplicit);
  }
  x = ggml_add(g, x, proj(g, l.out_w, l.out_b, a));
  h = norm(g, x, l.ffn_norm_w, l.ffn_norm_b, o.eps);
  h = core_gemm::mul_mat_bias_gelu(g, l.up_w, l.up_b, h);
  return ggml_add(g, x, proj(g, l.down_w, l.down_b, h));
}

ggml_tensor* layers(ggml_context* g, ggml_tensor* x, const Layer* ls, size_t n, const Options& o) {
  for (size_t i = 0; i < n; ++i) {
    x = layer(g, x, ls[i], o);
    // The hook gets a graph node, not numbers: nothing has been computed yet while the graph is
    // being built.
    if (o.after_layer) o.after_layer(static_cast<uint32_t>(i), x);
  }
  return x;
}

ggml_tensor* head(ggml_context* g, ggml_tensor* x, ggml_tensor* ln_w, ggml_tensor* ln_b, ggml_tensor* proj1_w,
                  ggml_tensor* proj1_b, ggml_tensor* proj2_w, ggml_tensor* proj2_b, float eps) {
  x = norm(g, x, ln_w, ln_b, eps);
  // Without proj1 the head ends at the LayerNorm, and proj2 is ignored even if given.
  if (proj1_w == nullptr) return x;
  x = core_gemm::mul_mat_bias_gelu(g, proj1_w, proj1_b, x);
  return proj(g, proj2_w, proj2_b, x);
}

ggml_tensor* conv1d_stem(ggml_context* g, ggml_tensor* mel, ggml_tensor* conv1_w, ggml_tensor* conv1_b,
                         ggml_tensor* conv2_w, ggml_tensor* conv2_b, int64_t d_model, Conv1dStemFirst* first) {
  ggml_tensor* x = core_graph_conv::conv1d(g, conv1_w, mel, 1, 1, 1);
  if (first != nullptr) first->raw = x;
  // The convolution output is [T, d_model] with time fastest, so the bias is reshaped to [1,
  // d_model] to broadcast over the frames.
  x = ggml_gelu_erf(g, ggml_add(g, x, ggml_reshape_2d(g, conv1_b, 1, d_model)));
  if (first != nullptr) first->activated = x;
  // Stride 2 with padding 1 halves the frames: 3000 become (3000 - 1) / 2 + 1 = 1500.
  x = core_graph_conv::conv1d(g, conv2_w, x, 2, 1, 1);
  x = ggml_gelu_erf(g, ggml_add(g, x, ggml_reshape_2d(g, conv2_b, 1, d_model)));
  return ggml_cont(g, ggml_transpose(g, x));
}

ggml_tensor* causal_conv1d_stem(ggml_context* g, ggml_tensor* mel, ggml_tensor* lctx, ggml_tensor* conv1_w,
                                ggml_tensor* conv1_b, ggml_tensor* conv2_w, ggml_tensor* conv2_b, int64_t d_model,
                                ggml_tensor** last) {
  ggml_tensor* x = core_graph_conv::conv1d(g, conv1_w, mel, 1, 0, 1);
  x = ggml_gelu_erf(g, ggml_add(g, x, ggml_reshape_2d(g, conv1_b, 1, d_model)));  // [T, d_model]
  const int64_t T = x->ne[0];
  // The frame is taken before `lctx` is joined on, and copied out of the view so that the caller
  // reads a tensor of its own. T must be at least 1 for the offset to be valid.
  if (last != nullptr) *last = ggml_cont(g, ggml_view_2d(g, x, 1, d_model, x->nb[1], static_cast<size_t>(T - 1) * x->nb[0]));
  // One frame of context makes T + 1 inputs. For T = 8 the next convolution sees 9 frames and
  // yields (9 - 3) / 2 + 1 = 4, with no gap or overlap between chunks.
  x = ggml_concat(g, lctx, x, 0);
  x = core_graph_conv::conv1d(g, conv2_w, x, 2, 0, 1);
  x = ggml_gelu_erf(g, ggml_add(g, x, ggml_reshape_2d(g, conv2_b, 1, d_model)));
  return ggml_cont(g, ggml_transpose(g, x));
}

namespace {

// The stem on 8-bit products: the first convolution (one input channel)
// in F32 with its channels fastest, the two others over those images.
// Null where a piece does not apply (no packs, other layouts).
ggml_tensor* eight_bit_stem(ggml_context* g, ggml_tensor* mel, ggml_tensor* const conv_w[3],
                            ggml_tensor* const conv_b[3]) {
  // Both kernels need a pack. With just one, the whole stem takes the F32 path in conv2d_stem, so
  // the two image layouts are not mixed.
  if (!core_gemm_q8::has_conv_pack(conv_w[1]) || !core_gemm_q8::has_conv_pack(conv_w[2])) return nullptr;
  ggml_tensor* x = core_conv2d::conv2d_f32_bias_gelu_channels(g, conv_w[0], conv_b[0], mel, 2, 2, 1, 1);
  for (int i = 1; i < 3 && x != nullptr; ++i) {
    // Biases stored in another type are cast to F32 before they reach the 8-bit convolution.
    ggml_tensor* b = conv_b[i]->type == GGML_TYPE_F32 ? conv_b[i] : ggml_cast(g, conv_b[i], GGML_TYPE_F32);
    x = core_gemm_q8::conv2d(g, conv_w[i], x, b, 2, 2, 1, 1, true);
  }
  // [C, T', F', N] -> [F', C, T', N]
  return x != nullptr ? ggml_cont(g, ggml_permute(g, x, 1, 2, 0, 3)) : nullptr;
}

}  // namespace

bool pack_conv2d_stem(core_gemm_q8::Packs& packs, ggml_tensor* const conv_w[3], int matrix_type) {
  if (matrix_type != GGML_TYPE_Q8_0) return false;
  // Both calls run before their results are combined, so the third kernel is still offered when
  // the second is refused.
  const bool second = packs.add_conv(conv_w[1]);
  const bool third = packs.add_conv(conv_w[2]);
  return second && third;
}

ggml_tensor* conv2d_stem(ggml_context* g, ggml_tensor* mel, ggml_tensor* const conv_w[3], ggml_tensor* const conv_b[3],
                         ggml_tensor* conv_out_w, ggml_tensor* conv_out_b, bool fold_chunks) {
  ggml_tensor* x = eight_bit_stem(g, mel, conv_w, conv_b);
  if (x == nullptr) {
    x = mel;
    for (int i = 0; i < 3; ++i) x = core_conv2d::conv2d_f32_bias_gelu(g, conv_w[i], conv_b[i], x, 2, 2, 1, 1);
    // [T', F', C, N] -> [F', C, T', N]
    x = ggml_cont(g, ggml_permute(g, x, 2, 0, 1, 3));
  }
  // [F', C, T', N] -> [F' * C, T', N]
  const int64_t F = x->ne[0], C = x->ne[1], T = x->ne[2], N = x->ne[3];
  // Each output frame becomes one row. With 128 bands, three halvings leave 64, 32, then 16
  // positions, so a row holds 16 x C values, and conv_out_w must take that width.
  x = ggml_reshape_3d(g, x, F * C, T, N);
  if (fold_chunks && N > 1) {
    ggml_tensor* y = proj(g, conv_out_w, conv_out_b, ggml_reshape_2d(g, x, F * C, T * N));
    // The product over T x N rows is split back into images, so callers see the same shape as
    // without folding.
    return ggml_reshape_4d(g, y, y->ne[0], T, N, 1);
  }
  return proj(g, conv_out_w, conv_out_b, x);
}

std::vector<float> sinusoids(uint32_t rows, uint32_t d) {
  std::vector<float> table(static_cast<size_t>(rows) * d, 0.0f);
  // Below two columns there is no sine and cosine pair, so the table stays zero. An odd d also
  // leaves its last column zero: d = 5 fills columns 0-1 and 2-3.
  if (d < 2) return table;
  const uint32_t half = d / 2;
  // With one frequency the divisor half - 1 would be zero, so the step is 0 and the frequency 1.
  // With half = 4 the frequencies run 1, 0.0464, 0.00215, 0.0001.
  const double step = half > 1 ? -std::log(10000.0) / static_cast<double>(half - 1) : 0.0;
  std::vector<double> inv(half);
  for (uint32_t i = 0; i < half; ++i) inv[i] = std::exp(step * i);
  for (uint32_t p = 0; p < rows; ++p) {
    float* row = table.data() + static_cast<size_t>(p) * d;
    for (uint32_t i = 0; i < half; ++i) {
      row[i] = static_cast<float>(std::sin(p * inv[i]));
      row[half + i] = static_cast<float>(std::cos(p * inv[i]));
    }
  }
  return table;
}

}  // namespace orvikasr::core_audio_encoder
