#include "core/blocks/fastconformer.h"
#include "core/blocks/fastconformer_model.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include "core/kernels/intrinsics.h"
#endif

#include "core/audio/mel.h"
#include "core/blocks/text_encoder.h"
#include "core/blocks/transducer.h"
#include "core/files/gguf_loader.h"
#include "core/files/host_weights.h"
#include "core/kernels/attention.h"
#include "core/kernels/conv2d.h"
#include "core/kernels/gemm.h"
#include "core/kernels/simd_math.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/compute_threads.h"
#include "core/runtime/compute_warm.h"
#include "core/runtime/env.h"
#include "core/runtime/gpu_backend.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "graph-ops/extra_ops.h"

namespace orvikasr {

namespace {

using core_gguf::TensorUse;

bool fc_need(const ggml_tensor* t, TensorUse use, int64_t count, const char* what, uint32_t layer, const char* tag) {
  if (t == nullptr) return true;  // optional tensors that are absent
  if (!core_gguf::check_tensor_type(t, use, tag)) return false;
  if (count >= 0 && ggml_nelements(t) != count) {
    std::fprintf(stderr, "%s: layer %u: tensor '%s' holds %lld values, expected %lld (%s)\n", tag, layer,
                 ggml_get_name(t), static_cast<long long>(ggml_nelements(t)), static_cast<long long>(count), what);
    return false;
  }
  return true;
}

bool fc_matrix(const ggml_tensor* t, int64_t cols, int64_t rows, uint32_t layer, const char* tag) {
  if (t == nullptr) return true;
  if (!core_gguf::check_tensor_type(t, TensorUse::kMatrix, tag)) return false;
  if (t->ne[0] != cols || t->ne[1] != rows || t->ne[2] != 1 || t->ne[3] != 1) {
    std::fprintf(stderr, "%s: layer %u: tensor '%s' is %lldx%lld, expected %lldx%lld\n", tag, layer, ggml_get_name(t),
                 static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), static_cast<long long>(cols),
                 static_cast<long long>(rows));
    return false;
  }
  return true;
}

// A fc_pointwise convolution weight: out x in values with rows of `in` (stored
// either as [in, out] or with a leading axis of 1).
bool fc_pointwise(const ggml_tensor* t, int64_t in, int64_t out, uint32_t layer, const char* tag) {
  if (t == nullptr) return true;
  if (!core_gguf::check_tensor_type(t, TensorUse::kMatrix, tag)) return false;
  const int64_t row = t->ne[0] <= 1 ? t->ne[1] : t->ne[0];
  if (row != in || ggml_nelements(t) != in * out || !ggml_is_contiguous(t) ||
      (t->ne[0] <= 1 && ggml_is_quantized(t->type))) {
    std::fprintf(stderr, "%s: layer %u: tensor '%s' is not a %lldx%lld fc_pointwise weight\n", tag, layer,
                 ggml_get_name(t), static_cast<long long>(in), static_cast<long long>(out));
    return false;
  }
  return true;
}

bool fc_switch_on_unless_zero(const char* name) {
  const char* v = orvikasr_env::value(name);
  return v == nullptr || v[0] != '0';
}

// A buffer for the tensors of `ctx` made from a model's weights at load (a
// folded, joined or rounded form of them): a weights buffer, as the model's
// own, so that a scheduler keeps the products that read them beside them.
ggml_backend_buffer_ptr fc_weights_buffer(ggml_context* ctx, ggml_backend_t backend) {
  ggml_backend_buffer_ptr buf(ggml_backend_alloc_ctx_tensors(ctx, backend));
  if (buf) ggml_backend_buffer_set_usage(buf.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  return buf;
}

std::vector<float> fc_read_f32(const ggml_tensor* t) {
  std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
  } else {
    std::vector<ggml_fp16_t> h(out.size());
    ggml_backend_tensor_get(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    ggml_fp16_to_fp32_row(h.data(), out.data(), static_cast<int64_t>(out.size()));
  }
  return out;
}

ggml_tensor* fc_as_f32(ggml_context* ctx, ggml_tensor* t) {
  return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// A bias as one F32 row (null for none).
ggml_tensor* fc_bias_row(ggml_context* ctx, ggml_tensor* b) {
  return b == nullptr ? nullptr : ggml_reshape_1d(ctx, fc_as_f32(ctx, b), ggml_nelements(b));
}

ggml_tensor* fc_add_bias(ggml_context* ctx, ggml_tensor* y, ggml_tensor* b) {
  return b == nullptr ? y : ggml_add(ctx, y, fc_bias_row(ctx, b));
}

// The weight products go through core_gemm's node where it applies (F32
// activations, single-threaded sgemm tiles on ggml's threads) and through
// ggml's own product otherwise.
ggml_tensor* fc_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  if (b == nullptr || !core_gemm::applies(w, x)) return fc_add_bias(ctx, core_gemm::mul_mat(ctx, w, x), b);
  return core_gemm::mul_mat_bias(ctx, w, fc_bias_row(ctx, b), x);
}

ggml_tensor* fc_conv_bias(ggml_context* ctx, ggml_tensor* y, ggml_tensor* b) {
  return ggml_add(ctx, y, ggml_reshape_4d(ctx, fc_as_f32(ctx, b), 1, 1, ggml_nelements(b), 1));
}

// The feed-forward of normalised rows h, without its residual. On 8-bit
// weights the hidden rows go from one product to the other as rounded
// blocks, the SiLU in the first product's tiles.
ggml_tensor* fc_feed_forward_of(ggml_context* ctx, ggml_tensor* h, ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2,
                                ggml_tensor* b2) {
  return core_gemm::feed_forward_silu(ctx, w1, fc_bias_row(ctx, b1), w2, fc_bias_row(ctx, b2), h);
}

ggml_tensor* fc_feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* nw, ggml_tensor* nb, ggml_tensor* w1,
                             ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2, float eps) {
  ggml_tensor* h = fc_feed_forward_of(ctx, op_norm_affine(ctx, x, nw, nb, eps), w1, b1, w2, b2);
  return ggml_add(ctx, x, ggml_scale(ctx, h, 0.5f));
}

// A residual step and the norm after it: *x becomes *x + factor * y (factor
// 1 or 0.5), and the result is that sum normalised by w and b, in one pass
// over the rows where the norm's node applies; with `next`, the weight of
// the product that reads the normalised rows, the pass also rounds them
// into the blocks an 8-bit product reads. With x_out null the sum is not
// kept.
ggml_tensor* fc_add_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* y, float factor, ggml_tensor* w,
                         ggml_tensor* b, float eps, const ggml_tensor* next, ggml_tensor** x_out) {
  if (core_text_encoder::add_layer_norm_applies(x, y, w, b)) {
    return core_text_encoder::add_scaled_layer_norm(ctx, x, y, factor, w, b, eps, next, x_out);
  }
  ggml_tensor* s = ggml_add(ctx, x, factor == 1.0f ? y : ggml_scale(ctx, y, factor));
  if (x_out != nullptr) *x_out = s;
  return op_norm_affine(ctx, s, w, b, eps);
}

// [d_model, T] -> [head_dim, T, n_heads], contiguous.
ggml_tensor* fc_heads(ggml_context* ctx, ggml_tensor* x, const fc_layer_params& p, int64_t T) {
  ggml_tensor* c = ggml_is_contiguous(x) ? x : ggml_cont(ctx, x);
  c = ggml_reshape_3d(ctx, c, p.head_dim, p.n_heads, T);
  return ggml_cont(ctx, ggml_permute(ctx, c, 0, 2, 1, 3));
}

// [head_dim, T, n_heads] -> [T, head_dim, n_heads]
ggml_tensor* fc_transposed(ggml_context* ctx, ggml_tensor* v) { return ggml_cont(ctx, ggml_transpose(ctx, v)); }

// [head_dim, T, n_heads] -> [d_model, T]
ggml_tensor* fc_merge_heads(ggml_context* ctx, ggml_tensor* o, const fc_layer_params& p, int64_t T) {
  ggml_tensor* m = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));
  return ggml_reshape_2d(ctx, m, p.d_model, T);
}

bool fc_mem_debug() { return orvikasr_env::value("ORVIKASR_FC_MEM_DEBUG") != nullptr; }

// Attention of Tq queries over Tk keys (the queries being the last Tq of the
// keys' frames) with relative positions P [head_dim, 2Tk-1, H], flash or
// manual, with an optional additive mask [Tk, Tq].
ggml_tensor* fc_attend_rel(ggml_context* ctx, ggml_tensor* qu, ggml_tensor* qv, ggml_tensor* k, ggml_tensor* v,
                           ggml_tensor* P, int64_t Tq, int64_t Tk, const fc_layer_params& p, ggml_tensor* local_mask) {
  const float s = 1.0f / std::sqrt(static_cast<float>(p.head_dim));
  ggml_tensor* M = ggml_mul_mat(ctx, P, qv);  // [2Tk-1, Tq, H]
  ggml_tensor* bd = ggml_cont(ctx, ggml_view_3d(ctx, M, Tk, Tq, p.n_heads, M->nb[1] - sizeof(float), M->nb[2],
                                                static_cast<size_t>(Tq - 1) * sizeof(float)));
  if (!p.manual_attention) {
    ggml_tensor* mask = ggml_scale(ctx, bd, s);
    if (local_mask != nullptr) mask = ggml_add(ctx, mask, local_mask);
    mask = ggml_cast(ctx, mask, GGML_TYPE_F16);
    ggml_tensor* out = orvikasr::core_attention::flash_attn(ctx, qu, k, v, mask, s, GGML_PREC_F32);
    return ggml_reshape_2d(ctx, out, p.d_model, Tq);  // [head_dim, H, Tq] is already merged
  }
  ggml_tensor* scores = ggml_add(ctx, ggml_mul_mat(ctx, k, qu), bd);
  if (local_mask != nullptr) scores = ggml_add(ctx, scores, local_mask);
  ggml_tensor* w = ggml_soft_max_ext(ctx, scores, nullptr, s, 0.0f);
  return fc_merge_heads(ctx, ggml_mul_mat(ctx, fc_transposed(ctx, v), w), p, Tq);
}

// Switch: ORVIKASR_FC_FUSED_STAGES (on unless it begins with '0'; read at
// each graph build) runs the subsampler's first two stages as one node.
bool fc_stages_fused_on() { return fc_switch_on_unless_zero("ORVIKASR_FC_FUSED_STAGES"); }

// A pointwise stage of the subsampler: kernel [1, 1, C, C] over x [F, T,
// C], its bias and the ReLU; on 8-bit products where the kernel has a pack.
ggml_tensor* fc_pointwise_relu(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x) {
  if (fc_stem_q8_on()) {
    if (ggml_tensor* y = core_gemm_q8::pointwise_planes(ctx, kernel, x, bias, true)) return y;
  }
  return core_conv2d::conv2d_f32_bias_relu(ctx, kernel, bias, x, 1, 1, 0, 0);
}

// [d_model, T] rows (any row stride) as a [head_dim, T, n_heads] view.
ggml_tensor* fc_head_view(ggml_context* ctx, ggml_tensor* x, const fc_layer_params& p) {
  return ggml_view_3d(ctx, x, p.head_dim, x->ne[1], p.n_heads, x->nb[1],
                      static_cast<size_t>(p.head_dim) * sizeof(float), 0);
}

// Switch: ORVIKASR_FC_FUSED_ATTN (on unless it begins with '0'; read at each
// graph build) lets the flash form run as core_attention's fused node; off,
// ggml's flash kernel takes it over the materialised position scores.
bool fc_fused_attention_on() { return fc_switch_on_unless_zero("ORVIKASR_FC_FUSED_ATTN"); }

// The flash form as one CPU node: q [d, Tq] (the last Tq of the keys'
// frames), k and v [d, Tk], pos [d, 2Tk-1] (the projected positions), all
// read in place through head views; no head-major copies and no score
// matrix of the whole layer. With `band` each query sees the keys from
// p.att_left frames before it to p.att_right after it (the windowed form's
// attention); with p.att_chunk, those of its chunks (and `local_mask` is
// left out). Null when the node does not apply (a graph for another
// backend, the switch off, the explicit form asked for, shapes it does not
// take).
ggml_tensor* fc_attend_fused(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* pos,
                             const fc_layer& l, const fc_layer_params& p, ggml_tensor* local_mask, bool band = false) {
  if ((p.manual_attention && !p.fused_before_manual) || !fc_fused_attention_on() ||
      !core_gemm::plain_host_weight(l.pos_w)) {
    return nullptr;
  }
  const bool chunked = p.att_chunk > 0 && !band;
  if (chunked) local_mask = nullptr;
  // The node adds the two position biases to the queries' rows as it
  // reads them.
  ggml_tensor* qh = fc_head_view(ctx, q, p);
  ggml_tensor* kh = fc_head_view(ctx, k, p);
  ggml_tensor* vh = fc_head_view(ctx, v, p);
  ggml_tensor* ph = fc_head_view(ctx, pos, p);
  const core_attention::QueryBiases biases{fc_bias_row(ctx, l.pos_bias_u), fc_bias_row(ctx, l.pos_bias_v)};
  if (!core_attention::fused_rel_attention_applies(qh, kh, vh, local_mask, qh, ph) ||
      !core_attention::query_biases_apply(qh, biases)) {
    return nullptr;
  }
  const float s = 1.0f / std::sqrt(static_cast<float>(p.head_dim));
  ggml_tensor* out = nullptr;
  if (chunked) {
    out =
        core_attention::fused_rel_attention_chunked(ctx, qh, kh, vh, qh, ph, s, p.att_chunk, p.att_chunks_left, biases);
  } else {
    const int32_t left = band ? p.att_left : -1;
    const int32_t right = band ? p.att_right : -1;
    out = core_attention::fused_rel_attention(ctx, qh, kh, vh, local_mask, qh, ph, s, left, right, biases);
  }
  // 8-bit projections round the rows coarser than BF16 products do.
  if (ggml_is_quantized((l.qkv_weight != nullptr ? l.qkv_weight : l.q_w)->type)) core_attention::bf16_products(out);
  return out;
}

ggml_tensor* fc_attend_full(ggml_context* ctx, ggml_tensor* qu, ggml_tensor* qv, ggml_tensor* k, ggml_tensor* v,
                            ggml_tensor* P, int64_t T, const fc_layer_params& p, ggml_tensor* local_mask) {
  return fc_attend_rel(ctx, qu, qv, k, v, P, T, T, p, local_mask);
}

// Plain attention of the rotary form: q and k from the rotated input, v from
// the normalised one, no position term. Where the layer's rotation is the
// engine's node, it rounds the rotated rows for the query and key product
// (one product of both where they are fused).
ggml_tensor* fc_attend_rotary(ggml_context* ctx, ggml_tensor* a, ggml_tensor* positions, int64_t T, const fc_layer& l,
                              const fc_layer_params& p) {
  const int64_t d = p.d_model;
  const ggml_tensor* qk_in = l.qkv_weight != nullptr ? l.qkv_weight : l.q_w;
  ggml_tensor* r = nullptr;
  if (p.rope_table != nullptr && ggml_is_contiguous(a)) {
    r = core_text_encoder::rotated_heads(ctx, a, p.rope_table, p.head_dim, qk_in);
  }
  if (r == nullptr) {
    r = ggml_reshape_3d(ctx, ggml_is_contiguous(a) ? a : ggml_cont(ctx, a), p.head_dim, p.n_heads, T);
    r = ggml_rope_ext(ctx, r, positions, nullptr, p.head_dim, GGML_ROPE_TYPE_NEOX, 0, p.rope_base, 1.0f, 0.0f, 1.0f,
                      0.0f, 0.0f);
    r = ggml_reshape_2d(ctx, r, d, T);
  }
  ggml_tensor *q = nullptr, *k = nullptr;
  if (l.qkv_weight != nullptr) {
    ggml_tensor* y = fc_linear(ctx, l.qkv_weight, l.qkv_bias, r);  // [2d, T]
    q = ggml_view_2d(ctx, y, d, T, y->nb[1], 0);
    k = ggml_view_2d(ctx, y, d, T, y->nb[1], d * sizeof(float));
  } else {
    q = fc_linear(ctx, l.q_w, l.q_b, r);
    k = fc_linear(ctx, l.k_w, l.k_b, r);
  }
  ggml_tensor* v = fc_linear(ctx, l.v_w, l.v_b, a);
  const float s = 1.0f / std::sqrt(static_cast<float>(p.head_dim));
  // On the CPU the explicit form is the engine's fused node: every head in
  // place, in F32, with no head-major copies and no score matrix of ggml's
  // products (whose short inner dimension of a head runs far below the
  // machine's rate).
  if (p.manual_attention && fc_fused_attention_on() && core_gemm::plain_host_weight(l.q_w) &&
      core_attention::fused_encoder_attention_applies(q, k, v, nullptr, p.head_dim, p.n_heads)) {
    ggml_tensor* out = core_attention::fused_encoder_attention(ctx, q, k, v, nullptr, p.head_dim, p.n_heads, s);
    if (ggml_is_quantized(l.q_w->type)) core_attention::bf16_products(out);  // as in fc_attend_fused
    return out;
  }
  ggml_tensor* qh = fc_heads(ctx, q, p, T);
  ggml_tensor* kh = fc_heads(ctx, k, p, T);
  ggml_tensor* vh = fc_heads(ctx, v, p, T);
  if (!p.manual_attention) {
    ggml_tensor* out = orvikasr::core_attention::flash_attn(ctx, qh, kh, vh, nullptr, s, GGML_PREC_F32);
    return ggml_reshape_2d(ctx, out, d, T);
  }
  ggml_tensor* w = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, kh, qh), nullptr, s, 0.0f);
  return fc_merge_heads(ctx, ggml_mul_mat(ctx, fc_transposed(ctx, vh), w), p, T);
}

