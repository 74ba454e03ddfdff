#include "core/kernels/attention.h"

#include <cstdlib>
#include <cstring>

#include "core/decoding/kv_cache.h"
#include "core/kernels/gemm.h"
#include "core/kernels/matvec.h"
#include "core/kernels/norms.h"
#include "core/runtime/env.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graph-ops/extra_ops.h"

namespace orvikasr {

namespace core_attention {
namespace {

// The layer that adds debug tensors in this build, or -1.
int dump_layer() {
  const char* v = orvikasr_env::value("ORVIKASR_CORE_ATTN_DUMP_FA_LAYER");
  if (v == nullptr) return -1;
  return static_cast<int>(orvikasr_env::leading_int(v));
}

void dump(ggml_cgraph* gf, ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  ggml_set_output(t);
  ggml_build_forward_expand(gf, t);
}

bool buffer_is_vulkan(const ggml_tensor* t) {
  if (t->buffer == nullptr) return false;
  const char* name = ggml_backend_buft_name(ggml_backend_buffer_get_type(t->buffer));
  return name != nullptr && std::strstr(name, "Vulkan") != nullptr;
}

// A [head_dim, n, heads] view of layer `il` of a 4-D cache (or of a 3-D
// layer slice when `layer_slice` is set), starting at row 0.
ggml_tensor* layer_rows(ggml_context* ctx, ggml_tensor* src, int64_t n, int il, bool layer_slice) {
  const size_t offset = layer_slice ? 0 : static_cast<size_t>(il) * src->nb[3];
  return ggml_view_3d(ctx, src, src->ne[0], n, src->ne[2], src->nb[1], src->nb[2], offset);
}

ggml_tensor* read_as(ggml_context* ctx, ggml_tensor* view, ggml_type cache_type, bool read_f32) {
  if (ggml_is_quantized(cache_type) || (read_f32 && cache_type != GGML_TYPE_F32)) {
    return ggml_cast(ctx, view, GGML_TYPE_F32);
  }
  return ggml_cont(ctx, view);
}

ggml_tensor* expand_heads(ggml_context* ctx, ggml_tensor* t, const KvAttnParams& p, int64_t lk) {
  t = ggml_reshape_4d(ctx, t, p.head_dim, lk, 1, p.n_kv_heads);
  t = ggml_repeat_4d(ctx, t, p.head_dim, lk, p.n_kv_groups, p.n_kv_heads);
  // The repeat is materialised, so the result is already contiguous for both
  // expanding modes.
  return ggml_reshape_3d(ctx, t, p.head_dim, lk, p.n_heads);
}

// True where a pass's heads may stay views of the joined product's rows:
// caches in host memory written by the strided row store (not by row
// indices, nor quantized), and no separate biases to add to each part.
bool heads_in_place(const ggml_tensor* kv_k, const ggml_tensor* kv_v, const ggml_tensor* row_idx, const QkvBiases& b) {
  auto host = [](const ggml_tensor* t) { return t->buffer != nullptr && ggml_backend_buffer_is_host(t->buffer); };
  return row_idx == nullptr && !ggml_is_quantized(kv_k->type) && !ggml_is_quantized(kv_v->type) && host(kv_k) &&
         host(kv_v) && b.q == nullptr && b.k == nullptr && b.v == nullptr;
}

ggml_tensor* attend_cached(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* q, ggml_tensor* wo, ggml_tensor* kv_k,
                           ggml_tensor* kv_v, ggml_tensor* k_src, ggml_tensor* v_src, int il, int64_t Lk, bool slices,
                           const KvAttnParams& p, ggml_tensor* causal_mask, int64_t q_rows, int64_t n_tokens,
                           bool debug);

ggml_tensor* self_attn(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, ggml_tensor* wq, ggml_tensor* wk,
                       ggml_tensor* wv, ggml_tensor* wo, ggml_tensor* positions, ggml_tensor* causal_mask,
                       ggml_tensor* kv_k, ggml_tensor* kv_v, int il, int n_past, const KvAttnParams& p,
                       ggml_tensor* wqkv, int32_t lk_override, ggml_tensor* row_idx, ggml_tensor* q_norm_w,
                       ggml_tensor* k_norm_w, const QkvBiases& b) {
  const int64_t n_tokens = x->ne[1];
  const int64_t Lk = lk_override >= 1 ? lk_override : n_past + n_tokens;
  GGML_ASSERT(!causal_mask || causal_mask->ne[0] == Lk);

  const int64_t hd = p.head_dim;
  const int64_t q_rows = static_cast<int64_t>(p.n_heads) * hd;
  const int64_t kv_rows = static_cast<int64_t>(p.n_kv_heads) * hd;

  // 1. Projections.
  ggml_tensor* q = nullptr;
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  bool heads = false;  // q, k and v are [hd, heads, T] already
  if (p.read_only) {
    q = core_matvec::mul_mat(ctx, wq, x);
  } else if (wqkv != nullptr) {
    ggml_tensor* qkv = core_matvec::mul_mat(ctx, wqkv, x);
    if (b.qkv != nullptr) qkv = ggml_add(ctx, qkv, b.qkv);
    const size_t es = ggml_element_size(qkv);
    const size_t at_k = static_cast<size_t>(q_rows) * es, at_v = static_cast<size_t>(q_rows + kv_rows) * es;
    if (n_tokens > 1 && heads_in_place(kv_k, kv_v, row_idx, b)) {
      // The heads as views of the joined rows: the norms, the rotation and
      // the cache's row store read them through the row stride.
      const size_t hs = static_cast<size_t>(hd) * es;
      q = ggml_view_3d(ctx, qkv, hd, p.n_heads, n_tokens, hs, qkv->nb[1], 0);
      k = ggml_view_3d(ctx, qkv, hd, p.n_kv_heads, n_tokens, hs, qkv->nb[1], at_k);
      v = ggml_view_3d(ctx, qkv, hd, p.n_kv_heads, n_tokens, hs, qkv->nb[1], at_v);
      heads = true;
    } else {
      q = ggml_view_2d(ctx, qkv, q_rows, n_tokens, qkv->nb[1], 0);
      k = ggml_view_2d(ctx, qkv, kv_rows, n_tokens, qkv->nb[1], at_k);
      v = ggml_view_2d(ctx, qkv, kv_rows, n_tokens, qkv->nb[1], at_v);
      // A single token's views are contiguous already.
      if (n_tokens > 1) {
        q = ggml_cont(ctx, q);
        k = ggml_cont(ctx, k);
        v = ggml_cont(ctx, v);
      }
    }
  } else {
    q = core_matvec::mul_mat(ctx, wq, x);
    k = core_matvec::mul_mat(ctx, wk, x);
    v = core_matvec::mul_mat(ctx, wv, x);
  }
  if (b.q != nullptr) q = ggml_add(ctx, q, b.q);
  if (b.k != nullptr) k = ggml_add(ctx, k, b.k);
  if (b.v != nullptr) v = ggml_add(ctx, v, b.v);

  // 2. Heads and norms.
  if (!heads) q = ggml_reshape_3d(ctx, q, hd, p.n_heads, n_tokens);
  const bool debug = dump_layer() == il;
  // The heads' norms and rotation as one node each (the two share the
  // rotation's table), where both have a norm.
  core_norms::HeadRope rope;
  const bool head_nodes = p.rope_theta > 0.0f && q_norm_w != nullptr && (p.read_only || k_norm_w != nullptr) && !debug;
  if (head_nodes) {
    rope.positions = positions;
    rope.freq_factors = p.rope_freq_factors;
    rope.mode = p.rope_mode;
    rope.n_rot = p.n_rot >= 1 ? p.n_rot : p.head_dim;
    rope.n_ctx_orig = p.n_ctx_orig;
    rope.base = p.rope_theta;
    rope.beta_fast = p.rope_beta_fast;
    rope.beta_slow = p.rope_beta_slow;
    rope.table = p.rope_table;
    if (!core_norms::rope_table_serves(rope.table, positions, rope.n_rot, rope.base, rope.freq_factors)) {
      rope.table = core_norms::rope_table(ctx, positions, rope.n_rot, rope.base, rope.freq_factors);
    }
  }
  if (p.read_only) {
    if (head_nodes) {
      q = core_norms::head_norm_rope(ctx, q, q_norm_w, p.norm_eps, rope);
    } else {
      if (q_norm_w != nullptr) q = ggml_mul(ctx, ggml_rms_norm(ctx, q, p.norm_eps), q_norm_w);
      if (p.rope_theta > 0.0f) {
        const int n_rot = p.n_rot >= 1 ? p.n_rot : p.head_dim;
        q = ggml_rope_ext(ctx, q, positions, p.rope_freq_factors, n_rot, p.rope_mode, p.n_ctx_orig, p.rope_theta, 1.0f,
                          0.0f, 1.0f, p.rope_beta_fast, p.rope_beta_slow);
      }
    }
    return attend_cached(ctx, gf, q, wo, kv_k, kv_v, kv_k, kv_v, il, Lk, false, p, causal_mask, q_rows, n_tokens,
                         false);
  }
  if (!heads) {
    k = ggml_reshape_3d(ctx, k, hd, p.n_kv_heads, n_tokens);
    v = ggml_reshape_3d(ctx, v, hd, p.n_kv_heads, n_tokens);
  }
  if (p.v_norm) v = ggml_rms_norm(ctx, v, p.norm_eps);
  if (head_nodes) {
    q = core_norms::head_norm_rope(ctx, q, q_norm_w, p.norm_eps, rope);
    k = core_norms::head_norm_rope(ctx, k, k_norm_w, p.norm_eps, rope);
  } else {
    if (q_norm_w != nullptr) q = ggml_mul(ctx, ggml_rms_norm(ctx, q, p.norm_eps), q_norm_w);
    if (k_norm_w != nullptr) k = ggml_mul(ctx, ggml_rms_norm(ctx, k, p.norm_eps), k_norm_w);
  }

  if (debug) {
    dump(gf, ggml_cont(ctx, q), "DBG_Q_prerope");
    dump(gf, ggml_cont(ctx, k), "DBG_K_prerope");
    dump(gf, ggml_cont(ctx, v), "DBG_V_new");
  }

  // 3. RoPE.
  if (p.rope_theta > 0.0f && !head_nodes) {
    const int n_rot = p.n_rot >= 1 ? p.n_rot : p.head_dim;
    q = ggml_rope_ext(ctx, q, positions, p.rope_freq_factors, n_rot, p.rope_mode, p.n_ctx_orig, p.rope_theta, 1.0f,
                      0.0f, 1.0f, p.rope_beta_fast, p.rope_beta_slow);
    k = ggml_rope_ext(ctx, k, positions, p.rope_freq_factors, n_rot, p.rope_mode, p.n_ctx_orig, p.rope_theta, 1.0f,
                      0.0f, 1.0f, p.rope_beta_fast, p.rope_beta_slow);
  }

  // 4. Cache write of the new rows [hd, T, n_kv_heads].
  ggml_tensor* k_new = ggml_permute(ctx, k, 0, 2, 1, 3);
  ggml_tensor* v_new = ggml_permute(ctx, v, 0, 2, 1, 3);
  ggml_tensor* k_src = kv_k;
  ggml_tensor* v_src = kv_v;
  bool slices = false;
  // A quantized V cache cannot take a strided copy either, so it takes the
  // row path too.
  if (ggml_is_quantized(kv_k->type) || ggml_is_quantized(kv_v->type) || row_idx != nullptr) {
    ggml_tensor* idx = row_idx != nullptr ? row_idx : positions;
    ggml_tensor* k_layer = layer_rows(ctx, kv_k, kv_k->ne[1], il, false);
    ggml_tensor* v_layer = layer_rows(ctx, kv_v, kv_v->ne[1], il, false);
    k_src = ggml_set_rows(ctx, k_layer, k_new, idx);
    v_src = ggml_set_rows(ctx, v_layer, v_new, idx);
    ggml_build_forward_expand(gf, k_src);
    ggml_build_forward_expand(gf, v_src);
    slices = true;
  } else {
    const size_t k_off = static_cast<size_t>(il) * kv_k->nb[3] + static_cast<size_t>(n_past) * kv_k->nb[1];
    const size_t v_off = static_cast<size_t>(il) * kv_v->nb[3] + static_cast<size_t>(n_past) * kv_v->nb[1];
    ggml_tensor* k_dst =
        ggml_view_4d(ctx, kv_k, hd, n_tokens, p.n_kv_heads, 1, kv_k->nb[1], kv_k->nb[2], kv_k->nb[3], k_off);
    ggml_tensor* v_dst =
        ggml_view_4d(ctx, kv_v, hd, n_tokens, p.n_kv_heads, 1, kv_v->nb[1], kv_v->nb[2], kv_v->nb[3], v_off);
    ggml_build_forward_expand(gf, op_store_rows(ctx, k_new, k_dst));
    ggml_build_forward_expand(gf, op_store_rows(ctx, v_new, v_dst));
  }

  return attend_cached(ctx, gf, q, wo, kv_k, kv_v, k_src, v_src, il, Lk, slices, p, causal_mask, q_rows, n_tokens,
                       debug);
}

// Steps 5 to 7 and the output projection: q [hd, n_heads, T] after its
// rotary positions against Lk rows of layer il of the caches (k_src, v_src:
// the caches, or with `slices` the layer's slices the writes returned).
ggml_tensor* attend_cached(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* q, ggml_tensor* wo, ggml_tensor* kv_k,
                           ggml_tensor* kv_v, ggml_tensor* k_src, ggml_tensor* v_src, int il, int64_t Lk, bool slices,
                           const KvAttnParams& p, ggml_tensor* causal_mask, int64_t q_rows, int64_t n_tokens,
                           bool debug) {
  static const bool kReadF32Switch = core_kv_cache::read_f32_enabled();
  static const int kEagerSwitch = eager_f32_enabled();
  // 5. Read Lk rows, at the precision asked for.
  const bool read_f32 =
      kReadF32Switch || p.kv_read_f32 ||
      (p.gqa_mode != 2 && p.n_kv_groups >= 2 && kv_k->type == GGML_TYPE_F16 && buffer_is_vulkan(kv_k));
  // The fused kernel reads the cache rows (and the query heads) in place
  // through their strides; a copy is made only for a conversion, for the
  // expansion of step 6 or for the explicit path's products.
  const bool expand = p.gqa_mode != 2 && p.n_kv_groups > 1;
  const bool explicit_path = use_explicit_path(kEagerSwitch, p.eager_default);
  const bool in_place = !explicit_path && !expand;
  ggml_tensor* kf = layer_rows(ctx, k_src, Lk, il, slices);
  ggml_tensor* vf = layer_rows(ctx, v_src, Lk, il, slices);
  if (!in_place || ggml_is_quantized(kv_k->type) || (read_f32 && kv_k->type != GGML_TYPE_F32)) {
    kf = read_as(ctx, kf, kv_k->type, read_f32);
  }
  if (!in_place || ggml_is_quantized(kv_v->type) || (read_f32 && kv_v->type != GGML_TYPE_F32)) {
    vf = read_as(ctx, vf, kv_v->type, read_f32);
  }

  // 6. Grouped-query expansion.
  if (expand) {
    kf = expand_heads(ctx, kf, p, Lk);
    vf = expand_heads(ctx, vf, p, Lk);
  }
  if (debug) {
    dump(gf, ggml_cont(ctx, q), "DBG_Q_post_rope");
    dump(gf, ggml_cast(ctx, kf, GGML_TYPE_F32), "DBG_Kfull");
    dump(gf, ggml_cast(ctx, vf, GGML_TYPE_F32), "DBG_Vfull");
  }

  // 7. Attention: [hd, n_heads, T].
  q = ggml_permute(ctx, q, 0, 2, 1, 3);
  ggml_tensor* out = nullptr;
  if (explicit_path) {
    q = ggml_cont(ctx, q);
    ggml_tensor* kq = ggml_mul_mat(ctx, kf, q);
    ggml_mul_mat_set_prec(kq, GGML_PREC_F32);
    ggml_tensor* probs = ggml_soft_max_ext(ctx, kq, causal_mask, p.attn_scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, vf));
    out = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, probs), 0, 2, 1, 3));
  } else if (n_tokens >= core_gemm::kMinRows && !debug && kv_k->buffer != nullptr &&
             ggml_backend_buffer_is_host(kv_k->buffer) && fused_attention_applies(q, kf, vf, causal_mask)) {
    // Prefill on the CPU: the fused node (sgemm tiles on ggml's threads, F32
    // softmax), which reads the cached rows in place as ggml's kernel does.
    out = fused_attention(ctx, q, kf, vf, causal_mask, p.attn_scale, p.causal);
    // 8-bit projections (the output's stands for the layer's) round the
    // rows coarser than BF16 products do.
    if (wo != nullptr && ggml_is_quantized(wo->type)) bf16_products(out);
  } else {
    out = flash_attn(ctx, q, kf, vf, causal_mask, p.attn_scale, p.prec);
  }
  ggml_tensor* flat = ggml_reshape_2d(ctx, out, q_rows, n_tokens);
  if (debug) {
    dump(gf, out, "DBG_fa_out");
    dump(gf, flat, "DBG_fa_reshaped");
  }
  if (p.before_out != nullptr) flat = p.before_out(ctx, flat);
  return core_matvec::mul_mat(ctx, wo, flat);
}

}  // namespace

