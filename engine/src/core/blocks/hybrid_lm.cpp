// The hybrid convolution / attention language model step.
#include "core/blocks/hybrid_lm.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "core/diagnostics/audit.h"
#include "core/files/gguf_loader.h"
#include "core/kernels/attention.h"
#include "core/kernels/matvec.h"
#include "core/runtime/compute_alloc.h"
#include "ggml-alloc.h"
#include "ggml.h"

namespace orvikasr::core_hybrid_lm {

namespace {

// With `no_alloc` the context holds only tensor and graph headers, written into `meta`, which must
// outlive it; tensor data gets its memory later from the scheduler.
ggml_context* meta_context(std::vector<uint8_t>& meta) {
  ggml_init_params ip{};
  ip.mem_size = meta.size();
  ip.mem_buffer = meta.data();
  ip.no_alloc = true;
  return ggml_init(ip);
}

// A null tensor fails without a message of its own, so optional pointers can be passed straight
// in.
bool shaped(const ggml_tensor* t, std::initializer_list<int64_t> ne, const char* tag) {
  return t != nullptr && core_gguf::check_tensor_shape(t, ne, tag);
}

}  // namespace

// A count of 0 marks a convolution layer and a positive one an attention layer, and all positive
// counts must agree: {0, 0, 8, 0} gives conv, conv, attention, conv and 8 heads, while {8, 4}
// fails at layer 1. On failure `kinds` may hold the layers before the bad one.
bool layer_kinds(const std::vector<int32_t>& kv_heads, std::vector<LayerKind>& kinds, int32_t& n_kv_heads,
                 const char* tag) {
  kinds.clear();
  n_kv_heads = 0;
  if (kv_heads.empty()) {
    std::fprintf(stderr, "%s: the layer table is empty\n", tag);
    return false;
  }
  for (size_t i = 0; i < kv_heads.size(); ++i) {
    const int32_t n = kv_heads[i];
    if (n < 0 || (n > 0 && n_kv_heads > 0 && n != n_kv_heads)) {
      std::fprintf(stderr, "%s: layer %zu has %d key/value heads where %d were expected\n", tag, i, n, n_kv_heads);
      return false;
    }
    if (n > 0) n_kv_heads = n;
    kinds.push_back(n == 0 ? LayerKind::kConv : LayerKind::kAttention);
  }
  return true;
}

int32_t attention_layers(const Model& m) {
  int32_t n = 0;
  for (const Layer& l : m.layers) n += l.kind == LayerKind::kAttention ? 1 : 0;
  return n;
}

// Checks run from the scalar shape to the model's own tensors to each layer, and `ok`
// short-circuits them, so later conditions may rely on earlier ones. `step` builds its graph from
// these shapes without checking them again.
bool check_model(const Model& m, const char* tag) {
  const Shape& s = m.shape;
  // The head width must be even because rotary positions turn values in pairs, and at least two
  // taps leave one or more past columns to carry between calls.
  if (s.d_model < 1 || s.n_heads < 1 || s.head_dim < 2 || s.head_dim % 2 != 0 || s.conv_len < 2 || s.conv_len > 16) {
    std::fprintf(stderr, "%s: width %d, %d heads of %d, convolution of %d taps are not supported\n", tag, s.d_model,
                 s.n_heads, s.head_dim, s.conv_len);
    return false;
  }
  // A stack made only of convolutions may have 0 key/value heads, so the divisibility rule applies
  // only when some layer attends.
  const bool any_attention = attention_layers(m) > 0;
  if (any_attention && (s.n_kv_heads < 1 || s.n_heads % s.n_kv_heads != 0)) {
    std::fprintf(stderr, "%s: %d heads are not a multiple of %d key/value heads\n", tag, s.n_heads, s.n_kv_heads);
    return false;
  }
  if (m.layers.empty() || m.token_embd == nullptr || m.output_norm == nullptr || m.output == nullptr) {
    std::fprintf(stderr, "%s: the language model is incomplete\n", tag);
    return false;
  }
  const int64_t D = s.d_model, hd = s.head_dim;
  using core_gguf::TensorUse;
  // The row counts of the embedding and the output are taken from the tensors themselves, so only
  // their width is fixed here.
  bool ok = shaped(m.token_embd, {D, m.token_embd->ne[1]}, tag) && shaped(m.output_norm, {D}, tag) &&
            shaped(m.output, {D, m.output->ne[1]}, tag);
  ok = ok && core_gguf::check_tensor_type(m.token_embd, TensorUse::kMatrix, tag) &&
       core_gguf::check_tensor_type(m.output, TensorUse::kMatrix, tag) &&
       core_gguf::check_tensor_type(m.output_norm, TensorUse::kElementwise, tag);
  // This keeps every token id that the logits can yield within the embedding table.
  if (ok && m.output->ne[1] > m.token_embd->ne[1]) {
    std::fprintf(stderr, "%s: more logits than embedding rows\n", tag);
    ok = false;
  }
  for (size_t i = 0; ok && i < m.layers.size(); ++i) {
    const Layer& l = m.layers[i];
    if (l.op_norm == nullptr || l.ffn_norm == nullptr || l.gate == nullptr || l.up == nullptr || l.down == nullptr) {
      std::fprintf(stderr, "%s: layer %zu is incomplete\n", tag, i);
      return false;
    }
    // The feed-forward width is read from the gate and may differ by layer; `up` and `down` must
    // then match it.
    const int64_t ff = l.gate->ne[1];
    ok = shaped(l.op_norm, {D}, tag) && shaped(l.ffn_norm, {D}, tag) && shaped(l.gate, {D, ff}, tag) &&
         shaped(l.up, {D, ff}, tag) && shaped(l.down, {ff, D}, tag);
    if (l.kind == LayerKind::kConv) {
      ok = ok && shaped(l.conv_in, {D, 3 * D}, tag) && shaped(l.conv, {s.conv_len, D}, tag) &&
           shaped(l.conv_out, {D, D}, tag);
      ok = ok && l.conv->type == GGML_TYPE_F32;
      if (l.conv != nullptr && l.conv->type != GGML_TYPE_F32) {
        std::fprintf(stderr, "%s: tensor '%s' must be F32\n", tag, ggml_get_name(l.conv));
      }
      for (const ggml_tensor* t : {l.conv_in, l.conv_out}) {
        ok = ok && core_gguf::check_tensor_type(t, TensorUse::kMatrix, tag);
      }
    } else {
      ok = ok && shaped(l.q, {D, s.n_heads * hd}, tag) && shaped(l.k, {D, s.n_kv_heads * hd}, tag) &&
           shaped(l.v, {D, s.n_kv_heads * hd}, tag) && shaped(l.out, {s.n_heads * hd, D}, tag) &&
           shaped(l.q_norm, {hd}, tag) && shaped(l.k_norm, {hd}, tag);
      for (const ggml_tensor* t : {l.q, l.k, l.v, l.out}) {
        ok = ok && core_gguf::check_tensor_type(t, TensorUse::kMatrix, tag);
      }
      for (const ggml_tensor* t : {l.q_norm, l.k_norm}) {
        ok = ok && core_gguf::check_tensor_type(t, TensorUse::kElementwise, tag);
      }
    }
    for (const ggml_tensor* t : {l.gate, l.up, l.down}) ok = ok && core_gguf::check_tensor_type(t, TensorUse::kMatrix, tag);
    for (const ggml_tensor* t : {l.op_norm, l.ffn_norm}) {
      ok = ok && core_gguf::check_tensor_type(t, TensorUse::kElementwise, tag);
    }
  }
  return ok;
}

// Each convolution layer gets (conv_len - 1) * d_model zeros, in layer order, which act as the
// left padding of the first tokens. With 3 taps and width 1024 that is 2048 floats.
bool init_state(State& st, const Model& m, ggml_backend_t backend, int32_t max_ctx, const char* tag) {
  st.conv.clear();
  for (const Layer& l : m.layers) {
    if (l.kind == LayerKind::kConv) {
      st.conv.emplace_back(static_cast<size_t>(m.shape.conv_len - 1) * m.shape.d_model, 0.0f);
    }
  }
  st.n_past = 0;
  const int32_t n_attn = attention_layers(m);
  // Without attention no cache is needed, but `max_ctx` is still stored because `step` reads its
  // context limit from there.
  if (n_attn == 0) {
    core_kv_cache::free(st.kv);
    st.kv.max_ctx = max_ctx;
    return max_ctx > 0;
  }
  if (!core_kv_cache::init(st.kv, tag, backend, nullptr, m.shape.head_dim, max_ctx, m.shape.n_kv_heads, n_attn)) {
    std::fprintf(stderr, "%s: failed to allocate a cache of %d positions\n", tag, max_ctx);
    return false;
  }
  return true;
}

// The convolution history must be zeroed since every step feeds it in whole. The cached keys and
// values may stay, as later steps count positions from 0 and overwrite them.
void reset(State& st) {
  for (auto& c : st.conv) std::fill(c.begin(), c.end(), 0.0f);
  st.n_past = 0;
  st.kv.n_past = 0;
}

// Builds a fresh graph for `n_tokens` embeddings, runs it and returns the logits of the last token
// only. Calls must follow the token order, since each one continues from the position, cache and
// convolution history left in `st`. The returned buffer comes from malloc and belongs to the
// caller; bad input, overflow or a failed run gives null.
float* step(const Model& m, const core_llm::Runner& r, State& st, const float* embeddings, int32_t n_tokens,
            int32_t* out_n_vocab, std::vector<float>* out_hidden) {
  if (embeddings == nullptr || n_tokens < 1) return nullptr;
  const int32_t n_past = st.n_past;
  // The sum is taken in 64 bits so that a large `n_tokens` cannot wrap past the limit.
  if (static_cast<int64_t>(n_past) + n_tokens > st.kv.max_ctx) {
    std::fprintf(stderr, "%s: context overflow (%d + %d > %d)\n", r.tag, n_past, n_tokens, st.kv.max_ctx);
    return nullptr;
  }
  const Shape& s = m.shape;
  const int64_t D = s.d_model;
  const int64_t keep = s.conv_len - 1;
  const int32_t Lk = n_past + n_tokens;
  std::vector<int32_t> positions(static_cast<size_t>(n_tokens));
  std::iota(positions.begin(), positions.end(), n_past);
  std::vector<ggml_fp16_t> mask;
  // Row i opens the columns up to its own position: with 3 past and 2 new tokens, row 0 opens 0 to
  // 3 and row 1 opens 0 to 4. A single token may see everything before it, so it needs no mask.
  if (n_tokens > 1) {
    mask.assign(static_cast<size_t>(Lk) * n_tokens, ggml_fp32_to_fp16(-INFINITY));
    for (int32_t i = 0; i < n_tokens; ++i) {
      for (int32_t j = 0; j <= n_past + i; ++j) mask[static_cast<size_t>(i) * Lk + j] = ggml_fp32_to_fp16(0.0f);
    }
  }

  const ggml_context_ptr graph_ctx(meta_context(*r.meta));
  ggml_context* g = graph_ctx.get();
  if (g == nullptr) return nullptr;
  ggml_cgraph* gf = ggml_new_graph_custom(g, r.graph_nodes, false);
  ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, D, n_tokens);
  ggml_set_input(in);
  ggml_tensor* pos = ggml_new_tensor_1d(g, GGML_TYPE_I32, n_tokens);
  ggml_set_input(pos);
  ggml_tensor* in_mask = nullptr;
  if (n_tokens > 1) {
    in_mask = ggml_new_tensor_2d(g, GGML_TYPE_F16, Lk, n_tokens);
    ggml_set_input(in_mask);
  }