// The depthwise convolution over time of g [d, T] (its frames after `lead`
// earlier frames when `lead` is given [d, K-1]; else zero padding, causal or
// centred), then the optional bias, norm and SiLU and the second pointwise
// convolution.
ggml_tensor* fc_conv_tail(ggml_context* ctx, ggml_tensor* g, ggml_tensor* lead, int64_t T, const fc_layer& l,
                          const fc_layer_params& p) {
  const int64_t d = p.d_model;
  const int64_t K = p.conv_kernel;
  // The frames stay channel-fastest: the convolution reads them in place,
  // after the lead frames or between zero borders.
  ggml_tensor* frames = lead != nullptr ? ggml_concat(ctx, lead, g, 1) : g;  // [d, K-1+T] or [d, T]
  if (!ggml_is_contiguous(frames)) frames = ggml_cont(ctx, frames);
  frames = ggml_reshape_2d(ctx, frames, d, frames->ne[1]);
  int left = 0, right = 0;
  if (lead == nullptr) {
    left = p.causal_conv ? static_cast<int>(K - 1) : static_cast<int>((K - 1) / 2);
    right = p.causal_conv ? 0 : static_cast<int>((K - 1) / 2);
  }
  ggml_tensor* dw = l.dw_weight_f32 != nullptr ? l.dw_weight_f32 : fc_as_f32(ctx, l.dw_w);
  if (!ggml_is_contiguous(dw)) dw = ggml_cont(ctx, dw);
  dw = ggml_reshape_2d(ctx, dw, K, d);
  ggml_tensor* bias = p.dw_bias ? l.dw_b : nullptr;
  const bool fused_bias =
      bias != nullptr && bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias) && ggml_nelements(bias) == d;
  ggml_tensor* c = op_depthwise_time(ctx, frames, dw, fused_bias ? bias : nullptr, left, right);  // [d, T']
  if (c->ne[1] != T) c = ggml_view_2d(ctx, c, d, T, c->nb[1], 0);
  if (bias != nullptr && !fused_bias) c = fc_add_bias(ctx, c, bias);
  if (l.conv_norm_weight != nullptr && l.conv_norm_bias != nullptr) {
    c = op_norm_affine(ctx, c, l.conv_norm_weight, l.conv_norm_bias, p.eps);
  }
  c = ggml_silu(ctx, c);
  return fc_linear(ctx, ggml_reshape_2d(ctx, l.pw2_w, d, d), l.pw2_b, c);
}

// The longest depthwise kernel the fused module takes (its frames' pointers
// on the stack).
constexpr int64_t kFcConvRowsTaps = 64;

#if defined(__x86_64__)
// One frame of fc_conv_rows's depthwise sums (g[k] the gated row of tap k,
// or null outside the frames) sixteen channels at a time, each lane's
// multiply-adds in the order of its eight-lane loop (the same bits): the
// channels [0, returned) of y.
__attribute__((target("avx512f"))) int64_t conv_rows_taps_avx512(const float* const* g, int64_t K, const float* wt,
                                                                 int64_t d, const float* bias, float* y) {
  int64_t c = 0;
  for (; c + 16 <= d; c += 16) {
    __m512 acc = _mm512_setzero_ps();
    for (int64_t k = 0; k < K; ++k) {
      if (g[k] == nullptr) continue;
      acc = _mm512_fmadd_ps(_mm512_loadu_ps(wt + k * d + c), _mm512_loadu_ps(g[k] + c), acc);
    }
    if (bias != nullptr) acc = _mm512_add_ps(acc, _mm512_loadu_ps(bias + c));
    _mm512_storeu_ps(y + c, acc);
  }
  return c;
}

// The SiLU of y[0, returned) in place, sixteen values at a time (silu16
// gives silu8's bits).
__attribute__((target("avx512f,avx512dq"))) int64_t conv_rows_silu_avx512(float* y, int64_t n) {
  int64_t c = 0;
  for (; c + 16 <= n; c += 16) _mm512_storeu_ps(y + c, core_simd_math::silu16(_mm512_loadu_ps(y + c)));
  return c;
}

// The convolution module between its two pointwise products, one frame at a
// time: the gated unit of the first product's rows (src[0], [2d, T]: the
// first half times the sigmoid of the second, op_siglu_swapped's bits), the
// depthwise convolution over time with zero frames outside, centred or
// causal (K - 1 frames before, none after) (taps src[1], the K of each
// channel in turn, bias src[2] or none; op_depthwise_time's sums and bits),
// the layer norm of the frame where the module has one (src[3], src[4], or
// both null where a batch norm was folded into the taps; op_norm_affine's
// bits) and the SiLU (core_simd_math::silu8), written as rows [d, T] and
// rounded for the second product. A thread keeps the gated rows of its last
// K frames in a ring: each is made once, those at the border of two
// threads' frames once by each, with the same bits.
template <bool kCausal>
__attribute__((target("avx2,fma"))) void fc_conv_rows(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* up = dst->src[0];
  const ggml_tensor* taps = dst->src[1];
  const ggml_tensor* bias_t = dst->src[2];
  const auto* nw = dst->src[3] != nullptr ? static_cast<const float*>(dst->src[3]->data) : nullptr;
  const auto* nb = dst->src[4] != nullptr ? static_cast<const float*>(dst->src[4]->data) : nullptr;
  const int64_t K = taps->ne[0], d = ggml_nelements(taps) / K, T = up->ne[1], left = kCausal ? K - 1 : K / 2;
  const float* bias = bias_t != nullptr ? static_cast<const float*>(bias_t->data) : nullptr;
  const float eps = core_text_encoder::row_node_eps(dst);
  int64_t r0 = 0, r1 = 0;
  core_text_encoder::rows_of_thread(dst, T, ith, nth, r0, r1);
  thread_local std::vector<float> wt, ring;
  thread_local std::vector<int64_t> held;
  if (r0 < r1) {
    wt.resize(static_cast<size_t>(K * d));
    ring.resize(static_cast<size_t>(K * d));
    held.assign(static_cast<size_t>(K), -1);
    const auto* w = static_cast<const float*>(taps->data);
    for (int64_t c = 0; c < d; ++c) {
      for (int64_t k = 0; k < K; ++k) wt[static_cast<size_t>(k * d + c)] = w[c * K + k];
    }
  }
  const char* rows_in = static_cast<const char*>(up->data);
  auto* out = static_cast<float*>(dst->data);
  static const bool wide = core_simd_math::kernels_may_use(core_simd_math::Isa::kAvx512);
  const float* g[kFcConvRowsTaps];
  for (int64_t t = r0; t < r1; ++t) {
    for (int64_t k = 0; k < K; ++k) {
      const int64_t s = t + k - left;
      g[k] = nullptr;
      if (s < 0 || s >= T) continue;
      float* row = ring.data() + (s % K) * d;
      if (held[static_cast<size_t>(s % K)] != s) {
        op_siglu_row(reinterpret_cast<const float*>(rows_in + s * up->nb[1]), row, d);
        held[static_cast<size_t>(s % K)] = s;
      }
      g[k] = row;
    }
    float* y = out + t * d;
    int64_t c = wide ? conv_rows_taps_avx512(g, K, wt.data(), d, bias, y) : 0;
    for (; c + 8 <= d; c += 8) {
      __m256 acc = _mm256_setzero_ps();
      for (int64_t k = 0; k < K; ++k) {
        if (g[k] == nullptr) continue;
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(wt.data() + k * d + c), _mm256_loadu_ps(g[k] + c), acc);
      }
      if (bias != nullptr) acc = _mm256_add_ps(acc, _mm256_loadu_ps(bias + c));
      _mm256_storeu_ps(y + c, acc);
    }
    for (; c < d; ++c) {
      float acc = 0.0f;
      for (int64_t k = 0; k < K; ++k) {
        if (g[k] != nullptr) acc = std::fma(wt[static_cast<size_t>(k * d + c)], g[k][c], acc);
      }
      y[c] = bias != nullptr ? acc + bias[c] : acc;
    }
    if (nw != nullptr) op_norm_affine_row(y, y, d, nw, nb, eps);
    c = wide ? conv_rows_silu_avx512(y, d) : 0;
    for (; c + 8 <= d; c += 8) _mm256_storeu_ps(y + c, core_simd_math::silu8(_mm256_loadu_ps(y + c)));
    if (c < d) {
      alignas(32) float tail[8] = {0};
      for (int64_t j = c; j < d; ++j) tail[j - c] = y[j];
      _mm256_store_ps(tail, core_simd_math::silu8(_mm256_load_ps(tail)));
      for (int64_t j = c; j < d; ++j) y[j] = tail[j - c];
    }
  }
  core_text_encoder::round_thread_rows(dst, ith, r0, r1);
}
#endif

ggml_tensor* fc_attend_windowed(ggml_context* ctx, ggml_tensor* qu, ggml_tensor* qv, ggml_tensor* k, ggml_tensor* v,
                                ggml_tensor* P, int64_t T, int64_t B, const fc_layer_params& p,
                                ggml_tensor* band_mask) {
  const float s = 1.0f / std::sqrt(static_cast<float>(p.head_dim));
  const int64_t nb = (T + B - 1) / B;
  const int64_t N = nb * B;
  const int64_t hd = p.head_dim;
  const int64_t H = p.n_heads;
  ggml_tensor* qu_b = ggml_reshape_4d(ctx, ggml_pad(ctx, qu, 0, static_cast<int>(N - T), 0, 0), hd, B, nb, H);
  ggml_tensor* qv_b = ggml_reshape_4d(ctx, ggml_pad(ctx, qv, 0, static_cast<int>(N - T), 0, 0), hd, B, nb, H);
  auto windows = [&](ggml_tensor* t) {
    ggml_tensor* tp = ggml_pad_ext(ctx, t, 0, 0, static_cast<int>(B), static_cast<int>(N - T + B), 0, 0, 0, 0);
    ggml_tensor* parts[3];
    for (int i = 0; i < 3; ++i) {
      parts[i] = ggml_cont(ctx, ggml_view_4d(ctx, tp, hd, B, nb, H, tp->nb[1], tp->nb[1] * B, tp->nb[2],
                                             static_cast<size_t>(i * B) * tp->nb[1]));
    }
    return ggml_concat(ctx, ggml_concat(ctx, parts[0], parts[1], 1), parts[2], 1);  // [hd, 3B, nb, H]
  };
  ggml_tensor* kw = windows(k);
  ggml_tensor* vw = windows(v);
  ggml_tensor* ac = ggml_mul_mat(ctx, kw, qu_b);  // [3B, B, nb, H]
  ggml_tensor* pw = ggml_cont(
      ctx, ggml_view_3d(ctx, P, hd, 4 * B - 1, H, P->nb[1], P->nb[2], static_cast<size_t>(T - 2 * B) * P->nb[1]));
  pw = ggml_reshape_4d(ctx, pw, hd, 4 * B - 1, 1, H);
  ggml_tensor* M = ggml_mul_mat(ctx, pw, qv_b);  // [4B-1, B, nb, H]
  ggml_tensor* bd = ggml_view_4d(ctx, M, 3 * B, B, nb, H, M->nb[1] - sizeof(float), M->nb[2], M->nb[3],
                                 static_cast<size_t>(B - 1) * sizeof(float));
  ggml_tensor* scores = ggml_add(ctx, ggml_add(ctx, ac, ggml_cont(ctx, bd)), band_mask);
  ggml_tensor* w = ggml_soft_max_ext(ctx, scores, nullptr, s, 0.0f);
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, vw, 1, 0, 2, 3));  // [3B, hd, nb, H]
  ggml_tensor* o = ggml_mul_mat(ctx, vt, w);                            // [hd, B, nb, H]
  o = ggml_reshape_3d(ctx, o, hd, N, H);
  o = ggml_view_3d(ctx, o, hd, T, H, o->nb[1], o->nb[2], 0);
  return fc_merge_heads(ctx, o, p, T);
}

ggml_tensor* fc_attend_tiled(ggml_context* ctx, ggml_tensor* qu, ggml_tensor* qv, ggml_tensor* k, ggml_tensor* v,
                             ggml_tensor* P, int64_t T, int64_t t, const fc_layer_params& p) {
  const float s = 1.0f / std::sqrt(static_cast<float>(p.head_dim));
  const int64_t n_tiles = (T + t - 1) / t;
  const int64_t Np = n_tiles * t;
  ggml_tensor* qup = ggml_pad(ctx, qu, 0, static_cast<int>(Np - T), 0, 0);
  ggml_tensor* qvp = ggml_pad(ctx, qv, 0, static_cast<int>(Np - T), 0, 0);
  ggml_tensor* vt = fc_transposed(ctx, v);
  ggml_tensor* joined = nullptr;
  for (int64_t i = 0; i < n_tiles; ++i) {
    const int64_t q0 = i * t;
    ggml_tensor* qut = ggml_cont(ctx, ggml_view_3d(ctx, qup, p.head_dim, t, p.n_heads, qup->nb[1], qup->nb[2],
                                                   static_cast<size_t>(q0) * qup->nb[1]));
    ggml_tensor* qvt = ggml_cont(ctx, ggml_view_3d(ctx, qvp, p.head_dim, t, p.n_heads, qvp->nb[1], qvp->nb[2],
                                                   static_cast<size_t>(q0) * qvp->nb[1]));
    ggml_tensor* ac = ggml_mul_mat(ctx, k, qut);  // [T, t, H]
    ggml_tensor* M = ggml_mul_mat(ctx, P, qvt);   // [2T-1, t, H]
    ggml_tensor* bd = ggml_view_3d(ctx, M, T, t, p.n_heads, M->nb[1] - sizeof(float), M->nb[2],
                                   static_cast<size_t>(T - 1 - q0) * sizeof(float));
    ggml_tensor* w = ggml_soft_max_ext(ctx, ggml_add(ctx, ac, ggml_cont(ctx, bd)), nullptr, s, 0.0f);
    ggml_tensor* o = ggml_mul_mat(ctx, vt, w);  // [hd, t, H]
    joined = joined == nullptr ? o : ggml_concat(ctx, joined, o, 1);
  }
  ggml_tensor* o = ggml_view_3d(ctx, joined, p.head_dim, T, p.n_heads, joined->nb[1], joined->nb[2], 0);
  return fc_merge_heads(ctx, o, p, T);
}

// The subsampler's first two stages as one CPU node: the full convolution of
// the single-channel input (stride 2), its bias, the ReLU and the optional
// frame mask, then the depthwise convolution (stride 2) and its bias. The
// first stage's output, the largest tensor of the encoder (C planes of a
// quarter of the input each), never leaves a tile's buffer. Tiles are blocks
// of output rows: each computes the first-stage rows its block reads (a row
// of overlap with the neighbours), with even columns before odd ones so that
// the second stage's stride-2 reads are contiguous. The tiles are a function
// of the shapes alone, so the result does not depend on the number of
// threads.
constexpr int kStageGeomWord = 6;  // after ggml's 24-byte custom-op record
constexpr int kStageNextWord = 12;
constexpr int kStageDoneWord = 13;
constexpr int64_t kStageRows = 4;  // second-stage output rows per tile

// One tile's geometry. The first stage's rows of one channel sit in two
// halves, its even columns and its odd ones; each row of a half is `pad`
// zeros, the half's values, `pad` zeros, so that every tap of the second
// stage reads inside the row and the border taps read zeros.
struct StageTile {
  const float* patches;  // [k0 * k0][rows * ow0], taps-major
  const float* mask;     // per first-stage row, or null
  int64_t taps, rows, ow0, even, r_lo, oh0;
  int64_t k1, pb1, ow1, y1a, y1b;
  int64_t pad, s_ev, s_od;  // border and row strides of the halves
};