int eager_f32_enabled() {
  switch (orvikasr_env::tri_state("ORVIKASR_CORE_ATTN_EAGER_F32")) {
    case orvikasr_env::TriState::kUnset:
      return -1;
    case orvikasr_env::TriState::kZero:
      return 0;
    default:
      return 1;
  }
}

bool use_explicit_path(int eager, bool eager_default) { return (eager == -1 && eager_default) || eager == 1; }

ggml_tensor* kv_self_attn(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, ggml_tensor* wq, ggml_tensor* wk,
                          ggml_tensor* wv, ggml_tensor* wo, ggml_tensor* positions, ggml_tensor* causal_mask,
                          ggml_tensor* kv_k, ggml_tensor* kv_v, int il, int n_past, const KvAttnParams& params,
                          ggml_tensor* wqkv, int32_t lk_override, ggml_tensor* row_idx, ggml_tensor* q_norm_w,
                          ggml_tensor* k_norm_w) {
  return self_attn(ctx, gf, x, wq, wk, wv, wo, positions, causal_mask, kv_k, kv_v, il, n_past, params, wqkv,
                   lk_override, row_idx, q_norm_w, k_norm_w, QkvBiases{});
}

ggml_tensor* kv_self_attn(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, ggml_tensor* wq, ggml_tensor* wk,
                          ggml_tensor* wv, ggml_tensor* wo, ggml_tensor* positions, ggml_tensor* causal_mask,
                          ggml_tensor* kv_k, ggml_tensor* kv_v, int il, int n_past, const KvAttnParams& params,
                          ggml_tensor* wqkv, int32_t lk_override, ggml_tensor* row_idx, const QkvBiases& biases) {
  return self_attn(ctx, gf, x, wq, wk, wv, wo, positions, causal_mask, kv_k, kv_v, il, n_past, params, wqkv,
                   lk_override, row_idx, nullptr, nullptr, biases);
}