  core_attention::KvAttnParams ap;
  ap.n_heads = s.n_heads;
  ap.n_kv_heads = s.n_kv_heads;
  ap.head_dim = s.head_dim;
  // Each key/value head serves this many query heads, for example 16 / 8 = 2; the fallback of 1
  // avoids a division by zero in a stack without attention.
  ap.n_kv_groups = s.n_kv_heads > 0 ? s.n_heads / s.n_kv_heads : 1;
  ap.n_ctx_orig = s.max_pos;
  ap.rope_theta = s.rope_theta;
  ap.attn_scale = 1.0f / std::sqrt(static_cast<float>(s.head_dim));
  ap.norm_eps = s.rms_eps;
  ap.gqa_mode = 2;
  ap.rope_mode = GGML_ROPE_TYPE_NEOX;
  ap.n_rot = s.head_dim;

  // Both lists grow by one per convolution layer, so index i matches `st.conv[i]`.
  std::vector<ggml_tensor*> state_in, state_out;
  ggml_tensor* x = in;
  int attn_slot = 0;
  for (const Layer& l : m.layers) {
    ggml_tensor* h = ggml_mul(g, ggml_rms_norm(g, x, s.rms_eps), l.op_norm);
    ggml_tensor* mixed = nullptr;
    if (l.kind == LayerKind::kConv) {
      // The projection yields three bands of width D per token: `b` gates the convolution's input
      // `xv`, and `c` gates its output.
      ggml_tensor* bcx = core_matvec::mul_mat(g, l.conv_in, h);  // [3D, T]
      const size_t row = sizeof(float) * static_cast<size_t>(D);
      ggml_tensor* b = ggml_cont(g, ggml_view_2d(g, bcx, D, n_tokens, bcx->nb[1], 0));
      ggml_tensor* c = ggml_cont(g, ggml_view_2d(g, bcx, D, n_tokens, bcx->nb[1], row));
      ggml_tensor* xv = ggml_cont(g, ggml_view_2d(g, bcx, D, n_tokens, bcx->nb[1], 2 * row));
      // Time becomes the first dimension here, so that the saved columns can be joined in front of
      // the new ones.
      ggml_tensor* bx = ggml_cont(g, ggml_transpose(g, ggml_mul(g, b, xv)));  // [T, D]
      ggml_tensor* prev = ggml_new_tensor_2d(g, GGML_TYPE_F32, keep, D);
      ggml_set_input(prev);
      state_in.push_back(prev);
      ggml_tensor* sx = ggml_concat(g, prev, bx, 0);  // [L - 1 + T, D]
      // The last `keep` columns become the next call's history. With keep = 2 and one new token,
      // `sx` has 3 columns and the view skips the first, so one old column survives.
      ggml_tensor* next = ggml_cont(g, ggml_view_2d(g, sx, keep, D, sx->nb[1], sizeof(float) * n_tokens));
      ggml_set_output(next);
      state_out.push_back(next);
      ggml_build_forward_expand(gf, next);
      // Having `keep` extra columns in front makes the convolution causal and leaves exactly
      // `n_tokens` outputs.
      ggml_tensor* conv = ggml_ssm_conv(g, ggml_reshape_3d(g, sx, keep + n_tokens, D, 1), l.conv);  // [D, T, 1]
      mixed = core_matvec::mul_mat(g, l.conv_out, ggml_mul(g, c, ggml_reshape_2d(g, conv, D, n_tokens)));
    } else {
      // `attn_slot` counts attention layers only, because the cache was sized by that number and
      // not by the whole stack.
      mixed = core_attention::kv_self_attn(g, gf, h, l.q, l.k, l.v, l.out, pos, in_mask, st.kv.k, st.kv.v, attn_slot,
                                           n_past, ap, nullptr, Lk, nullptr, l.q_norm, l.k_norm);
      ++attn_slot;
    }
    x = ggml_add(g, x, mixed);
    h = ggml_mul(g, ggml_rms_norm(g, x, s.rms_eps), l.ffn_norm);
    h = ggml_mul(g, ggml_silu(g, core_matvec::mul_mat(g, l.gate, h)), core_matvec::mul_mat(g, l.up, h));
    x = ggml_add(g, x, core_matvec::mul_mat(g, l.down, h));
  }
  x = ggml_mul(g, ggml_rms_norm(g, x, s.rms_eps), m.output_norm);
  // Dropping all but the last token before the output matrix saves computing logits that nobody
  // reads.
  if (n_tokens > 1) x = ggml_view_2d(g, x, x->ne[0], 1, x->nb[1], static_cast<size_t>(n_tokens - 1) * x->nb[1]);
  ggml_tensor* hidden = nullptr;
  if (out_hidden != nullptr) {
    hidden = ggml_cont(g, x);
    ggml_set_output(hidden);
    ggml_build_forward_expand(gf, hidden);
  }
  ggml_tensor* logits = core_matvec::mul_mat(g, m.output, x);
  ggml_set_output(logits);
  ggml_build_forward_expand(gf, logits);