// Where tap kx of the second stage reads: the half (odd or even) and the
// offset in it of the column for output column 0.
inline void dw_tap(int64_t kx, int64_t pb1, bool& odd, int64_t& off) {
  const int64_t sh = kx - pb1;  // column 2 ox + sh of the first stage
  off = sh >= 0 ? sh / 2 : -((1 - sh) / 2);
  odd = (sh & 1) != 0;
}

// The zeros each half needs on either side of its values.
int64_t stage_pad(int64_t k1, int64_t pb1, int64_t ow0, int64_t ow1) {
  const int64_t even = (ow0 + 1) / 2;
  int64_t pad = 0;
  for (int64_t kx = 0; kx < k1; ++kx) {
    bool odd;
    int64_t off;
    dw_tap(kx, pb1, odd, off);
    const int64_t len = odd ? ow0 / 2 : even;
    pad = std::max({pad, -off, ow1 - len + off});
  }
  return pad;
}

// One value of the first stage before its ReLU: the bias, then the taps of
// patch column i in order.
inline float stage_value(const StageTile& g, const float* w0, float b0, const float* p, int64_t n, int64_t i) {
  float acc = b0;
  for (int64_t tap = 0; tap < g.taps; ++tap) acc = std::fma(w0[tap], p[tap * n + i], acc);
  return acc;
}

// What tap (ky, kx) of the second stage reads for output column 0 of the
// row whose first input row is `rel` in ev/od; column ox reads ox further.
inline const float* dw_source(const StageTile& g, const float* ev, const float* od, int64_t rel, int64_t ky,
                              int64_t kx) {
  bool odd;
  int64_t off;
  dw_tap(kx, g.pb1, odd, off);
  return (odd ? od + (rel + ky) * g.s_od : ev + (rel + ky) * g.s_ev) + g.pad + off;
}

// One value of the second stage: output column ox of that row.
inline float dw_value(const StageTile& g, const float* w1, float b1, const float* ev, const float* od, int64_t rel,
                      int64_t ox) {
  float acc = b1;
  for (int64_t ky = 0; ky < g.k1; ++ky) {
    for (int64_t kx = 0; kx < g.k1; ++kx)
      acc = std::fma(w1[ky * g.k1 + kx], dw_source(g, ev, od, rel, ky, kx)[ox], acc);
  }
  return acc;
}

// Both forms below compute every value the same way: the bias, then
// fma(weight, input, sum) over the taps in order (ReLU and the row's mask
// after the first stage), so they give the same bits, on any thread count.
// The second stage adds weight times zero for the taps over the border.

// The plain form of one channel's first-stage rows into ev/od.
void stage_rows_plain(const StageTile& g, const float* w0, float b0, float* ev, float* od) {
  const int64_t n = g.rows * g.ow0;
  for (int64_t rr = 0; rr < g.rows; ++rr) {
    const int64_t r = g.r_lo + rr;
    const bool inside = r >= 0 && r < g.oh0;
    const float m = inside && g.mask != nullptr ? g.mask[r] : 1.0f;
    for (int half = 0; half < 2; ++half) {
      float* dst = half == 0 ? ev + rr * g.s_ev + g.pad : od + rr * g.s_od + g.pad;
      const int64_t len = half == 0 ? g.even : g.ow0 - g.even;
      const float* p = g.patches + rr * g.ow0 + (half == 0 ? 0 : g.even);
      for (int64_t i = 0; i < len; ++i) {
        if (!inside) {
          dst[i] = 0.0f;
          continue;
        }
        dst[i] = std::max(stage_value(g, w0, b0, p, n, i), 0.0f) * m;
      }
    }
  }
}

// The plain form of the second stage's output rows y1a .. y1b - 1 of one
// channel from its first-stage rows in ev/od.
void dw_rows_plain(const StageTile& g, const float* w1, float b1, const float* ev, const float* od, float* out,
                   size_t out_row) {
  for (int64_t oy = g.y1a; oy < g.y1b; ++oy) {
    float* o = out + static_cast<size_t>(oy - g.y1a) * out_row;
    const int64_t rel = 2 * oy - g.pb1 - g.r_lo;
    for (int64_t ox = 0; ox < g.ow1; ++ox) o[ox] = dw_value(g, w1, b1, ev, od, rel, ox);
  }
}

#if defined(__x86_64__)
// The same, eight columns to a vector, four vectors at a time in the first
// stage (one broadcast of each weight for 32 columns).
__attribute__((target("avx2,fma"))) void stage_rows_avx2(const StageTile& g, const float* w0, float b0, float* ev,
                                                         float* od) {
  const int64_t n = g.rows * g.ow0;
  const __m256 zero = _mm256_setzero_ps();
  for (int64_t rr = 0; rr < g.rows; ++rr) {
    const int64_t r = g.r_lo + rr;
    const bool inside = r >= 0 && r < g.oh0;
    const float m = inside && g.mask != nullptr ? g.mask[r] : 1.0f;
    const __m256 mv = _mm256_set1_ps(m);
    for (int half = 0; half < 2; ++half) {
      float* dst = half == 0 ? ev + rr * g.s_ev + g.pad : od + rr * g.s_od + g.pad;
      const int64_t len = half == 0 ? g.even : g.ow0 - g.even;
      if (!inside) {
        std::fill(dst, dst + len, 0.0f);
        continue;
      }
      const float* p = g.patches + rr * g.ow0 + (half == 0 ? 0 : g.even);
      int64_t i = 0;
      for (; i + 32 <= len; i += 32) {
        __m256 a0 = _mm256_set1_ps(b0), a1 = a0, a2 = a0, a3 = a0;
        for (int64_t tap = 0; tap < g.taps; ++tap) {
          const __m256 wv = _mm256_set1_ps(w0[tap]);
          const float* pt = p + tap * n + i;
          a0 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(pt), a0);
          a1 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(pt + 8), a1);
          a2 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(pt + 16), a2);
          a3 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(pt + 24), a3);
        }
        // max(0, a) keeps a NaN as std::max(a, 0) does.
        _mm256_storeu_ps(dst + i, _mm256_mul_ps(_mm256_max_ps(zero, a0), mv));
        _mm256_storeu_ps(dst + i + 8, _mm256_mul_ps(_mm256_max_ps(zero, a1), mv));
        _mm256_storeu_ps(dst + i + 16, _mm256_mul_ps(_mm256_max_ps(zero, a2), mv));
        _mm256_storeu_ps(dst + i + 24, _mm256_mul_ps(_mm256_max_ps(zero, a3), mv));
      }
      for (; i + 8 <= len; i += 8) {
        __m256 a = _mm256_set1_ps(b0);
        for (int64_t tap = 0; tap < g.taps; ++tap) {
          a = _mm256_fmadd_ps(_mm256_set1_ps(w0[tap]), _mm256_loadu_ps(p + tap * n + i), a);
        }
        _mm256_storeu_ps(dst + i, _mm256_mul_ps(_mm256_max_ps(zero, a), mv));
      }
      for (; i < len; ++i) {
        dst[i] = std::max(stage_value(g, w0, b0, p, n, i), 0.0f) * m;
      }
    }
  }
}

__attribute__((target("avx2,fma"))) void dw_rows_avx2(const StageTile& g, const float* w1, float b1, const float* ev,
                                                      const float* od, float* out, size_t out_row) {
  for (int64_t oy = g.y1a; oy < g.y1b; ++oy) {
    float* o = out + static_cast<size_t>(oy - g.y1a) * out_row;
    const int64_t rel = 2 * oy - g.pb1 - g.r_lo;
    int64_t ox = 0;
    for (; ox + 8 <= g.ow1; ox += 8) {
      __m256 acc = _mm256_set1_ps(b1);
      for (int64_t ky = 0; ky < g.k1; ++ky) {
        for (int64_t kx = 0; kx < g.k1; ++kx) {
          const __m256 v = _mm256_loadu_ps(dw_source(g, ev, od, rel, ky, kx) + ox);
          acc = _mm256_fmadd_ps(_mm256_set1_ps(w1[ky * g.k1 + kx]), v, acc);
        }
      }
      _mm256_storeu_ps(o + ox, acc);
    }
    for (; ox < g.ow1; ++ox) o[ox] = dw_value(g, w1, b1, ev, od, rel, ox);
  }
}

// The first stage sixteen columns to a vector over the tile's patch rows
// end to end (rows * ow0 values per tap, the last vector under a mask),
// for kCount channels at once: each patch vector is loaded once for them
// all. Channel q's sums (weights w0 + q * taps, bias b0[q]) go to sums + q *
// stride. Every value takes the same operations as in the forms above.
template <int kCount>
__attribute__((target("avx512f"))) void stage_sums_avx512(const StageTile& g, const float* w0, const float* b0,
                                                          float* sums, int64_t stride) {
  namespace sm = core_simd_math;
  const int64_t n = g.rows * g.ow0, taps = g.taps;
  const float* patches = g.patches;
  for (int64_t j = 0; j < n; j += 32) {
    const __mmask16 m0 = sm::first_lanes(n - j), m1 = sm::first_lanes(n - j - 16);
    __m512 a[kCount][2];
#pragma GCC unroll 4
    for (int q = 0; q < kCount; ++q) a[q][0] = a[q][1] = _mm512_set1_ps(b0[q]);
    const float* pt = patches + j;
    for (int64_t tap = 0; tap < taps; ++tap, pt += n) {
      const __m512 p0 = _mm512_maskz_loadu_ps(m0, pt), p1 = _mm512_maskz_loadu_ps(m1, pt + 16);
#pragma GCC unroll 4
      for (int q = 0; q < kCount; ++q) {
        const __m512 wv = _mm512_set1_ps(w0[q * taps + tap]);
        a[q][0] = _mm512_fmadd_ps(wv, p0, a[q][0]);
        a[q][1] = _mm512_fmadd_ps(wv, p1, a[q][1]);
      }
    }
    // Unmasked where whole: a masked store does not forward to the loads
    // that read the sums next.
    if (j + 32 <= n) {
#pragma GCC unroll 4
      for (int q = 0; q < kCount; ++q) {
        _mm512_storeu_ps(sums + q * stride + j, a[q][0]);
        _mm512_storeu_ps(sums + q * stride + j + 16, a[q][1]);
      }
    } else {
#pragma GCC unroll 4
      for (int q = 0; q < kCount; ++q) {
        _mm512_mask_storeu_ps(sums + q * stride + j, m0, a[q][0]);
        _mm512_mask_storeu_ps(sums + q * stride + j + 16, m1, a[q][1]);
      }
    }
  }
}

// One channel's first-stage sums of the tile's rows through the ReLU and
// each row's mask into its halves.
__attribute__((target("avx512f"))) void stage_halves_avx512(const StageTile& g, const float* sums, float* ev,
                                                            float* od) {
  namespace sm = core_simd_math;
  const __m512 zero = _mm512_setzero_ps();
  for (int64_t rr = 0; rr < g.rows; ++rr) {
    const int64_t r = g.r_lo + rr;
    const bool inside = r >= 0 && r < g.oh0;
    const __m512 mv = _mm512_set1_ps(inside && g.mask != nullptr ? g.mask[r] : 1.0f);
    for (int half = 0; half < 2; ++half) {
      float* out = half == 0 ? ev + rr * g.s_ev + g.pad : od + rr * g.s_od + g.pad;
      const int64_t len = half == 0 ? g.even : g.ow0 - g.even;
      const float* src = sums + rr * g.ow0 + (half == 0 ? 0 : g.even);
      // Whole vectors go unmasked: the second stage loads them next, and a
      // masked store does not forward its values to a load.
      int64_t i = 0;
      // max(0, a) keeps a NaN as std::max(a, 0) does.
      for (; i + 16 <= len; i += 16) {
        _mm512_storeu_ps(out + i, inside ? _mm512_mul_ps(_mm512_max_ps(zero, _mm512_loadu_ps(src + i)), mv) : zero);
      }
      if (i < len) {
        const __mmask16 m = sm::first_lanes(len - i);
        const __m512 v = inside ? _mm512_mul_ps(_mm512_max_ps(zero, _mm512_maskz_loadu_ps(m, src + i)), mv) : zero;
        _mm512_mask_storeu_ps(out + i, m, v);
      }
    }
  }
}

// The rows of dw_rows_avx512, `kRows` of them (kStageRows but in a last
// tile), their sums held in registers across the taps.
template <int kRows>
__attribute__((target("avx512f"))) void dw_rows_avx512_n(const StageTile& g, const float* w1, float b1, const float* ev,
                                                         const float* od, float* out, size_t out_row) {
  namespace sm = core_simd_math;
  const int64_t k1 = g.k1;
  // Output row r of the tile reads its taps 2 r rows further than row 0.
  const int64_t rel0 = 2 * g.y1a - g.pb1 - g.r_lo;
  for (int64_t ox = 0; ox < g.ow1; ox += 32) {
    const __mmask16 m0 = sm::first_lanes(g.ow1 - ox), m1 = sm::first_lanes(g.ow1 - ox - 16);
    __m512 a[kRows][2];
#pragma GCC unroll 4
    for (int r = 0; r < kRows; ++r) a[r][0] = a[r][1] = _mm512_set1_ps(b1);
    for (int64_t ky = 0; ky < k1; ++ky) {
      for (int64_t kx = 0; kx < k1; ++kx) {
        const __m512 wv = _mm512_set1_ps(w1[ky * k1 + kx]);
        bool odd;
        int64_t off;
        dw_tap(kx, g.pb1, odd, off);
        const int64_t stride = odd ? g.s_od : g.s_ev;
        const float* s = (odd ? od : ev) + (rel0 + ky) * stride + g.pad + off + ox;
#pragma GCC unroll 4
        for (int r = 0; r < kRows; ++r) {
          a[r][0] = _mm512_fmadd_ps(wv, _mm512_maskz_loadu_ps(m0, s + 2 * r * stride), a[r][0]);
          a[r][1] = _mm512_fmadd_ps(wv, _mm512_maskz_loadu_ps(m1, s + 2 * r * stride + 16), a[r][1]);
        }
      }
    }
#pragma GCC unroll 4
    for (int r = 0; r < kRows; ++r) {
      float* o = out + static_cast<size_t>(r) * out_row + ox;
      _mm512_mask_storeu_ps(o, m0, a[r][0]);
      _mm512_mask_storeu_ps(o + 16, m1, a[r][1]);
    }
  }
}

// The second stage sixteen columns to a vector, the tile's output rows (at
// most kStageRows) and two vectors of each at a time, every tap's weight
// broadcast once for them all.
__attribute__((target("avx512f"))) void dw_rows_avx512(const StageTile& g, const float* w1, float b1, const float* ev,
                                                       const float* od, float* out, size_t out_row) {
  static_assert(kStageRows == 4, "a form for every count of a tile's rows");
  switch (g.y1b - g.y1a) {
    case 4:
      return dw_rows_avx512_n<4>(g, w1, b1, ev, od, out, out_row);
    case 3:
      return dw_rows_avx512_n<3>(g, w1, b1, ev, od, out, out_row);
    case 2:
      return dw_rows_avx512_n<2>(g, w1, b1, ev, od, out, out_row);
    default:
      return dw_rows_avx512_n<1>(g, w1, b1, ev, od, out, out_row);
  }
}

// Row src of n values split into its even columns e[0 .. (n + 1) / 2) and
// its odd ones o[0 .. n / 2), 32 at a time.
__attribute__((target("avx512f"))) void split_row_avx512(const float* src, int64_t n, float* e, float* o) {
  namespace sm = core_simd_math;
  const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odds = _mm512_add_epi32(evens, _mm512_set1_epi32(1));
  for (int64_t i = 0; i < n; i += 32) {
    const __m512 lo = _mm512_maskz_loadu_ps(sm::first_lanes(n - i), src + i);
    const __m512 hi = _mm512_maskz_loadu_ps(sm::first_lanes(n - i - 16), src + i + 16);
    _mm512_mask_storeu_ps(e + i / 2, sm::first_lanes((n - i + 1) / 2), _mm512_permutex2var_ps(lo, evens, hi));
    _mm512_mask_storeu_ps(o + i / 2, sm::first_lanes((n - i) / 2), _mm512_permutex2var_ps(lo, odds, hi));
  }
}