ggml_tensor* flash_attn(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                        float scale, ggml_prec prec) {
  const int64_t heads = q->ne[2];
  const int64_t kv = k->ne[2];
  const bool one_query = q->ne[1] == 1 && q->ne[3] == 1 && k->ne[3] == 1 && v->ne[3] == 1 && v->ne[2] == kv &&
                         heads % kv == 0 && (mask == nullptr || (mask->ne[2] == 1 && mask->ne[3] == 1));
  if (!one_query) {
    ggml_tensor* out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(out, prec);
    return out;
  }
  if (kv == 1) {
    // One key/value head: the query twice, the second result dropped (a
    // plane of the same keys would need a copy of the cache).
    ggml_tensor* q2 = ggml_concat(ctx, q, q, 1);
    ggml_tensor* m2 = mask != nullptr && mask->ne[1] < 2 ? ggml_concat(ctx, mask, mask, 1) : mask;
    ggml_tensor* out = ggml_flash_attn_ext(ctx, q2, k, v, m2, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(out, prec);
    return ggml_view_4d(ctx, out, out->ne[0], heads, 1, 1, out->nb[1], out->nb[2], out->nb[3], 0);
  }
  // Planes along the fourth dimension, one per key/value head: q
  // [d, 1, heads / kv, kv], k and v [d, Lk, 1, kv] (views of the same
  // values), so query head h + p * (heads / kv) of plane p meets key/value
  // head p, as ggml's broadcast pairs them.
  const int64_t per_plane = heads / kv;
  ggml_tensor* q4 = ggml_view_4d(ctx, q, q->ne[0], 1, per_plane, kv, q->nb[1], q->nb[2],
                                 q->nb[2] * static_cast<size_t>(per_plane), 0);
  auto kv_planes = [&](ggml_tensor* t) {
    return ggml_view_4d(ctx, t, t->ne[0], t->ne[1], 1, kv, t->nb[1], t->nb[2], t->nb[2], 0);
  };
  ggml_tensor* out = ggml_flash_attn_ext(ctx, q4, kv_planes(k), kv_planes(v), mask, scale, 0.0f, 0.0f);
  ggml_flash_attn_ext_set_prec(out, prec);
  // [dv, heads / kv, 1, kv] is [dv, heads, 1] in memory.
  return ggml_reshape_4d(ctx, out, out->ne[0], heads, 1, 1);
}

ggml_tensor* flash_attn_with_params(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                    const int32_t (&params)[4]) {
  float scale = 0, bias = 0, cap = 0;
  std::memcpy(&scale, &params[0], sizeof scale);
  std::memcpy(&bias, &params[1], sizeof bias);
  std::memcpy(&cap, &params[2], sizeof cap);
  ggml_tensor* out = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, bias, cap);
  std::memcpy(out->op_params, params, sizeof params);
  return out;
}

ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, int64_t ne0,
                    int64_t ne1, bool use_flash, float scale) {
  ggml_tensor* out = nullptr;
  if (use_flash) {
    if (mask != nullptr && mask->type != GGML_TYPE_F16) mask = ggml_cast(ctx, mask, GGML_TYPE_F16);
    out = flash_attn(ctx, q, k, v, mask, scale, GGML_PREC_F32);
  } else {
    ggml_tensor* kq = ggml_mul_mat(ctx, ggml_cont(ctx, k), ggml_cont(ctx, q));
    ggml_mul_mat_set_prec(kq, GGML_PREC_F32);
    kq = ggml_scale(ctx, kq, scale);
    if (mask != nullptr) {
      if (mask->type != GGML_TYPE_F32) mask = ggml_cast(ctx, mask, GGML_TYPE_F32);
      kq = ggml_add(ctx, kq, mask);
    }
    kq = ggml_soft_max(ctx, kq);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
    ggml_tensor* kqv = ggml_mul_mat(ctx, vt, kq);
    ggml_mul_mat_set_prec(kqv, GGML_PREC_F32);
    out = ggml_cont(ctx, ggml_permute(ctx, kqv, 0, 2, 1, 3));
  }
  return ggml_reshape_2d(ctx, out, ne0, ne1);
}