  // The previous graph's allocation is released first; inputs can be written only after the new
  // graph has memory.
  ggml_backend_sched_reset(r.sched);
  if (!orvikasr::core_sched::alloc_graph(r.sched, gf)) {
    std::fprintf(stderr, "%s: %s\n", r.tag, m.alloc_failed);
    return nullptr;
  }
  ggml_backend_tensor_set(in, embeddings, 0, sizeof(float) * static_cast<size_t>(D) * n_tokens);
  // A stack of convolutions only reads neither positions nor the mask.
  if (pos->buffer != nullptr) ggml_backend_tensor_set(pos, positions.data(), 0, sizeof(int32_t) * positions.size());
  if (in_mask != nullptr && in_mask->buffer != nullptr) {
    ggml_backend_tensor_set(in_mask, mask.data(), 0, sizeof(ggml_fp16_t) * mask.size());
  }
  // The history goes in before the run and comes back only after it succeeds, so a failed run
  // leaves `st.conv` and the position as they were.
  for (size_t i = 0; i < state_in.size(); ++i) {
    ggml_backend_tensor_set(state_in[i], st.conv[i].data(), 0, sizeof(float) * st.conv[i].size());
  }
  core_audit::quant_broadcast_report(gf, r.audit);
  if (ggml_backend_sched_graph_compute(r.sched, gf) != GGML_STATUS_SUCCESS) {
    std::fprintf(stderr, "%s: %s\n", r.tag, m.compute_failed);
    return nullptr;
  }
  for (size_t i = 0; i < state_out.size(); ++i) {
    ggml_backend_tensor_get(state_out[i], st.conv[i].data(), 0, sizeof(float) * st.conv[i].size());
  }
  // Both counters move together, and the next call places its tokens from here.
  st.n_past = Lk;
  st.kv.n_past = Lk;
  const auto nv = static_cast<size_t>(logits->ne[0]);
  auto* out = static_cast<float*>(std::malloc(nv * sizeof(float)));
  if (out == nullptr) return nullptr;
  ggml_backend_tensor_get(logits, out, 0, nv * sizeof(float));
  if (out_n_vocab != nullptr) *out_n_vocab = static_cast<int32_t>(nv);
  // The hidden vector is the last token's state after the final norm, the same D values that the
  // output matrix receives.
  if (hidden != nullptr) {
    out_hidden->resize(static_cast<size_t>(D));
    ggml_backend_tensor_get(hidden, out_hidden->data(), 0, sizeof(float) * static_cast<size_t>(D));
  }
  return out;
}

}  // namespace orvikasr::core_hybrid_lm