// A depthwise stage alone over one channel's rows of at most 32 columns
// (rows of ow1 <= 16 outputs), read straight from the rows: each input
// row's even and odd columns picked into one vector each, in registers, and
// each tap's values those shifted by the tap's offset with zeros shifted
// in, as the halves' borders hold. The same operations per value as
// dw_value, with no copy of the rows.
__attribute__((target("avx512f"))) void dw_narrow_avx512(const StageTile& g, const char* plane, size_t row_bytes,
                                                         const float* w1, float b1, float* out, size_t out_row) {
  namespace sm = core_simd_math;
  const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i evens = _mm512_add_epi32(lanes, lanes);
  const __m512i odds = _mm512_add_epi32(evens, _mm512_set1_epi32(1));
  const __mmask16 lo = sm::first_lanes(g.ow0), hi = sm::first_lanes(g.ow0 - 16), kept = sm::first_lanes(g.ow1);
  // Tap kx reads column 2 ox + sh = 2 (ox + s) + (sh & 1): lane ox + s of
  // the odd or the even columns, zero outside the 16 lanes.
  __m512i from[15];
  __mmask16 inside[15];
  bool odd[15];
  for (int64_t kx = 0; kx < g.k1; ++kx) {
    const int64_t sh = kx - g.pb1, shift = sh >> 1;
    from[kx] = _mm512_add_epi32(lanes, _mm512_set1_epi32(static_cast<int32_t>(shift)));
    inside[kx] = sm::lanes_between(-shift, 16 - shift);
    odd[kx] = (sh & 1) != 0;
  }
  for (int64_t oy = g.y1a; oy < g.y1b; ++oy) {
    __m512 acc = _mm512_set1_ps(b1);
    for (int64_t ky = 0; ky < g.k1; ++ky) {
      const int64_t r = 2 * oy - g.pb1 + ky;
      __m512 ev = _mm512_setzero_ps(), od = ev;
      if (r >= 0 && r < g.oh0) {
        const auto* src = reinterpret_cast<const float*>(plane + r * row_bytes);
        const __m512 a = _mm512_maskz_loadu_ps(lo, src), b = _mm512_maskz_loadu_ps(hi, src + 16);
        ev = _mm512_permutex2var_ps(a, evens, b);
        od = _mm512_permutex2var_ps(a, odds, b);
      }
      for (int64_t kx = 0; kx < g.k1; ++kx) {
        const __m512 v = _mm512_maskz_permutexvar_ps(inside[kx], from[kx], odd[kx] ? od : ev);
        acc = _mm512_fmadd_ps(_mm512_set1_ps(w1[ky * g.k1 + kx]), v, acc);
      }
    }
    _mm512_mask_storeu_ps(out + static_cast<size_t>(oy - g.y1a) * out_row, kept, acc);
  }
}
#endif

// The first 64-byte boundary at or after p.
float* on_line(float* p) {
  return reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(p) + 63) & ~static_cast<uintptr_t>(63));
}

void fc_stage_pair_tiles(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* xin = dst->src[0];
  const ggml_tensor* w0t = dst->src[1];
  const ggml_tensor* w1t = dst->src[3];
  const ggml_tensor* mt = dst->src[5];
  const auto* x = static_cast<const float*>(xin->data);
  const auto* w0 = static_cast<const float*>(w0t->data);
  const auto* b0 = static_cast<const float*>(dst->src[2]->data);
  const auto* w1 = static_cast<const float*>(w1t->data);
  const auto* b1 = static_cast<const float*>(dst->src[4]->data);
  const int32_t* geom = dst->op_params + kStageGeomWord;
  const int64_t W = xin->ne[0], H = xin->ne[1];
  const int64_t k0 = w0t->ne[0];
  StageTile g{};
  g.mask = mt != nullptr ? static_cast<const float*>(mt->data) : nullptr;
  g.taps = k0 * k0;
  g.ow0 = geom[0];
  g.oh0 = geom[1];
  const int64_t pb0 = geom[2];
  g.pb1 = geom[3];
  g.k1 = w1t->ne[0];
  g.ow1 = dst->ne[0];
  const int64_t oh1 = dst->ne[1], C = dst->ne[2];
  g.even = (g.ow0 + 1) / 2;  // columns 0, 2, ... first, then 1, 3, ...
  g.pad = stage_pad(g.k1, g.pb1, g.ow0, g.ow1);
  g.s_ev = g.even + 2 * g.pad;
  g.s_od = g.ow0 / 2 + 2 * g.pad;
  const int64_t span = 2 * (kStageRows - 1) + g.k1;  // first-stage rows per tile, at most
  const int64_t tiles = (oh1 + kStageRows - 1) / kStageRows;
  thread_local std::vector<float> patches;
  thread_local std::vector<float> halves;
  thread_local std::vector<float> sums;  // the first stage's sums of a channel's rows
  // Both from a 64-byte boundary, so that their vectors never straddle two
  // cache lines.
  patches.resize(static_cast<size_t>(g.taps * span * g.ow0 + 16));
  const int64_t sums_stride = (span * g.ow0 + 15) / 16 * 16;  // a channel's sums, whole lines apart
  sums.resize(static_cast<size_t>(4 * sums_stride + 16));
  float* const patch_rows = on_line(patches.data());
  float* const channel_sums = on_line(sums.data());
  const int64_t lead = C - C % 4;  // the channels whose first stage goes four at a time
  // The borders are never written: zero once per call.
  halves.assign(static_cast<size_t>(span * (g.s_ev + g.s_od)), 0.0f);
  float* ev = halves.data();
  float* od = ev + span * g.s_ev;
  g.patches = patch_rows;
#if defined(__x86_64__)
  const bool avx512 = core_simd_math::kernels_may_use(core_simd_math::Isa::kAvx512);
  const bool avx2 = core_simd_math::cpu_has_avx2_fma();
#endif
  std::atomic_ref<int32_t> next(dst->op_params[kStageNextWord]);
  std::atomic_ref<int32_t> done(dst->op_params[kStageDoneWord]);
  for (int64_t t = ith; t < tiles; t = nth + next.fetch_add(1, std::memory_order_relaxed)) {
    g.y1a = t * kStageRows;
    g.y1b = std::min(g.y1a + kStageRows, oh1);
    g.r_lo = 2 * g.y1a - g.pb1;                        // first-stage rows r_lo ..
    g.rows = 2 * (g.y1b - 1) - g.pb1 + g.k1 - g.r_lo;  // .. r_lo + rows - 1
    const int64_t n = g.rows * g.ow0;
    // Patches of the rows inside the first stage's output, taps-major.
    for (int64_t ky = 0; ky < k0; ++ky) {
      for (int64_t kx = 0; kx < k0; ++kx) {
        float* pp = patch_rows + (ky * k0 + kx) * n;
        for (int64_t rr = 0; rr < g.rows; ++rr) {
          const int64_t r = g.r_lo + rr;
          const int64_t sy = 2 * r - pb0 + ky;
          float* row = pp + rr * g.ow0;
          if (r < 0 || r >= g.oh0 || sy < 0 || sy >= H) {
            std::fill(row, row + g.ow0, 0.0f);
            continue;
          }
          const float* src = x + sy * W;
          for (int64_t ox = 0; ox < g.ow0; ++ox) {
            const int64_t sx = 2 * ox - pb0 + kx;
            row[(ox & 1) != 0 ? g.even + ox / 2 : ox / 2] = sx >= 0 && sx < W ? src[sx] : 0.0f;
          }
        }
      }
    }
    for (int64_t c = 0; c < C; ++c) {
      auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + c * dst->nb[2] + g.y1a * dst->nb[1]);
      const size_t out_row = dst->nb[1] / sizeof(float);
#if defined(__x86_64__)
      if (avx512) {
        // The first stage of four channels at a time (the last C % 4 one at
        // a time), then each in turn.
        if (c < lead && c % 4 == 0) stage_sums_avx512<4>(g, w0 + c * g.taps, b0 + c, channel_sums, sums_stride);
        if (c >= lead) stage_sums_avx512<1>(g, w0 + c * g.taps, b0 + c, channel_sums, sums_stride);
        stage_halves_avx512(g, channel_sums + (c < lead ? c % 4 : 0) * sums_stride, ev, od);
        dw_rows_avx512(g, w1 + c * g.k1 * g.k1, b1[c], ev, od, out, out_row);
        continue;
      }
      if (avx2) {
        stage_rows_avx2(g, w0 + c * g.taps, b0[c], ev, od);
        dw_rows_avx2(g, w1 + c * g.k1 * g.k1, b1[c], ev, od, out, out_row);
        continue;
      }
#endif
      stage_rows_plain(g, w0 + c * g.taps, b0[c], ev, od);
      dw_rows_plain(g, w1 + c * g.k1 * g.k1, b1[c], ev, od, out, out_row);
    }
  }
  if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == nth) {
    next.store(0, std::memory_order_relaxed);
    done.store(0, std::memory_order_release);
  }
}

// The node for mel [W, H] when it applies (weights in host memory, F32 frame
// mask of the first stage's rows), else null.
ggml_tensor* fc_stage_pair(ggml_context* ctx, const fc_subsampler& s, ggml_tensor* mel, ggml_tensor* stage_mask0,
                           bool causal) {
  const int64_t k0 = s.conv0_w->ne[0];
  const int64_t k1 = s.dw1_w->ne[0];
  if (!core_gemm::plain_host_weight(s.conv0_w) || !core_gemm::plain_host_weight(s.dw1_w)) return nullptr;
  if (mel->type != GGML_TYPE_F32 || !ggml_is_contiguous(mel) || s.conv0_w->ne[1] != k0 || s.dw1_w->ne[1] != k1) {
    return nullptr;
  }
  const int64_t W = mel->ne[0], H = mel->ne[1];
  const int64_t pb0 = causal ? 2 : (k0 - 1) / 2;
  const int64_t pb1 = causal ? 2 : (k1 - 1) / 2;
  auto len = causal ? fc_causal_stride2_len : fc_stride2_len;
  const int64_t ow0 = len(W, k0), oh0 = len(H, k0);
  const int64_t ow1 = len(ow0, k1), oh1 = len(oh0, k1);
  if (ow0 < 1 || oh0 < 1 || ow1 < 1 || oh1 < 1) return nullptr;
  if (stage_mask0 != nullptr &&
      (stage_mask0->type != GGML_TYPE_F32 || !ggml_is_contiguous(stage_mask0) || ggml_nelements(stage_mask0) != oh0)) {
    return nullptr;
  }
  const int64_t C = s.conv0_w->ne[3];
  auto flat = [&](ggml_tensor* t) { return ggml_reshape_1d(ctx, fc_as_f32(ctx, t), ggml_nelements(t)); };
  ggml_tensor* args[6] = {
      mel, fc_as_f32(ctx, s.conv0_w), flat(s.conv0_b), fc_as_f32(ctx, s.dw1_w), flat(s.dw1_b), stage_mask0};
  ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, ow1, oh1, C, 1, args, stage_mask0 != nullptr ? 6 : 5,
                                  fc_stage_pair_tiles, GGML_N_TASKS_MAX, nullptr);
  const int32_t geom[4] = {static_cast<int32_t>(ow0), static_cast<int32_t>(oh0), static_cast<int32_t>(pb0),
                           static_cast<int32_t>(pb1)};
  std::memcpy(y->op_params + kStageGeomWord, geom, sizeof(geom));
  ggml_set_name(y, "fc_subsampler_stages");
  return y;
}

// A depthwise stage alone (stride 2, its bias added), on the same tiles:
// each task is a block of output rows of one channel, whose input rows are
// split into even and odd columns first. The same bits on any thread count.
constexpr int kDwGeomWord = 6;  // the zeros before the first row and column

void fc_dw_stride2_tiles(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* xin = dst->src[0];
  const ggml_tensor* wt = dst->src[1];
  const auto* w = static_cast<const float*>(wt->data);
  const auto* b = static_cast<const float*>(dst->src[2]->data);
  StageTile g{};
  g.ow0 = xin->ne[0];
  g.oh0 = xin->ne[1];
  g.pb1 = dst->op_params[kDwGeomWord];
  g.k1 = wt->ne[0];
  g.ow1 = dst->ne[0];
  const int64_t oh1 = dst->ne[1], C = dst->ne[2];
  g.even = (g.ow0 + 1) / 2;
  g.pad = stage_pad(g.k1, g.pb1, g.ow0, g.ow1);
  g.s_ev = g.even + 2 * g.pad;
  g.s_od = g.ow0 / 2 + 2 * g.pad;
  const int64_t span = 2 * (kStageRows - 1) + g.k1;
  const int64_t tiles = (oh1 + kStageRows - 1) / kStageRows;
  thread_local std::vector<float> halves;
  halves.assign(static_cast<size_t>(span * (g.s_ev + g.s_od)), 0.0f);
  float* ev = halves.data();
  float* od = ev + span * g.s_ev;
#if defined(__x86_64__)
  const bool avx512 = core_simd_math::kernels_may_use(core_simd_math::Isa::kAvx512);
  const bool avx2 = core_simd_math::cpu_has_avx2_fma();
#endif
  const size_t out_row = dst->nb[1] / sizeof(float);
#if defined(__x86_64__)
  // Rows of one vector's even and odd columns each are read in place.
  const bool narrow = avx512 && g.ow0 <= 32 && g.ow1 <= 16 && g.k1 <= 15;
#endif
  // Each thread takes one run of consecutive tasks, so that it reads its
  // channels' rows in order (the input is far larger than the caches, and
  // tasks dealt out in turn leave every thread gaps in each plane that its
  // prefetches do not bridge).
  const int64_t tasks = C * tiles;
  for (int64_t task = tasks * ith / nth; task < tasks * (ith + 1) / nth; ++task) {
    const int64_t c = task / tiles;
    g.y1a = (task % tiles) * kStageRows;
    g.y1b = std::min(g.y1a + kStageRows, oh1);
    g.r_lo = 2 * g.y1a - g.pb1;
    g.rows = 2 * (g.y1b - 1) - g.pb1 + g.k1 - g.r_lo;
#if defined(__x86_64__)
    if (narrow) {
      auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + c * dst->nb[2] + g.y1a * dst->nb[1]);
      dw_narrow_avx512(g, static_cast<const char*>(xin->data) + c * xin->nb[2], xin->nb[1], w + c * g.k1 * g.k1, b[c],
                       out, out_row);
      continue;
    }
#endif
    for (int64_t rr = 0; rr < g.rows; ++rr) {
      const int64_t r = g.r_lo + rr;
      float* e = ev + rr * g.s_ev + g.pad;
      float* o = od + rr * g.s_od + g.pad;
      if (r < 0 || r >= g.oh0) {
        std::fill(e, e + g.even, 0.0f);
        std::fill(o, o + g.ow0 / 2, 0.0f);
        continue;
      }
      const float* src =
          reinterpret_cast<const float*>(static_cast<const char*>(xin->data) + c * xin->nb[2] + r * xin->nb[1]);
#if defined(__x86_64__)
      if (avx512) {
        split_row_avx512(src, g.ow0, e, o);
        continue;
      }
#endif
      for (int64_t i = 0; i < g.ow0; ++i) ((i & 1) != 0 ? o : e)[i / 2] = src[i];
    }
    auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + c * dst->nb[2] + g.y1a * dst->nb[1]);
    const float* wc = w + c * g.k1 * g.k1;
#if defined(__x86_64__)
    if (avx512) {
      dw_rows_avx512(g, wc, b[c], ev, od, out, out_row);
      continue;
    }
    if (avx2) {
      dw_rows_avx2(g, wc, b[c], ev, od, out, out_row);
      continue;
    }
#endif
    dw_rows_plain(g, wc, b[c], ev, od, out, out_row);
  }
}

// The node for a depthwise stage of x [W, H, C] when it applies (F32 x,
// square kernel and bias in host memory), else null. Causal stages pad two
// zeros before and one after on both axes, the others (k - 1) / 2 on each
// side, as the separate nodes do.
ggml_tensor* fc_dw_stride2(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, bool causal) {
  const int64_t k = w->ne[0];
  if (!core_gemm::plain_host_weight(w) || !core_gemm::plain_host_weight(b) || w->ne[1] != k) return nullptr;
  if (x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || x->ne[3] != 1 || w->ne[3] != x->ne[2]) return nullptr;
  const int64_t pb = causal ? 2 : (k - 1) / 2;
  const int64_t pe = causal ? 1 : (k - 1) / 2;
  const int64_t ow = (x->ne[0] + pb + pe - k) / 2 + 1;
  const int64_t oh = (x->ne[1] + pb + pe - k) / 2 + 1;
  if (ow < 1 || oh < 1) return nullptr;
  auto flat = [&](ggml_tensor* t) { return ggml_reshape_1d(ctx, fc_as_f32(ctx, t), ggml_nelements(t)); };
  ggml_tensor* args[3] = {x, fc_as_f32(ctx, w), flat(b)};
  ggml_tensor* y =
      ggml_custom_4d(ctx, GGML_TYPE_F32, ow, oh, x->ne[2], 1, args, 3, fc_dw_stride2_tiles, GGML_N_TASKS_MAX, nullptr);
  y->op_params[kDwGeomWord] = static_cast<int32_t>(pb);
  ggml_set_name(y, "fc_subsampler_depthwise");
  return y;
}
}  // namespace