ggml_tensor* encoder_self_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                    ggml_tensor* mask, int64_t head_dim, int64_t n_heads, float scale, bool use_flash) {
  const int64_t n = q->ne[1];
  const int64_t width = head_dim * n_heads;
  // [head_dim, N, n_heads] views of the head-interleaved rows.
  auto heads = [&](ggml_tensor* t) {
    return ggml_permute(ctx, ggml_reshape_3d(ctx, t, head_dim, n_heads, n), 0, 2, 1, 3);
  };
  if (use_flash) return attend(ctx, heads(q), heads(k), heads(v), mask, width, n, true, scale);
  ggml_tensor* qh = ggml_cont(ctx, heads(q));
  ggml_tensor* kh = ggml_cont(ctx, heads(k));
  ggml_tensor* s = ggml_mul_mat(ctx, kh, qh);  // [N(k), N(q), n_heads]
  if (mask != nullptr) s = ggml_add(ctx, s, mask);
  ggml_tensor* p = ggml_soft_max_ext(ctx, s, nullptr, scale, 0.0f);
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, v, head_dim, n_heads, n), 1, 2, 0, 3));
  ggml_tensor* o = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, p), 0, 2, 1, 3));
  return ggml_reshape_2d(ctx, o, width, n);
}

}  // namespace core_attention