ggml_tensor* fc_conv_module_rows(ggml_context* ctx, ggml_tensor* up, const fc_layer& l, const fc_layer_params& p,
                                 const ggml_tensor* pw2) {
  const int64_t d = p.d_model, K = p.conv_kernel;
  ggml_tensor* dw = l.dw_weight_f32 != nullptr ? l.dw_weight_f32 : l.dw_w;
  ggml_tensor* bias = p.dw_bias ? l.dw_b : nullptr;
  const auto host_f32 = [](const ggml_tensor* t, int64_t n) {
    return t != nullptr && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n &&
           core_gemm::plain_host_weight(t);
  };
  // A layer norm after the convolution, or none (a batch norm folded into
  // the taps at load).
  const bool no_norm = l.conv_norm_weight == nullptr && l.conv_norm_bias == nullptr;
  const bool norm = host_f32(l.conv_norm_weight, d) && host_f32(l.conv_norm_bias, d);
  const bool applies = (p.causal_conv || K % 2 == 1) && K >= 1 && K <= kFcConvRowsTaps && dw != nullptr &&
                       dw->ne[0] == K && up->type == GGML_TYPE_F32 && ggml_is_contiguous(up) && up->ne[0] == 2 * d &&
                       up->ne[2] == 1 && up->ne[3] == 1 && host_f32(dw, K * d) &&
                       (bias == nullptr || host_f32(bias, d)) && (norm || no_norm) &&
                       core_simd_math::cpu_has_avx2_fma();
#if defined(__x86_64__)
  if (!applies) return nullptr;
  // The taps as stored: a kernel per channel, K values each.
  ggml_tensor* args[5] = {up, dw, bias, l.conv_norm_weight, l.conv_norm_bias};
  ggml_custom_op_t fun = p.causal_conv ? fc_conv_rows<true> : fc_conv_rows<false>;
  ggml_tensor* y = core_text_encoder::rounded_rows_node(ctx, args, 5, fun, d, up->ne[1], p.eps, pw2);
  ggml_set_name(y->view_src != nullptr ? y->view_src : y, "conv_module_rows");
  return y;
#else
  (void)applies;
  (void)ctx;
  (void)pw2;
  return nullptr;
#endif
}

bool fc_stem_q8_on() { return fc_switch_on_unless_zero("ORVIKASR_FC_STEM_Q8"); }

const std::vector<fc_role>& fc_default_roles() {
  static const std::vector<fc_role> kRoles = {
      {&fc_layer::norm_ff1_w, "norm_ff1.weight", true},
      {&fc_layer::norm_ff1_b, "norm_ff1.bias", true},
      {&fc_layer::ff1_l1_w, "ff1.linear1.weight", true},
      {&fc_layer::ff1_l1_b, "ff1.linear1.bias", false},
      {&fc_layer::ff1_l2_w, "ff1.linear2.weight", true},
      {&fc_layer::ff1_l2_b, "ff1.linear2.bias", false},
      {&fc_layer::norm_attn_w, "norm_attn.weight", true},
      {&fc_layer::norm_attn_b, "norm_attn.bias", true},
      {&fc_layer::q_w, "attn.q.weight", true},
      {&fc_layer::q_b, "attn.q.bias", false},
      {&fc_layer::k_w, "attn.k.weight", true},
      {&fc_layer::k_b, "attn.k.bias", false},
      {&fc_layer::v_w, "attn.v.weight", true},
      {&fc_layer::v_b, "attn.v.bias", false},
      {&fc_layer::out_w, "attn.out.weight", true},
      {&fc_layer::out_b, "attn.out.bias", false},
      {&fc_layer::pos_w, "attn.pos.weight", true},
      {&fc_layer::pos_bias_u, "attn.pos_bias_u", true},
      {&fc_layer::pos_bias_v, "attn.pos_bias_v", true},
      {&fc_layer::norm_conv_w, "norm_conv.weight", true},
      {&fc_layer::norm_conv_b, "norm_conv.bias", true},
      {&fc_layer::pw1_w, "conv.pw1.weight", true},
      {&fc_layer::pw1_b, "conv.pw1.bias", false},
      {&fc_layer::dw_w, "conv.dw.weight", true},
      {&fc_layer::dw_b, "conv.dw.bias", true},
      {&fc_layer::pw2_w, "conv.pw2.weight", true},
      {&fc_layer::pw2_b, "conv.pw2.bias", false},
      {&fc_layer::bn_w, "conv.bn.weight", true},
      {&fc_layer::bn_b, "conv.bn.bias", true},
      {&fc_layer::bn_mean, "conv.bn.running_mean", true},
      {&fc_layer::bn_var, "conv.bn.running_var", true},
      {&fc_layer::norm_ff2_w, "norm_ff2.weight", true},
      {&fc_layer::norm_ff2_b, "norm_ff2.bias", true},
      {&fc_layer::ff2_l1_w, "ff2.linear1.weight", true},
      {&fc_layer::ff2_l1_b, "ff2.linear1.bias", false},
      {&fc_layer::ff2_l2_w, "ff2.linear2.weight", true},
      {&fc_layer::ff2_l2_b, "ff2.linear2.bias", false},
      {&fc_layer::norm_out_w, "norm_out.weight", true},
      {&fc_layer::norm_out_b, "norm_out.bias", true},
  };
  return kRoles;
}

ggml_tensor* fc_binder::req(const char* name) {
  ggml_tensor* t = core_gguf::try_get(tensors, name);
  if (t == nullptr) missing.emplace_back(name);
  return t;
}

ggml_tensor* fc_binder::opt(const char* name) const { return core_gguf::try_get(tensors, name); }

void fc_binder::transducer(uint32_t pred_layers, core_transducer::pred_weights& pred,
                           core_transducer::joint_weights& joint) {
  pred.embed = req("decoder.embed.weight");
  const char* names[4] = {"w_ih", "w_hh", "b_ih", "b_hh"};
  for (int l = 0; l < (pred_layers >= 2 ? 2 : 1); ++l) {
    for (int k = 0; k < 4; ++k) {
      pred.lstm[l][k] = req(("decoder.lstm." + std::to_string(l) + "." + names[k]).c_str());
    }
  }
  joint.enc_w = req("joint.enc.weight");
  joint.enc_b = req("joint.enc.bias");
  joint.pred_w = req("joint.pred.weight");
  joint.pred_b = req("joint.pred.bias");
  joint.out_w = req("joint.out.weight");
  joint.out_b = req("joint.out.bias");
}

bool fc_binder::complete() const {
  if (missing.empty()) return true;
  for (const std::string& m : missing)
    std::fprintf(stderr, "%s: required tensor '%s' not found in GGUF\n", tag, m.c_str());
  std::fprintf(stderr, "%s: %zu required tensor(s) missing; refusing the model\n", tag, missing.size());
  return false;
}

bool fc_binder::encoder(bool front_required, std::vector<float>& fb, std::vector<float>& window, fc_subsampler& pre,
                        uint32_t n_layers, const std::vector<fc_role>& roles, std::vector<fc_layer>& layers,
                        uint32_t n_mels, uint32_t n_fft) {
  if (!fc_bind_front_end(tensors, tag, front_required, fb, window, pre, missing, n_mels, n_fft)) return false;
  layers.resize(n_layers);
  for (uint32_t i = 0; i < n_layers; ++i) fc_bind_layer(tensors, "encoder.layers.%u.%s", i, roles, layers[i], missing);
  return true;
}

bool fc_check_front_tables(const std::vector<float>& fb, const std::vector<float>& window, uint32_t n_mels,
                           uint32_t n_fft, uint32_t win_length, const char* tag) {
  const size_t n_freq = n_fft / 2 + 1;
  if (!fb.empty() && fb.size() != static_cast<size_t>(n_mels) * n_freq) {
    std::fprintf(stderr, "%s: tensor 'preprocessor.fb' holds %zu values, expected %u x %zu\n", tag, fb.size(), n_mels,
                 n_freq);
    return false;
  }
  if (!window.empty() && window.size() != win_length) {
    std::fprintf(stderr, "%s: tensor 'preprocessor.window' holds %zu values, expected %u\n", tag, window.size(),
                 win_length);
    return false;
  }
  return true;
}

bool fc_check_encoder(const fc_subsampler& pre, int32_t n_mels, int32_t channels, const std::vector<fc_layer>& layers,
                      const fc_dims& dims, const char* tag, bool causal) {
  if (!fc_check_subsampler(pre, n_mels, channels, dims.d_model, tag, causal)) return false;
  for (uint32_t i = 0; i < layers.size(); ++i) {
    if (!fc_check_layer(layers[i], i, dims, tag)) return false;
  }
  return true;
}

core_mel::Params fc_mel_params(uint32_t n_fft, uint32_t hop, uint32_t win, uint32_t n_mels, int32_t norm_mode,
                               bool drop_last_frame) {
  core_mel::Params mp;
  mp.n_fft = static_cast<int32_t>(n_fft);
  mp.hop_length = static_cast<int32_t>(hop);
  mp.win_length = static_cast<int32_t>(win);
  mp.n_mels = static_cast<int32_t>(n_mels);
  mp.log_base = 0;
  mp.floor_mode = 0;
  mp.magnitude = 0;
  mp.norm_mode = norm_mode;
  mp.mel_major = 0;
  mp.fb_layout = core_mel::FbLayout::MelsFreqs;
  mp.fb_double = 0;
  mp.log_floor = 5.9604644775390625e-08f;  // 2^-24, added
  mp.fixed_max = 1.5f;
  mp.center = true;
  mp.reflect_pad = false;
  mp.preemph = 0.97f;
  mp.drop_last_frame = drop_last_frame;
  mp.even_frames = false;
  mp.min_frames = 0;
  mp.stack_frames = 1;
  mp.n_threads = 0;
  return mp;
}

std::vector<float> fc_file_mel(const float* pcm, int32_t n_samples, const std::vector<float>& window,
                               const std::vector<float>& fb, const core_mel::Params& mp,
                               void (*fft)(const float*, int, float*), const char* tag, int32_t& t_mel) {
  t_mel = 0;
  if (fb.empty() || window.empty()) {
    std::fprintf(stderr, "%s: missing preprocessor.fb or preprocessor.window in GGUF\n", tag);
    return {};
  }
  int frames = 0;
  std::vector<float> mel = core_mel::compute(pcm, n_samples, window.data(), static_cast<int>(window.size()), fb.data(),
                                             mp.n_fft / 2 + 1, fft, mp, frames);
  t_mel = frames;
  if (frames <= 0) return {};
  return mel;
}

bool fc_gpu_manual_attention(ggml_backend_t main) {
  if (main == nullptr || ggml_backend_is_cpu(main)) return false;
  const char* v = orvikasr_env::value("ORVIKASR_FC_GPU_MANUAL_ATTN");
  if (v != nullptr && v[0] != '\0') return v[0] != '0';
  const char* name = ggml_backend_name(main);
  return name != nullptr && (name[0] == 'C' || name[0] == 'c') && (name[1] == 'U' || name[1] == 'u');
}

fc_encoder_input fc_build_encoder_input(ggml_context* ctx, const fc_subsampler& s, const char* mel_name, int64_t n_mels,
                                        int64_t t_mel, int32_t channels, int64_t d_model, float x_scale) {
  fc_encoder_input in;
  in.mel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mels, t_mel);
  ggml_set_name(in.mel, mel_name);
  ggml_set_input(in.mel);
  in.x = fc_build_subsampler(ctx, s, in.mel, channels);
  in.T = static_cast<int32_t>(in.x->ne[1]);
  if (x_scale != 0.0f) in.x = ggml_scale(ctx, in.x, x_scale);
  in.pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_model, 2 * static_cast<int64_t>(in.T) - 1);
  ggml_set_name(in.pos, "pos_enc");
  ggml_set_input(in.pos);
  return in;
}

bool fc_load_weights(const char* path, ggml_backend_t backend, const char* tag, core_gguf::WeightLoad& out) {
  if (!core_gguf::load_weights(path, backend, tag, out)) return false;
  if (const char* empty = core_host_weights::first_empty_tensor(out.tensors)) {
    std::fprintf(stderr, "%s: tensor '%s' holds no values\n", tag, empty);
    return false;
  }
  return true;
}

bool fc_check_pow2(const char* tag, const char* key, uint32_t v) {
  if (v >= 2 && (v & (v - 1)) == 0) return true;
  std::fprintf(stderr, "%s: %s %u is not a power of two\n", tag, key, v);
  return false;
}

bool fc_check_odd(const char* tag, const char* key, uint32_t v) {
  if (v % 2 == 1) return true;
  std::fprintf(stderr, "%s: %s %u is not odd\n", tag, key, v);
  return false;
}

bool fc_check_vector(const ggml_tensor* t, int64_t n, const char* tag) {
  if (!core_gguf::check_tensor_type(t, TensorUse::kElementwise, tag)) return false;
  // One dimension: a [1, n] column holds the values in the same order, but
  // the graphs' broadcasts read it as n rows of one value.
  if (t->ne[1] != 1 || t->ne[2] != 1 || t->ne[3] != 1) {
    std::fprintf(stderr, "%s: tensor '%s' is %lldx%lldx%lldx%lld, expected a vector\n", tag, ggml_get_name(t),
                 static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), static_cast<long long>(t->ne[2]),
                 static_cast<long long>(t->ne[3]));
    return false;
  }
  if (n >= 0 && t->ne[0] != n) {
    std::fprintf(stderr, "%s: tensor '%s' holds %lld values, expected %lld\n", tag, ggml_get_name(t),
                 static_cast<long long>(t->ne[0]), static_cast<long long>(n));
    return false;
  }
  return true;
}

bool fc_check_matrix(const ggml_tensor* t, int64_t cols, int64_t rows_min, int64_t rows_exact, const char* tag,
                     TensorUse use) {
  if (!core_gguf::check_tensor_type(t, use, tag)) return false;
  const bool rows_ok = rows_exact > 0 ? t->ne[1] == rows_exact : t->ne[1] >= std::max<int64_t>(rows_min, 1);
  if (t->ne[0] == cols && rows_ok && t->ne[2] == 1 && t->ne[3] == 1) return true;
  const std::string has =
      std::to_string(t->ne[0]) + "x" + std::to_string(t->ne[1]) +
      (t->ne[2] * t->ne[3] != 1 ? "x" + std::to_string(t->ne[2]) + "x" + std::to_string(t->ne[3]) : std::string());
  if (rows_exact > 0) {
    std::fprintf(stderr, "%s: tensor '%s' is %s, expected %lldx%lld\n", tag, ggml_get_name(t), has.c_str(),
                 static_cast<long long>(cols), static_cast<long long>(rows_exact));
  } else {
    std::fprintf(stderr, "%s: tensor '%s' is %s, expected rows of %lld and at least %lld rows\n", tag, ggml_get_name(t),
                 has.c_str(), static_cast<long long>(cols), static_cast<long long>(std::max<int64_t>(rows_min, 1)));
  }
  return false;
}

int64_t fc_check_transducer(const core_transducer::pred_weights& pred, const core_transducer::joint_weights& joint,
                            const fc_transducer_dims& dims, const char* tag) {
  const int64_t H = dims.pred_hidden, J = dims.joint_hidden;
  if (!fc_check_matrix(pred.embed, H, dims.embed_min_rows, 0, tag, dims.embed_use)) return 0;
  for (const auto& layer : pred.lstm) {
    if (layer[0] == nullptr) continue;
    if (!fc_check_matrix(layer[0], H, 0, 4 * H, tag, dims.lstm_use) ||
        !fc_check_matrix(layer[1], H, 0, 4 * H, tag, dims.lstm_use) || !fc_check_vector(layer[2], 4 * H, tag) ||
        !fc_check_vector(layer[3], 4 * H, tag)) {
      return 0;
    }
  }
  if (!fc_check_matrix(joint.enc_w, dims.d_model, 0, J, tag) || !fc_check_vector(joint.enc_b, J, tag) ||
      !fc_check_matrix(joint.pred_w, H, 0, J, tag) || !fc_check_vector(joint.pred_b, J, tag) ||
      !fc_check_matrix(joint.out_w, J, dims.min_out, 0, tag) ||
      !fc_check_vector(joint.out_b, joint.out_w->ne[1], tag)) {
    return 0;
  }
  const int64_t n_out = joint.out_w->ne[1];
  if (dims.embed_min_rows == 0 && !fc_check_matrix(pred.embed, H, n_out, 0, tag, dims.embed_use)) return 0;
  return n_out;
}

bool fc_open_backends(bool use_gpu, int32_t n_threads, bool share_cpu, ggml_backend_ptr& main_own,
                      ggml_backend_ptr& cpu_own, ggml_backend_t& main, ggml_backend_t& cpu) {
  if (!share_cpu) cpu_own.reset(ggml_backend_cpu_init());
  if (use_gpu && (share_cpu || cpu_own)) {
    if (ggml_backend_t g = orvikasr_init_gpu_backend()) {
      if (share_cpu && ggml_backend_is_cpu(g)) {
        cpu_own.reset(g);
      } else {
        main_own.reset(g);
      }
    }
  }
  if (share_cpu && !cpu_own) cpu_own.reset(ggml_backend_cpu_init());
  if (!cpu_own) return false;
  cpu = cpu_own.get();
  main = main_own ? main_own.get() : cpu;
  for (ggml_backend_t b : {main, cpu}) {
    if (ggml_backend_is_cpu(b)) ggml_backend_cpu_set_n_threads(b, n_threads);
  }
  return true;
}

bool fc_bind_front_end(const std::map<std::string, ggml_tensor*>& tensors, const char* tag, bool front_required,
                       std::vector<float>& fb, std::vector<float>& window, fc_subsampler& pre,
                       std::vector<std::string>& missing, uint32_t n_mels, uint32_t n_fft) {
  auto get = [&](const char* name, bool required) {
    ggml_tensor* t = core_gguf::try_get(tensors, name);
    if (t == nullptr && required) missing.emplace_back(name);
    return t;
  };
  ggml_tensor* fb_t = get("preprocessor.fb", front_required);
  ggml_tensor* win_t = get("preprocessor.window", front_required);
  for (ggml_tensor* t : {fb_t, win_t}) {
    if (t != nullptr && !core_gguf::check_tensor_type(t, core_gguf::TensorUse::kHostFloats, tag)) return false;
  }
  if (!core_gguf::check_tensor_shape(fb_t, {static_cast<int64_t>(n_fft / 2 + 1), static_cast<int64_t>(n_mels)}, tag)) {
    return false;
  }
  if (fb_t != nullptr) fb = core_host_weights::tensor_floats(fb_t);
  if (win_t != nullptr) window = core_host_weights::tensor_floats(win_t);
  pre.conv0_w = get("encoder.pre.conv.0.weight", true);
  pre.conv0_b = get("encoder.pre.conv.0.bias", true);
  pre.dw1_w = get("encoder.pre.conv.2.weight", true);
  pre.dw1_b = get("encoder.pre.conv.2.bias", true);
  pre.pw1_w = get("encoder.pre.conv.3.weight", true);
  pre.pw1_b = get("encoder.pre.conv.3.bias", true);
  pre.dw2_w = get("encoder.pre.conv.5.weight", true);
  pre.dw2_b = get("encoder.pre.conv.5.bias", true);
  pre.pw2_w = get("encoder.pre.conv.6.weight", true);
  pre.pw2_b = get("encoder.pre.conv.6.bias", true);
  pre.out_w = get("encoder.pre.out.weight", true);
  pre.out_b = get("encoder.pre.out.bias", true);
  return true;
}

void fc_bind_layer(const std::map<std::string, ggml_tensor*>& tensors, const char* pattern, uint32_t layer,
                   const std::vector<fc_role>& roles, fc_layer& out, std::vector<std::string>& missing) {
  char name[128];
  for (const fc_role& r : roles) {
    std::snprintf(name, sizeof(name), pattern, layer, r.suffix);
    ggml_tensor* t = core_gguf::try_get(tensors, name);
    out.*(r.member) = t;
    if (t == nullptr && r.required) missing.emplace_back(name);
  }
}

bool fc_check_layer(const fc_layer& l, uint32_t i, const fc_dims& dims, const char* tag) {
  const int64_t d = dims.d_model;
  const int64_t K = dims.conv_kernel;
  const int64_t ff = l.ff1_l1_w != nullptr ? l.ff1_l1_w->ne[1] : 0;
  if (static_cast<int64_t>(dims.n_heads) * dims.head_dim != d) {
    std::fprintf(stderr, "%s: n_heads x head_dim (%d x %d) differs from d_model %d\n", tag, dims.n_heads, dims.head_dim,
                 dims.d_model);
    return false;
  }
  const TensorUse E = TensorUse::kElementwise;
  for (ggml_tensor* t : {l.norm_ff1_w,    l.norm_ff1_b, l.norm_attn_w, l.norm_attn_b, l.norm_conv_w,
                         l.norm_conv_b,   l.norm_ff2_w, l.norm_ff2_b,  l.norm_out_w,  l.norm_out_b,
                         l.q_b,           l.k_b,        l.v_b,         l.out_b,       l.pos_bias_u,
                         l.pos_bias_v,    l.dw_b,       l.pw2_b,       l.bn_w,        l.bn_b,
                         l.bn_mean,       l.bn_var,     l.ff1_l2_b,    l.ff2_l2_b,    l.conv_norm_weight,
                         l.conv_norm_bias}) {
    if (!fc_need(t, E, d, "one value per channel", i, tag)) return false;
  }
  // The feed-forward matrices first: their width sizes the biases below.
  if (ff < 1 || !fc_matrix(l.ff1_l1_w, d, ff, i, tag) || !fc_matrix(l.ff1_l2_w, ff, d, i, tag) ||
      !fc_matrix(l.ff2_l1_w, d, ff, i, tag) || !fc_matrix(l.ff2_l2_w, ff, d, i, tag)) {
    if (ff < 1) std::fprintf(stderr, "%s: layer %u: feed-forward weight is empty\n", tag, i);
    return false;
  }
  // The position biases: one value per channel, either flat or one row per
  // head; a transposed [n_heads, head_dim] holds as many values in the wrong
  // order.
  for (const ggml_tensor* t : {l.pos_bias_u, l.pos_bias_v}) {
    if (t != nullptr && ggml_n_dims(t) > 1 && !core_gguf::check_tensor_shape(t, {dims.head_dim, dims.n_heads}, tag)) {
      return false;
    }
  }
  if (!fc_need(l.pw1_b, E, 2 * d, "two values per channel", i, tag)) return false;
  if (!fc_need(l.ff1_l1_b, E, ff, "one value per hidden unit", i, tag)) return false;
  if (!fc_need(l.ff2_l1_b, E, ff, "one value per hidden unit", i, tag)) return false;
  for (ggml_tensor* t : {l.q_w, l.k_w, l.v_w, l.out_w, l.pos_w}) {
    if (!fc_matrix(t, d, d, i, tag)) return false;
  }
  if (!fc_pointwise(l.pw1_w, d, 2 * d, i, tag) || !fc_pointwise(l.pw2_w, d, d, i, tag)) return false;
  if (l.dw_w != nullptr) {
    if (l.dw_w->type != GGML_TYPE_F32 && l.dw_w->type != GGML_TYPE_F16) {
      std::fprintf(stderr, "%s: layer %u: tensor '%s' must be F32 or F16\n", tag, i, ggml_get_name(l.dw_w));
      return false;
    }
    if (l.dw_w->ne[0] != K || ggml_nelements(l.dw_w) != K * d || !ggml_is_contiguous(l.dw_w)) {
      std::fprintf(stderr, "%s: layer %u: tensor '%s' is not %lld taps per channel\n", tag, i, ggml_get_name(l.dw_w),
                   static_cast<long long>(K));
      return false;
    }
  }
  return true;
}

bool fc_layer_qkv_fusable(const fc_layer& l, int parts) {
  const ggml_tensor* w[3] = {l.q_w, l.k_w, l.v_w};
  const ggml_tensor* b[3] = {l.q_b, l.k_b, l.v_b};
  if (parts < 2 || parts > 3) return false;
  int n_bias = 0;
  for (int i = 0; i < parts; ++i) {
    const ggml_tensor* t = w[i];
    if (t == nullptr || t->type != w[0]->type || !ggml_is_contiguous(t) || ggml_n_dims(t) != 2 ||
        t->ne[0] != w[0]->ne[0] || t->ne[1] != w[0]->ne[1]) {
      return false;
    }
    n_bias += b[i] != nullptr;
  }
  if (n_bias == 0) return true;
  if (n_bias != parts) return false;
  for (int i = 0; i < parts; ++i) {
    if (b[i]->type != GGML_TYPE_F32) return false;
  }
  return true;
}

void fc_prepare_weights(std::vector<fc_layer>& layers, const fc_dims& dims, ggml_backend_t backend, const char* tag,
                        fc_prepared& out, const fc_prepare_options& opts) {
  const int64_t d = dims.d_model;
  const int64_t K = dims.conv_kernel;
  // W1: batch norm into the depthwise convolution.
  std::vector<std::pair<size_t, std::vector<float>>> kept;
  bool folded_all = opts.fold_batch_norm;
  for (size_t li = 0; opts.fold_batch_norm && li < layers.size(); ++li) {
    fc_layer& l = layers[li];
    if (l.dw_w == nullptr || l.dw_b == nullptr || l.bn_w == nullptr || l.bn_b == nullptr || l.bn_mean == nullptr ||
        l.bn_var == nullptr) {
      std::fprintf(stderr, "%s: BN fold: missing tensor on layer %u\n", tag, static_cast<unsigned>(li));
      folded_all = false;
      break;
    }
    const std::vector<float> g = fc_read_f32(l.bn_w), be = fc_read_f32(l.bn_b), mu = fc_read_f32(l.bn_mean),
                             var = fc_read_f32(l.bn_var);
    std::vector<float> bias = fc_read_f32(l.dw_b);
    std::vector<float> w = fc_read_f32(l.dw_w);
    for (int64_t c = 0; c < d; ++c) {
      const float s = g[c] / std::sqrt(var[c] + 1e-5f);
      for (int64_t k = 0; k < K; ++k) w[c * K + k] *= s;
      bias[c] = (bias[c] - mu[c]) * s + be[c];
    }
    ggml_backend_tensor_set(l.dw_b, bias.data(), 0, bias.size() * sizeof(float));
    if (l.dw_w->type == GGML_TYPE_F32) {
      ggml_backend_tensor_set(l.dw_w, w.data(), 0, w.size() * sizeof(float));
    } else {
      std::vector<ggml_fp16_t> h(w.size());
      ggml_fp32_to_fp16_row(w.data(), h.data(), static_cast<int64_t>(w.size()));
      ggml_backend_tensor_set(l.dw_w, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
      kept.emplace_back(li, std::move(w));
    }
    ++out.n_folded;
  }
  if (folded_all && !kept.empty()) {
    ggml_init_params ip{ggml_tensor_overhead() * (kept.size() + 1), nullptr, true};
    ggml_context_ptr ctx(ggml_init(ip));
    if (ctx) {
      std::vector<ggml_tensor*> ts;
      for (size_t i = 0; i < kept.size(); ++i) ts.push_back(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, K * d));
      ggml_backend_buffer_ptr buf = fc_weights_buffer(ctx.get(), backend);
      if (buf) {
        for (size_t i = 0; i < kept.size(); ++i) {
          ggml_backend_tensor_set(ts[i], kept[i].second.data(), 0, kept[i].second.size() * sizeof(float));
          layers[kept[i].first].dw_weight_f32 = ts[i];
        }
        out.fold_ctx = std::move(ctx);
        out.fold_buf = std::move(buf);
      }
    }
  }
  if (opts.fold_batch_norm && opts.announce_fold) {
    std::fprintf(stderr, "%s: BN folded into conv_dw weights for %u layers\n", tag,
                 static_cast<unsigned>(layers.size()));
  }

  // W2: F16 fc_pointwise convolutions as Q8_0.
  const char* pw = orvikasr_env::value("ORVIKASR_FC_PW_Q8");
  bool pw_on = false;
  if (pw == nullptr || pw[0] == '\0') {
    pw_on = !layers.empty() && layers[0].q_w != nullptr && ggml_is_quantized(layers[0].q_w->type);
  } else {
    pw_on = pw[0] != '0';
  }
  if (pw_on) {
    std::vector<ggml_tensor* fc_layer::*> members = {&fc_layer::pw1_w, &fc_layer::pw2_w};
    std::vector<std::pair<ggml_tensor**, int64_t>> eligible;
    const int64_t blk = ggml_blck_size(GGML_TYPE_Q8_0);
    for (fc_layer& l : layers) {
      for (auto m : members) {
        ggml_tensor* t = l.*m;
        if (t == nullptr || t->type != GGML_TYPE_F16 || !ggml_is_contiguous(t)) continue;
        const int64_t row = t->ne[0] <= 1 ? t->ne[1] : t->ne[0];
        if (row % blk != 0) continue;
        eligible.emplace_back(&(l.*m), row);
      }
    }
    if (!eligible.empty()) {
      ggml_init_params ip{ggml_tensor_overhead() * (eligible.size() + 1), nullptr, true};
      ggml_context_ptr ctx(ggml_init(ip));
      std::vector<ggml_tensor*> ts;
      for (auto& e : eligible) {
        const int64_t n = ggml_nelements(*e.first);
        ts.push_back(ggml_new_tensor_2d(ctx.get(), GGML_TYPE_Q8_0, e.second, n / e.second));
      }
      ggml_backend_buffer_ptr buf = fc_weights_buffer(ctx.get(), backend);
      if (buf) {
        for (size_t i = 0; i < eligible.size(); ++i) {
          const std::vector<float> f = fc_read_f32(*eligible[i].first);
          const int64_t row = eligible[i].second;
          std::vector<uint8_t> q(ggml_nbytes(ts[i]));
          ggml_quantize_chunk(GGML_TYPE_Q8_0, f.data(), q.data(), 0, static_cast<int64_t>(f.size()) / row, row,
                              nullptr);
          ggml_backend_tensor_set(ts[i], q.data(), 0, q.size());
          *eligible[i].first = ts[i];
        }
        out.n_repacked = static_cast<int32_t>(eligible.size());
        out.pw_ctx = std::move(ctx);
        out.pw_buf = std::move(buf);
        std::fprintf(stderr, "%s: repacked %zu F16 conv pw tensors to Q8_0 (ORVIKASR_FC_PW_Q8)\n", tag,
                     eligible.size());
      }
    }
  }

  // W3: one projection for queries, keys and values (or queries and keys).
  const int parts = static_cast<int>(opts.fused);
  if (parts >= 2 && fc_switch_on_unless_zero("ORVIKASR_FC_FUSED_QKV")) {
    size_t count = 0;
    for (const fc_layer& l : layers) {
      if (fc_layer_qkv_fusable(l, parts)) count += 1 + (l.q_b != nullptr);
    }
    if (count > 0) {
      ggml_init_params ip{ggml_tensor_overhead() * (count + 1), nullptr, true};
      ggml_context_ptr ctx(ggml_init(ip));
      std::vector<std::pair<fc_layer*, std::pair<ggml_tensor*, ggml_tensor*>>> made;
      for (fc_layer& l : layers) {
        if (!fc_layer_qkv_fusable(l, parts)) continue;
        ggml_tensor* w = ggml_new_tensor_2d(ctx.get(), l.q_w->type, l.q_w->ne[0], parts * l.q_w->ne[1]);
        ggml_set_name(w, parts == 3 ? "fused_qkv.weight" : "fused_qk.weight");
        ggml_tensor* b =
            l.q_b != nullptr ? ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, parts * ggml_nelements(l.q_b)) : nullptr;
        made.push_back({&l, {w, b}});
      }
      ggml_backend_buffer_ptr buf = fc_weights_buffer(ctx.get(), backend);
      if (buf) {
        for (auto& m : made) {
          fc_layer& l = *m.first;
          ggml_tensor* const weights[3] = {l.q_w, l.k_w, l.v_w};
          ggml_tensor* const biases[3] = {l.q_b, l.k_b, l.v_b};
          const size_t part = ggml_nbytes(l.q_w);
          std::vector<uint8_t> bytes(part);
          for (int i = 0; i < parts; ++i) {
            ggml_backend_tensor_get(weights[i], bytes.data(), 0, part);
            ggml_backend_tensor_set(m.second.first, bytes.data(), i * part, part);
          }
          if (m.second.second != nullptr) {
            size_t at = 0;
            for (int i = 0; i < parts; ++i) {
              std::vector<float> f = fc_read_f32(biases[i]);
              ggml_backend_tensor_set(m.second.second, f.data(), at, f.size() * sizeof(float));
              at += f.size() * sizeof(float);
            }
          }
          l.qkv_weight = m.second.first;
          l.qkv_bias = m.second.second;
        }
        out.n_fused = static_cast<int32_t>(made.size());
        out.qkv_ctx = std::move(ctx);
        out.qkv_buf = std::move(buf);
        std::fprintf(stderr, "%s: fused %s projections for %d layers (ORVIKASR_FC_FUSED_QKV)\n", tag,
                     parts == 3 ? "Q/K/V" : "Q/K", out.n_fused);
      }
    }
  }
}