bool kv_cache_write(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* k_new, ggml_tensor* v_new, ggml_tensor* k_cache,
                    ggml_tensor* v_cache, int32_t il, int32_t n_past, int32_t n_tokens, ggml_tensor* indices) {
  if (ggml_is_quantized(k_cache->type) || ggml_is_quantized(v_cache->type)) {
    GGML_ASSERT(indices && "kv_cache_write: quant cache requires indices tensor");
    ggml_tensor* k_slice = ggml_view_3d(ctx, k_cache, k_cache->ne[0], k_cache->ne[1], k_cache->ne[2], k_cache->nb[1],
                                        k_cache->nb[2], static_cast<size_t>(il) * k_cache->nb[3]);
    ggml_tensor* v_slice = ggml_view_3d(ctx, v_cache, v_cache->ne[0], v_cache->ne[1], v_cache->ne[2], v_cache->nb[1],
                                        v_cache->nb[2], static_cast<size_t>(il) * v_cache->nb[3]);
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, k_slice, k_new, indices));
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, v_slice, v_new, indices));
    return true;
  }
  const size_t k_off = static_cast<size_t>(n_past) * k_cache->nb[1] + static_cast<size_t>(il) * k_cache->nb[3];
  const size_t v_off = static_cast<size_t>(n_past) * v_cache->nb[1] + static_cast<size_t>(il) * v_cache->nb[3];
  ggml_tensor* k_dst = ggml_view_4d(ctx, k_cache, k_cache->ne[0], n_tokens, k_cache->ne[2], 1, k_cache->nb[1],
                                    k_cache->nb[2], k_cache->nb[3], k_off);
  ggml_tensor* v_dst = ggml_view_4d(ctx, v_cache, v_cache->ne[0], n_tokens, v_cache->ne[2], 1, v_cache->nb[1],
                                    v_cache->nb[2], v_cache->nb[3], v_off);
  ggml_build_forward_expand(gf, op_store_rows(ctx, k_new, k_dst));
  ggml_build_forward_expand(gf, op_store_rows(ctx, v_new, v_dst));
  return false;
}

}  // namespace orvikasr