bool fc_check_subsampler(const fc_subsampler& s, int32_t n_mels, int32_t channels, int32_t d_model, const char* tag,
                         bool causal) {
  const int64_t C = channels;
  auto kernel = [&](const ggml_tensor* t, int64_t in_ch, bool square) {
    if (!core_gguf::check_tensor_type(t, TensorUse::kConvKernel, tag)) return false;
    const bool ok = t->ne[2] == in_ch && t->ne[3] == C && (!square || t->ne[0] == t->ne[1]) &&
                    (square || (t->ne[0] == 1 && t->ne[1] == 1)) && t->ne[0] >= 1 && t->ne[0] <= 15;
    if (!ok)
      std::fprintf(stderr, "%s: tensor '%s' has the wrong shape for %lld channels\n", tag, ggml_get_name(t),
                   static_cast<long long>(C));
    return ok;
  };
  for (const ggml_tensor* b : {s.conv0_b, s.dw1_b, s.pw1_b, s.dw2_b, s.pw2_b}) {
    if (!core_gguf::check_tensor_type(b, TensorUse::kElementwise, tag)) return false;
    if (ggml_nelements(b) != C) {
      std::fprintf(stderr, "%s: tensor '%s' must hold %lld values\n", tag, ggml_get_name(b), static_cast<long long>(C));
      return false;
    }
  }
  if (!kernel(s.conv0_w, 1, true) || !kernel(s.dw1_w, 1, true) || !kernel(s.pw1_w, C, false) ||
      !kernel(s.dw2_w, 1, true) || !kernel(s.pw2_w, C, false)) {
    return false;
  }
  int64_t F = n_mels;
  auto len = causal ? fc_causal_stride2_len : fc_stride2_len;
  F = len(F, s.conv0_w->ne[0]);
  F = len(F, s.dw1_w->ne[0]);
  F = len(F, s.dw2_w->ne[0]);
  if (F < 1 || !fc_matrix(s.out_w, C * F, d_model, 0, tag)) return false;
  if (!core_gguf::check_tensor_type(s.out_b, TensorUse::kElementwise, tag) || ggml_nelements(s.out_b) != d_model) {
    std::fprintf(stderr, "%s: tensor '%s' must hold %d values\n", tag, ggml_get_name(s.out_b), d_model);
    return false;
  }
  return true;
}

void fc_prepare_subsampler(const fc_subsampler& pre, const std::vector<fc_layer>& layers, fc_prepared& out) {
  out.stem_packs.reset();
  if (layers.empty() || layers[0].ff1_l1_w == nullptr || layers[0].ff1_l1_w->type != GGML_TYPE_Q8_0) return;
  auto packs = std::make_unique<core_gemm_q8::Packs>();
  const bool first = pre.pw1_w != nullptr && packs->add_conv(pre.pw1_w);
  const bool second = pre.pw2_w != nullptr && packs->add_conv(pre.pw2_w);
  if (first || second) out.stem_packs = std::move(packs);
}

ggml_tensor* fc_build_subsampler(ggml_context* ctx, const fc_subsampler& s, ggml_tensor* mel, int32_t channels,
                                 ggml_tensor* stage_mask0, ggml_tensor* stage_mask1, bool causal) {
  const int64_t n_mels = mel->ne[0];
  const int64_t T = mel->ne[1];
  ggml_tensor* x = ggml_reshape_4d(ctx, mel, n_mels, T, 1, 1);
  // Causal stages pad two zeros before and one after on both axes themselves.
  auto pad_of = [causal](const ggml_tensor* w) { return causal ? 0 : static_cast<int>((w->ne[0] - 1) / 2); };
  auto lead = [&](ggml_tensor* t) { return causal ? ggml_pad_ext(ctx, t, 2, 1, 2, 1, 0, 0, 0, 0) : t; };
  ggml_tensor* pair = fc_stages_fused_on() ? fc_stage_pair(ctx, s, mel, stage_mask0, causal) : nullptr;
  if (pair != nullptr) {
    x = pair;
  } else {
    x = core_conv2d::conv2d_f32(ctx, s.conv0_w, lead(x), 2, 2, pad_of(s.conv0_w), pad_of(s.conv0_w));
    x = ggml_relu(ctx, fc_conv_bias(ctx, x, s.conv0_b));
    if (stage_mask0 != nullptr) x = ggml_mul(ctx, x, stage_mask0);
    x = ggml_conv_2d_dw_direct(ctx, fc_as_f32(ctx, s.dw1_w), lead(x), 2, 2, pad_of(s.dw1_w), pad_of(s.dw1_w), 1, 1);
    x = fc_conv_bias(ctx, x, s.dw1_b);
  }
  x = fc_pointwise_relu(ctx, s.pw1_w, s.pw1_b, x);
  if (stage_mask1 != nullptr) x = ggml_mul(ctx, x, stage_mask1);
  if (ggml_tensor* dw = fc_stages_fused_on() ? fc_dw_stride2(ctx, x, s.dw2_w, s.dw2_b, causal) : nullptr) {
    x = dw;
  } else {
    x = ggml_conv_2d_dw_direct(ctx, fc_as_f32(ctx, s.dw2_w), lead(x), 2, 2, pad_of(s.dw2_w), pad_of(s.dw2_w), 1, 1);
    x = fc_conv_bias(ctx, x, s.dw2_b);
  }
  x = fc_pointwise_relu(ctx, s.pw2_w, s.pw2_b, x);
  // [F, T_enc, C] -> [F, C, T_enc] -> [C*F, T_enc]
  const int64_t F = x->ne[0];
  const int64_t Te = x->ne[1];
  x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));
  x = ggml_reshape_2d(ctx, x, F * channels, Te);
  return fc_linear(ctx, s.out_w, s.out_b, x);
}

fc_attention_mode fc_choose_attention(const fc_layer_params& p, int32_t T) {
  fc_attention_mode m;
  const int32_t l = p.att_left;
  const int32_t r = p.att_right;
  const bool bounded = l >= 0 && r >= 0 && static_cast<int64_t>(l) + r + 1 < T;
  m.block = std::max({l, r, 1});
  if (p.window_block_override > m.block) m.block = p.window_block_override;
  m.windowed = p.windowed_switch && bounded && T >= 2 * static_cast<int64_t>(m.block);
  m.limited = bounded && !m.windowed;
  m.n_blocks = m.windowed ? (T + m.block - 1) / m.block : 0;
  return m;
}

namespace {

// What a joined layer (fc_layer_params::joined_norms) takes from the step
// before it and hands to the next: `entry`, its first normalised rows where
// the step before made them (null for the first layer); `next`, the layer
// after it (null for the last), whose first norm its output step then
// makes, into `next_entry`.
struct fc_layer_join {
  ggml_tensor* entry = nullptr;
  const fc_layer* next = nullptr;
  ggml_tensor* next_entry = nullptr;
};

// fc_build_conformer_layer, joined to its neighbours through `join` (null:
// on its own).
ggml_tensor* fc_layer_graph(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_enc, int32_t T, const fc_layer& l,
                            const fc_layer_params& p, ggml_tensor* local_mask, ggml_tensor* band_mask,
                            ggml_tensor* time_mask, fc_layer_join* join);

}  // namespace

ggml_tensor* fc_build_conformer_layers(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_enc, int32_t T,
                                       const std::vector<fc_layer>& layers, const fc_layer_params& p,
                                       ggml_tensor* local_mask, ggml_tensor* band_mask, size_t count) {
  const size_t n = std::min(count, layers.size());
  if (!p.joined_norms) {
    for (size_t i = 0; i < n; ++i) {
      x = fc_build_conformer_layer(ctx, x, pos_enc, T, layers[i], p, local_mask, band_mask);
    }
    return x;
  }
  // Each layer's output norm runs in the pass of the next layer's first
  // norm: the rows are read once for both, and the second norm's rows are
  // rounded for the feed-forward's 8-bit product while they are in cache.
  ggml_tensor* entry = nullptr;
  for (size_t i = 0; i < n; ++i) {
    fc_layer_join join;
    join.entry = entry;
    join.next = i + 1 < n ? &layers[i + 1] : nullptr;
    x = fc_layer_graph(ctx, x, pos_enc, T, layers[i], p, local_mask, band_mask, nullptr, &join);
    entry = join.next_entry;
  }
  return x;
}

bool fc_warm_encoder(ggml_backend_sched* sched, const std::function<ggml_cgraph*(size_t count)>& build,
                     fc_call_buffers* keep, const std::vector<fc_layer>* layers, int n_threads) {
  ggml_cgraph* whole = build(SIZE_MAX);
  if (whole == nullptr) return false;
  if (keep != nullptr && layers != nullptr) {
    const ggml_tensor* pos = ggml_graph_get_tensor(whole, "pos_enc");
    if (pos != nullptr && pos->type == GGML_TYPE_F32 && pos->ne[1] % 2 == 1 &&
        keep->positions.make(sched, *layers, static_cast<int32_t>(pos->ne[0]),
                             static_cast<int32_t>((pos->ne[1] + 1) / 2), n_threads)) {
      whole = build(SIZE_MAX);  // now reading them
      if (whole == nullptr) return false;
    }
  }
  if (!core_warm::reserve_and_touch(sched, whole)) return false;
  if (keep != nullptr) {
    // The longest window's output and position inputs, made here instead
    // of in the first call.
    if (const ggml_tensor* out = ggml_graph_get_tensor(whole, "enc_out")) {
      keep->frames.reserve(static_cast<size_t>(ggml_nelements(out)));
    }
    if (const ggml_tensor* pos = ggml_graph_get_tensor(whole, "pos_enc")) {
      keep->position_table(static_cast<int32_t>(pos->ne[0]), static_cast<int32_t>((pos->ne[1] + 1) / 2));
    } else if (const ggml_tensor* steps = ggml_graph_get_tensor(whole, "pos");
               steps != nullptr && steps->type == GGML_TYPE_I32) {
      keep->position_steps(static_cast<int32_t>(steps->ne[0]));
    }
  }
  // Every layer has the shapes of the first, so one layer sizes what all
  // of them use; it fits in the buffer just reserved.
  if (ggml_cgraph* one = build(1)) core_warm::run_once(sched, one);
  return true;
}

ggml_tensor* fc_build_conformer_layer(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_enc, int32_t T,
                                      const fc_layer& l, const fc_layer_params& p, ggml_tensor* local_mask,
                                      ggml_tensor* band_mask, ggml_tensor* time_mask) {
  return fc_layer_graph(ctx, x, pos_enc, T, l, p, local_mask, band_mask, time_mask, nullptr);
}

namespace {

// The layer's first normalised rows: those the step before made (`join`),
// else the norm of x; in joined layers the norm's node rounds them for the
// feed-forward's product.
ggml_tensor* fc_entry_norm(ggml_context* ctx, ggml_tensor* x, const fc_layer& l, const fc_layer_params& p,
                           const fc_layer_join* join) {
  if (join != nullptr && join->entry != nullptr) return join->entry;
  if (join != nullptr) {
    if (ggml_tensor* y = core_text_encoder::norm_rows(ctx, x, l.norm_ff1_w, l.norm_ff1_b, p.eps, l.ff1_l1_w)) return y;
  }
  return op_norm_affine(ctx, x, l.norm_ff1_w, l.norm_ff1_b, p.eps);
}

ggml_tensor* fc_layer_graph(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_enc, int32_t T, const fc_layer& l,
                            const fc_layer_params& p, ggml_tensor* local_mask, ggml_tensor* band_mask,
                            ggml_tensor* time_mask, fc_layer_join* join) {
  const float eps = p.eps;
  const int64_t d = p.d_model;
  // Each residual sum is normalised in the same pass for the module after
  // it (rounded for its 8-bit products too).
  ggml_tensor* h =
      fc_feed_forward_of(ctx, fc_entry_norm(ctx, x, l, p, join), l.ff1_l1_w, l.ff1_l1_b, l.ff1_l2_w, l.ff1_l2_b);
  // The product that reads the normalised rows: the values' in the rotary
  // form (its queries and keys read the rotated rows).
  const ggml_tensor* attn_in = p.rope_base > 0.0f ? l.v_w : l.qkv_weight != nullptr ? l.qkv_weight : l.q_w;
  ggml_tensor* a = fc_add_norm(ctx, x, h, 0.5f, l.norm_attn_w, l.norm_attn_b, eps, attn_in, &x);
  ggml_tensor* att = nullptr;
  ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *pos = nullptr;
  if (p.rope_base > 0.0f) {
    att = fc_attend_rotary(ctx, a, pos_enc, T, l, p);
  } else {
    // Self-attention with relative positions.
    if (l.qkv_weight != nullptr) {
      ggml_tensor* y = fc_linear(ctx, l.qkv_weight, l.qkv_bias, a);  // [3d, T]
      q = ggml_view_2d(ctx, y, d, T, y->nb[1], 0);
      k = ggml_view_2d(ctx, y, d, T, y->nb[1], d * sizeof(float));
      v = ggml_view_2d(ctx, y, d, T, y->nb[1], 2 * d * sizeof(float));
    } else {
      q = fc_linear(ctx, l.q_w, l.q_b, a);
      k = fc_linear(ctx, l.k_w, l.k_b, a);
      v = fc_linear(ctx, l.v_w, l.v_b, a);
    }
    if (p.positions != nullptr) pos = p.positions->view(ctx, l.pos_w, T);
    if (pos == nullptr) pos = core_gemm::mul_mat(ctx, l.pos_w, pos_enc);  // [d, 2T-1]
    const bool tiled = band_mask == nullptr && local_mask == nullptr && p.tiled && p.tile < T;
    if (band_mask == nullptr && !tiled) {
      att = fc_attend_fused(ctx, q, k, v, pos, l, p, local_mask);
    } else if (band_mask != nullptr && p.global_tokens == 0 && p.att_left >= 0 && p.att_right >= 0) {
      // The band the mask describes, without its tensor.
      att = fc_attend_fused(ctx, q, k, v, pos, l, p, nullptr, true);
    }
  }
  if (att == nullptr) {
    ggml_tensor* kh = fc_heads(ctx, k, p, T);
    ggml_tensor* vh = fc_heads(ctx, v, p, T);
    ggml_tensor* P = fc_heads(ctx, pos, p, 2 * static_cast<int64_t>(T) - 1);
    ggml_tensor* qu = fc_heads(ctx, fc_add_bias(ctx, q, l.pos_bias_u), p, T);
    ggml_tensor* qv = fc_heads(ctx, fc_add_bias(ctx, q, l.pos_bias_v), p, T);

    static bool said_window = false;
    static bool said_tile = false;
    if (band_mask != nullptr) {
      const int64_t B = band_mask->ne[1];
      if (fc_mem_debug() && !said_window) {
        said_window = true;
        std::fprintf(stderr, "[fc] windowed attn ENGAGED: T=%d BS=%d left=%d right=%d\n", T, static_cast<int>(B),
                     p.att_left, p.att_right);
      }
      att = fc_attend_windowed(ctx, qu, qv, kh, vh, P, T, B, p, band_mask);
    } else if (local_mask == nullptr && p.tiled && p.tile < T) {
      if (fc_mem_debug() && !said_tile) {
        said_tile = true;
        std::fprintf(stderr, "[fc] tiled attn ENGAGED: T=%d BS=%d\n", T, p.tile);
      }
      att = fc_attend_tiled(ctx, qu, qv, kh, vh, P, T, p.tile, p);
    } else {
      att = fc_attend_full(ctx, qu, qv, kh, vh, P, T, p, local_mask);
    }
  }
  // Convolution module.
  ggml_tensor* pw1 = ggml_reshape_2d(ctx, l.pw1_w, d, 2 * d);
  ggml_tensor* c = fc_add_norm(ctx, x, fc_linear(ctx, l.out_w, l.out_b, att), 1.0f, l.norm_conv_w, l.norm_conv_b,
                               eps, pw1, &x);
  c = fc_linear(ctx, pw1, l.pw1_b, c);
  ggml_tensor* conv = nullptr;
  if (p.fused_conv_module && time_mask == nullptr) {
    // The gate, the depthwise convolution, its norm and the SiLU in one
    // pass that rounds the rows for the second product.
    ggml_tensor* pw2 = ggml_reshape_2d(ctx, l.pw2_w, d, d);
    if (ggml_tensor* rows = fc_conv_module_rows(ctx, c, l, p, pw2)) conv = fc_linear(ctx, pw2, l.pw2_b, rows);
  }
  if (conv == nullptr) {
    c = op_siglu_swapped(ctx, c);  // [d, T]
    if (time_mask != nullptr) c = ggml_mul(ctx, c, time_mask);
    conv = fc_conv_tail(ctx, c, nullptr, T, l, p);
  }

  ggml_tensor* f = fc_add_norm(ctx, x, conv, 1.0f, l.norm_ff2_w, l.norm_ff2_b, eps, l.ff2_l1_w, &x);
  h = fc_feed_forward_of(ctx, f, l.ff2_l1_w, l.ff2_l1_b, l.ff2_l2_w, l.ff2_l2_b);
  if (join != nullptr && join->next != nullptr && time_mask == nullptr) {
    const fc_layer& n = *join->next;
    ggml_tensor* out = nullptr;
    join->next_entry = core_text_encoder::add_scaled_two_norms(ctx, x, h, 0.5f, l.norm_out_w, l.norm_out_b,
                                                               n.norm_ff1_w, n.norm_ff1_b, eps, n.ff1_l1_w, &out);
    if (join->next_entry != nullptr) return out;
  }
  x = fc_add_norm(ctx, x, h, 0.5f, l.norm_out_w, l.norm_out_b, eps, nullptr, nullptr);
  return time_mask != nullptr ? ggml_mul(ctx, x, time_mask) : x;
}

}  // namespace

ggml_tensor* fc_build_cached_layer(ggml_context* ctx, ggml_tensor* x, ggml_tensor* attn_cache, ggml_tensor* conv_cache,
                                   ggml_tensor* pos_enc, int32_t n_new, int32_t n_ctx, const fc_layer& l,
                                   const fc_layer_params& p, fc_cache_outputs* out) {
  const float eps = p.eps;
  const int64_t d = p.d_model;
  const int64_t K = p.conv_kernel;
  x = fc_feed_forward(ctx, x, l.norm_ff1_w, l.norm_ff1_b, l.ff1_l1_w, l.ff1_l1_b, l.ff1_l2_w, l.ff1_l2_b, eps);
  ggml_tensor* keep = ggml_cont(ctx, x);
  ggml_set_name(keep, "cache_ch_out");
  ggml_set_output(keep);
  if (out != nullptr) out->attn = keep;

  // Keys and values over the cached frames and the chunk; queries of the chunk.
  const bool cached = attn_cache != nullptr && n_ctx > 0;
  const int64_t P_len = cached ? static_cast<int64_t>(n_ctx) + n_new : n_new;
  ggml_tensor* joined = cached ? ggml_concat(ctx, attn_cache, x, 1) : x;
  ggml_tensor* a = op_norm_affine(ctx, joined, l.norm_attn_w, l.norm_attn_b, eps);  // [d, P]
  ggml_tensor* aq =
      cached ? ggml_cont(ctx, ggml_view_2d(ctx, a, d, n_new, a->nb[1], static_cast<size_t>(n_ctx) * a->nb[1])) : a;
  ggml_tensor* q = fc_linear(ctx, l.q_w, l.q_b, aq);
  ggml_tensor* k = fc_linear(ctx, l.k_w, l.k_b, a);
  ggml_tensor* v = fc_linear(ctx, l.v_w, l.v_b, a);
  ggml_tensor* pos = core_gemm::mul_mat(ctx, l.pos_w, pos_enc);
  ggml_tensor* att = fc_attend_fused(ctx, q, k, v, pos, l, p, nullptr);
  if (att == nullptr) {
    ggml_tensor* kh = fc_heads(ctx, k, p, P_len);
    ggml_tensor* vh = fc_heads(ctx, v, p, P_len);
    ggml_tensor* Ph = fc_heads(ctx, pos, p, 2 * P_len - 1);
    ggml_tensor* qu = fc_heads(ctx, fc_add_bias(ctx, q, l.pos_bias_u), p, n_new);
    ggml_tensor* qv = fc_heads(ctx, fc_add_bias(ctx, q, l.pos_bias_v), p, n_new);
    att = fc_attend_rel(ctx, qu, qv, kh, vh, Ph, n_new, P_len, p, nullptr);
  }
  x = ggml_add(ctx, x, fc_linear(ctx, l.out_w, l.out_b, att));

  ggml_tensor* c = op_norm_affine(ctx, x, l.norm_conv_w, l.norm_conv_b, eps);
  c = fc_linear(ctx, ggml_reshape_2d(ctx, l.pw1_w, d, 2 * d), l.pw1_b, c);
  c = op_siglu_swapped(ctx, c);  // [d, n_new]
  ggml_tensor* tail = c;
  if (n_new > K - 1) tail = ggml_view_2d(ctx, c, d, K - 1, c->nb[1], static_cast<size_t>(n_new - (K - 1)) * c->nb[1]);
  tail = ggml_cont(ctx, tail);
  ggml_set_name(tail, "conv_cache_out");
  ggml_set_output(tail);
  if (out != nullptr) out->conv = tail;
  x = ggml_add(ctx, x, fc_conv_tail(ctx, c, K > 1 ? conv_cache : nullptr, n_new, l, p));

  x = fc_feed_forward(ctx, x, l.norm_ff2_w, l.norm_ff2_b, l.ff2_l1_w, l.ff2_l1_b, l.ff2_l2_w, l.ff2_l2_b, eps);
  return op_norm_affine(ctx, x, l.norm_out_w, l.norm_out_b, eps);
}

namespace {

// The table written over `t` (its storage kept when it is large enough).
void fill_position_table(std::vector<float>& t, int32_t d_model, int32_t Z) {
  const int64_t rows = 2 * static_cast<int64_t>(Z) - 1;
  t.assign(static_cast<size_t>(std::max<int64_t>(rows, 0) * std::max(d_model, 0)), 0.0f);
  if (d_model < 2) return;
  for (int64_t i = 0; i < rows; ++i) {
    const float pos = static_cast<float>(Z - 1 - i);
    float* row = t.data() + i * d_model;
    for (int32_t k = 0; 2 * k + 1 < d_model; ++k) {
      const float f = std::exp(static_cast<float>(2 * k) * (-9.2103405f) / static_cast<float>(d_model));
      row[2 * k] = std::sin(pos * f);
      row[2 * k + 1] = std::cos(pos * f);
    }
  }
}

}  // namespace

std::vector<float> fc_position_table(int32_t d_model, int32_t Z) {
  std::vector<float> t;
  fill_position_table(t, d_model, Z);
  return t;
}

const std::vector<float>& fc_call_buffers::position_table(int32_t d_model, int32_t Z) {
  if (d_model != table_d_ || Z != table_z_) {
    fill_position_table(table_, d_model, Z);
    table_d_ = d_model;
    table_z_ = Z;
  }
  return table_;
}

const std::vector<int32_t>& fc_call_buffers::position_steps(int32_t T) {
  const size_t n = static_cast<size_t>(std::max(T, 0));
  if (steps_.size() != n) {
    steps_.resize(n);
    for (size_t i = 0; i < n; ++i) steps_[i] = static_cast<int32_t>(i);
  }
  return steps_;
}

bool fc_position_products::make(ggml_backend_sched* sched, const std::vector<fc_layer>& layers, int32_t d_model,
                                int32_t Z, int n_threads) {
  if (z_ > 0) return true;
  if (sched == nullptr || layers.empty() || d_model < 2 || Z < 1 ||
      !fc_switch_on_unless_zero("ORVIKASR_FC_STORED_POSITIONS")) {
    return false;
  }
  for (const fc_layer& l : layers) {
    const ggml_tensor* w = l.pos_w;
    if (w == nullptr || w->ne[0] != d_model || w->ne[1] != d_model || !core_gemm::plain_host_weight(w)) return false;
  }
  const int64_t rows = 2 * static_cast<int64_t>(Z) - 1;
  // The stored products, one tensor a layer in one host buffer.
  ggml_init_params sp{ggml_tensor_overhead() * layers.size(), nullptr, true};
  ggml_context_ptr store(ggml_init(sp));
  if (!store) return false;
  std::vector<std::pair<const ggml_tensor*, ggml_tensor*>> of;
  for (const fc_layer& l : layers) {
    of.emplace_back(l.pos_w, ggml_new_tensor_2d(store.get(), GGML_TYPE_F32, d_model, rows));
  }
  ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors_from_buft(store.get(), ggml_backend_cpu_buffer_type()));
  if (!buffer) return false;
  // The graph of the products, each copied into its stored tensor.
  const size_t nodes = 16 * layers.size() + 16;
  std::vector<uint8_t> meta(ggml_tensor_overhead() * nodes + ggml_graph_overhead_custom(nodes, false));
  ggml_init_params gp{meta.size(), meta.data(), true};
  ggml_context_ptr gctx(ggml_init(gp));
  if (!gctx) return false;
  ggml_context* g = gctx.get();
  ggml_cgraph* graph = ggml_new_graph_custom(g, nodes, false);
  ggml_tensor* table = ggml_new_tensor_2d(g, GGML_TYPE_F32, d_model, rows);
  ggml_set_input(table);
  for (size_t i = 0; i < layers.size(); ++i) {
    ggml_build_forward_expand(graph, ggml_cpy(g, core_gemm::mul_mat(g, layers[i].pos_w, table), of[i].second));
  }
  ggml_backend_sched_reset(sched);
  bool ok = core_sched::alloc_graph(sched, graph);
  if (ok) {
    const std::vector<float> values = fc_position_table(d_model, Z);
    ggml_backend_tensor_set(table, values.data(), 0, values.size() * sizeof(float));
    core_threads::set_sched_threads(sched, n_threads, core_threads::kEncodeFloor);
    ok = ggml_backend_sched_graph_compute(sched, graph) == GGML_STATUS_SUCCESS;
  }
  ggml_backend_sched_reset(sched);
  if (!ok) return false;
  ctx_ = std::move(store);
  buffer_ = std::move(buffer);
  of_ = std::move(of);
  z_ = Z;
  return true;
}

ggml_tensor* fc_position_products::view(ggml_context* g, const ggml_tensor* pos_w, int32_t z) const {
  if (z < 1 || z > z_) return nullptr;
  for (const auto& [w, t] : of_) {
    if (w != pos_w) continue;
    // Positions z-1 .. 1-z: the rows from z_ - z on.
    return ggml_view_2d(g, t, t->ne[0], 2 * static_cast<int64_t>(z) - 1, t->nb[1],
                        static_cast<size_t>(z_ - z) * t->nb[1]);
  }
  return nullptr;
}

bool fc_call_buffers::read_output(ggml_tensor* out) {
  frames.clear();
  if (out == nullptr) return false;
  frames.resize(static_cast<size_t>(ggml_nelements(out)));
  ggml_backend_tensor_get(out, frames.data(), 0, frames.size() * sizeof(float));
  return true;
}

namespace {

void fill_local_mask(std::vector<float>& m, int32_t T, int32_t left, int32_t right, int32_t g) {
  m.assign(static_cast<size_t>(T) * T, -1e9f);
  for (int32_t i = 0; i < T; ++i) {
    float* row = m.data() + static_cast<size_t>(i) * T;
    if (i < g) {
      std::fill(row, row + T, 0.0f);
      continue;
    }
    const int32_t lo = std::max(i - left, 0);
    const int32_t hi = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(i) + right, T - 1));
    for (int32_t j = lo; j <= hi; ++j) row[j] = 0.0f;
    for (int32_t j = 0; j < std::min(g, T); ++j) row[j] = 0.0f;
  }
}

void fill_chunk_mask(std::vector<float>& m, int32_t T, int32_t left, int32_t right) {
  const int64_t c = static_cast<int64_t>(std::max(right, 0)) + 1;
  const int64_t n_left = left < 0 ? 10000 : left / c;
  m.assign(static_cast<size_t>(std::max(T, 0)) * std::max(T, 0), -1e9f);
  for (int64_t i = 0; i < T; ++i) {
    for (int64_t j = 0; j < T; ++j) {
      const int64_t delta = i / c - j / c;
      if (delta >= 0 && delta <= n_left) m[static_cast<size_t>(i * T + j)] = 0.0f;
    }
  }
}

void fill_band_mask(std::vector<float>& m, int32_t T, int32_t B, int32_t left, int32_t right, int32_t g) {
  const int64_t nb = (T + B - 1) / B;
  m.assign(static_cast<size_t>(3 * B) * B * nb, -1e9f);
  for (int64_t b = 0; b < nb; ++b) {
    for (int64_t r = 0; r < B; ++r) {
      const int64_t q = b * B + r;
      float* row = m.data() + (b * B + r) * 3 * B;
      for (int64_t c = 0; c < 3 * B; ++c) {
        const int64_t k = (b - 1) * B + c;
        if (k >= 0 && k < T && ((q - left <= k && k <= q + right) || k < g || q < g)) row[c] = 0.0f;
      }
    }
  }
}

}  // namespace

std::vector<float> fc_local_mask(int32_t T, int32_t left, int32_t right, int32_t g) {
  std::vector<float> m;
  fill_local_mask(m, T, left, right, g);
  return m;
}

std::vector<float> fc_chunk_mask(int32_t T, int32_t left, int32_t right) {
  std::vector<float> m;
  fill_chunk_mask(m, T, left, right);
  return m;
}

std::vector<float> fc_band_mask(int32_t T, int32_t B, int32_t left, int32_t right, int32_t g) {
  std::vector<float> m;
  fill_band_mask(m, T, B, left, right, g);
  return m;
}

bool fc_call_buffers::mask_is(const std::array<int32_t, 6>& key) {
  if (key == mask_key_) return true;
  mask_key_ = key;
  return false;
}

const std::vector<float>& fc_call_buffers::local_mask(int32_t T, int32_t left, int32_t right, int32_t g) {
  if (!mask_is({0, T, left, right, g, 0})) fill_local_mask(mask_, T, left, right, g);
  return mask_;
}

const std::vector<float>& fc_call_buffers::chunk_mask(int32_t T, int32_t left, int32_t right) {
  if (!mask_is({1, T, left, right, 0, 0})) fill_chunk_mask(mask_, T, left, right);
  return mask_;
}

const std::vector<float>& fc_call_buffers::band_mask(int32_t T, int32_t B, int32_t left, int32_t right, int32_t g) {
  if (!mask_is({2, T, B, left, right, g})) fill_band_mask(mask_, T, B, left, right, g);
  return mask_;
}

void fc_fft_radix2(const float* in, int n, float* out) {
  if (n == 1) {
    out[0] = in[0];
    out[1] = 0.0f;
    return;
  }
  int bits = 0;
  while ((1 << bits) < n) ++bits;
  for (int j = 0; j < n; ++j) {
    int r = 0;
    for (int b = 0; b < bits; ++b) r |= ((j >> b) & 1) << (bits - 1 - b);
    out[2 * r] = in[j];
    out[2 * r + 1] = 0.0f;
  }
  for (int L = 2; L <= n; L <<= 1) {
    const double ang = -2.0 * M_PI / L;
    const float wr = static_cast<float>(std::cos(ang));
    const float wi = static_cast<float>(std::sin(ang));
    for (int g = 0; g < n; g += L) {
      float cr = 1.0f, ci = 0.0f;
      for (int k = 0; k < L / 2; ++k) {
        float* a = out + 2 * (g + k);
        float* b = out + 2 * (g + k + L / 2);
        const float tr = cr * b[0] - ci * b[1];
        const float ti = cr * b[1] + ci * b[0];
        b[0] = a[0] - tr;
        b[1] = a[1] - ti;
        a[0] += tr;
        a[1] += ti;
        const float nr = cr * wr - ci * wi;
        ci = cr * wi + ci * wr;
        cr = nr;
      }
    }
  }
}

std::vector<float> fc_compute_mel(const float* pcm, int32_t n_samples, const std::vector<float>& window,
                                  const std::vector<float>& fb, int32_t n_fft, int32_t hop, int32_t n_mels,
                                  bool extra_frame, int32_t& frames) {
  frames = 0;
  if (pcm == nullptr || n_samples <= 0 || window.empty() || fb.empty()) return {};
  core_mel::Params mp;
  mp.n_fft = n_fft;
  mp.hop_length = hop;
  mp.win_length = static_cast<int32_t>(window.size());
  mp.n_mels = n_mels;
  mp.log_base = 0;
  mp.floor_mode = 0;
  mp.magnitude = 0;
  mp.norm_mode = 0;
  mp.mel_major = 0;
  mp.fb_layout = core_mel::FbLayout::MelsFreqs;
  mp.fb_double = 0;
  mp.log_floor = 5.9604644775390625e-08f;  // 2^-24
  mp.center = true;
  mp.reflect_pad = false;
  mp.preemph = 0.97f;
  mp.drop_last_frame = !extra_frame;
  mp.n_threads = 0;
  int n = 0;
  std::vector<float> mel = core_mel::compute(pcm, n_samples, window.data(), static_cast<int>(window.size()), fb.data(),
                                             n_fft / 2 + 1, fc_fft_radix2, mp, n);
  if (n <= 0) return {};
  frames = n;
  return mel;
}

}  // namespace orvikasr
