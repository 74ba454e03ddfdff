/*
 * Runs a transformer decoder with self-attention over a growing cache and cross-attention over
 * encoder frames. build_cross_cache projects the frames once into per-layer keys and values, and
 * each step then reads them while writing its own keys and values into the self cache at n_past. A
 * step builds a new graph, computes it and returns the logits of its last token; moving n_past on
 * is left to the caller, as beam_search does. The graphs share the runner's scheduler and metadata
 * buffer, so one graph is live at a time. check_model establishes the shapes that the graph code
 * relies on.
 */
#include "core/blocks/cross_decoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "core/decoding/beam_decode.h"
#include "core/decoding/kv_cache.h"
#include "core/decoding/kv_snapshot_pool.h"
#include "core/files/gguf_loader.h"
#include "core/kernels/attention.h"
#include "core/kernels/busy_pass.h"
#include "core/kernels/matvec.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/compute_threads.h"
#include "ggml-alloc.h"
#include "ggml.h"

namespace orvikasr {

namespace core_xdec {

namespace {

using core_gguf::TensorUse;

// Node capacity of a step's graph. step_fits sizes the metadata buffer by it and build_step
// creates the graph with it, so both must use the same figure.
constexpr int kXdecStepNodes = 8192;

// Counts tensor headers and the graph itself but no tensor data, because the contexts built on
// this buffer are opened with no_alloc set.
size_t meta_size(int nodes) { return ggml_tensor_overhead() * nodes + ggml_graph_overhead_custom(nodes, false); }

// A single-token step's products read each weight matrix once; the matvec
// node reads it faster than ggml's row-by-row product and sums every row in
// the same order, so the logits do not change.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  ggml_tensor* y = core_matvec::applies(w, x) ? core_matvec::mul_mat(ctx, w, x) : ggml_mul_mat(ctx, w, x);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  ggml_tensor* y = ggml_norm(ctx, x, eps);
  if (w != nullptr) y = ggml_mul(ctx, y, w);
  if (b != nullptr) y = ggml_add(ctx, y, b);
  return y;
}

// kSiluGated does not arrive here, since build_step forms the gate itself. Any value without its
// own case gets ReLU.
ggml_tensor* activate(ggml_context* ctx, ggml_tensor* x, Activation a) {
  switch (a) {
    case Activation::kGelu:
      return ggml_gelu(ctx, x);
    case Activation::kSilu:
      return ggml_silu(ctx, x);
    case Activation::kRelu:
    default:
      return ggml_relu(ctx, x);
  }
}

// A count of zero means that every query head has its own key/value head.
int32_t kv_heads(const Model& m) { return m.n_kv_heads > 0 ? m.n_kv_heads : m.n_heads; }

// [nh head_dim, N] -> [head_dim, N, nh]
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* x, const Model& m, int64_t n, int64_t nh) {
  // The result is a permuted view, not contiguous memory, so callers wrap it in ggml_cont before
  // they use it in a product or write it to a cache.
  return ggml_permute(ctx, ggml_reshape_3d(ctx, x, m.head_dim, nh, n), 0, 2, 1, 3);
}

// Width of one encoder frame as the caller supplies it. A cross projection sets it by its input
// side; otherwise it is enc_dim, or d_model when enc_dim is not set.
int64_t cross_in_width(const Model& m) {
  if (m.cross_proj != nullptr) return m.cross_proj->ne[0];
  return m.enc_dim > 0 ? m.enc_dim : m.d_model;
}

// `rows` of 0 accepts any row count, for tables whose length the model itself decides, such as the
// vocabulary. The null test comes first because the later checks and messages read the tensor.
bool matrix(const ggml_tensor* t, int64_t cols, int64_t rows, const char* tag) {
  if (t == nullptr) {
    std::fprintf(stderr, "%s: a decoder matrix is missing\n", tag);
    return false;
  }
  if (!core_gguf::check_tensor_type(t, TensorUse::kMatrix, tag)) return false;
  if (t->ne[0] != cols || (rows > 0 && t->ne[1] != rows) || t->ne[2] != 1 || t->ne[3] != 1) {
    std::fprintf(stderr, "%s: tensor '%s' is %lldx%lld, expected %lldx%lld\n", tag, ggml_get_name(t),
                 static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), static_cast<long long>(cols),
                 static_cast<long long>(rows));
    return false;
  }
  return true;
}

// An absent optional vector passes, while a present one must still be F32 and have the right
// length. Elements are counted rather than dimensions, so [n] and [1, n] are both accepted.
bool vec(const ggml_tensor* t, int64_t n, bool required, const char* tag) {
  if (t == nullptr) {
    if (required) std::fprintf(stderr, "%s: a decoder vector is missing\n", tag);
    return !required;
  }
  if (t->type != GGML_TYPE_F32) {
    std::fprintf(stderr, "%s: tensor '%s' must be F32\n", tag, ggml_get_name(t));
    return false;
  }
  if (ggml_nelements(t) != n) {
    std::fprintf(stderr, "%s: tensor '%s' holds %lld values, expected %lld\n", tag, ggml_get_name(t),
                 static_cast<long long>(ggml_nelements(t)), static_cast<long long>(n));
    return false;
  }
  return true;
}

// The buffer grows but does not shrink. Growing may move it, which would leave an open graph
// context pointing at freed memory, so this must run before a context is made over it.
bool ensure_meta(const Runner& r, int nodes) {
  if (r.meta == nullptr) return false;
  if (r.meta->size() < meta_size(nodes)) r.meta->assign(meta_size(nodes), 0);
  return true;
}

}  // namespace

int32_t n_vocab(const Model& m) { return m.head_w != nullptr ? static_cast<int32_t>(m.head_w->ne[1]) : 0; }

// ggml turns pairs at the frequencies of its own count: an odd count is
// turned as the next even one, with per-pair factors that bring each pair's
// frequency back to base^(-2i / n_rot).
ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, ggml_tensor* factors, int32_t n_rot,
                  float base) {
  // For n_rot = 5 ggml is asked for 6 dimensions and given the factors; for an even count the
  // factors are dropped. Below 1 the tensor comes back unturned.
  if (n_rot < 1) return x;
  const int n_dims = n_rot + (n_rot % 2);
  return ggml_rope_ext(ctx, x, pos, n_rot % 2 != 0 ? factors : nullptr, n_dims, GGML_ROPE_TYPE_NORMAL, 0, base, 1.0f,
                       0.0f, 1.0f, 0.0f, 0.0f);
}

ggml_tensor* rope_factors(ggml_context* ctx, int32_t head_dim, int32_t n_rot) {
  if (n_rot < 1 || n_rot % 2 == 0) return nullptr;
  // The length must equal that of rope_factor_values, since step uploads that whole vector here.
  // ggml needs at least one factor per turned pair.
  ggml_tensor* f = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, std::max(head_dim / 2, (n_rot + 1) / 2));
  ggml_set_name(f, "rope_factors");
  ggml_set_input(f);
  return f;
}

// ggml divides each pair's angle by its factor. With n_rot = 5, base 10000 and pair 1, ggml's own
// frequency is 10000^(-2/6) = 0.0464 and the factor 10000^(2/5 - 2/6) = 1.85, which gives 0.0251 =
// 10000^(-2/5). Even counts keep factors of 1.
std::vector<float> rope_factor_values(int32_t head_dim, int32_t n_rot, float base) {
  const int32_t n = std::max(head_dim / 2, (n_rot + 1) / 2);
  std::vector<float> v(static_cast<size_t>(std::max(n, 0)), 1.0f);
  if (n_rot < 1 || n_rot % 2 == 0) return v;
  const double dims = n_rot + 1;
  for (int32_t i = 0; i < n; ++i) {
    // theta_i = p * base^(-2i / dims) / f_i = p * base^(-2i / n_rot)
    v[static_cast<size_t>(i)] =
        static_cast<float>(std::pow(static_cast<double>(base), 2.0 * i / n_rot - 2.0 * i / dims));
  }
  return v;
}

// Run this before the other functions: they index and reshape by these sizes without checking them
// again. It stops at the first mismatch and prints it. max_pos is the number of positions that a
// learned table, if there is one, must cover.
bool check_model(const Model& m, const char* tag, int32_t max_pos) {
  const int64_t d = m.d_model;
  const int64_t e = m.enc_dim > 0 ? m.enc_dim : d;
  if (d < 1 || m.n_heads < 1 || m.head_dim < 1 || static_cast<int64_t>(m.n_heads) * m.head_dim != d) {
    std::fprintf(stderr, "%s: decoder width %lld is not %d heads of %d\n", tag, static_cast<long long>(d), m.n_heads,
                 m.head_dim);
    return false;
  }
  const int64_t kvd = static_cast<int64_t>(kv_heads(m)) * m.head_dim;
  // Each key/value head serves a whole group of query heads, so the division must be exact: 8
  // heads over 2 give groups of 4, while 8 over 3 is refused. n_heads is known to be positive
  // here, so kv_heads is not zero.
  if (m.n_kv_heads < 0 || m.n_heads % kv_heads(m) != 0) {
    std::fprintf(stderr, "%s: %d key/value heads do not divide %d heads\n", tag, kv_heads(m), m.n_heads);
    return false;
  }
  // An odd count is tested after rounding up, as rope will use it: 63 fits heads of 64, 65 does
  // not. Writing the base test as a negated comparison also rejects NaN.
  if (m.rope_dims < 0 || m.rope_dims + (m.rope_dims % 2) > m.head_dim || !(m.rope_base > 0.0f) ||
      !std::isfinite(m.rope_base)) {
    std::fprintf(stderr, "%s: %d rotary dimensions (base %g) do not fit heads of %d\n", tag, m.rope_dims,
                 static_cast<double>(m.rope_base), m.head_dim);
    return false;
  }
  if (m.cross_type != GGML_TYPE_F16 && m.cross_type != GGML_TYPE_F32) {
    std::fprintf(stderr, "%s: the cross cache is F16 or F32\n", tag);
    return false;
  }
  // The projection's input width is free, so it is compared with itself; its output must match the
  // width that the cross key and value matrices take.
  if (m.cross_proj != nullptr && !matrix(m.cross_proj, m.cross_proj->ne[0], e, tag)) return false;
  // Positions are added to the frames before the projection, so their width is that of the raw
  // input, not of the projected one.
  if (m.cross_pos != nullptr && !matrix(m.cross_pos, cross_in_width(m), 0, tag)) return false;
  if (!matrix(m.embed, d, 0, tag) || !matrix(m.head_w, d, 0, tag) || !vec(m.head_b, n_vocab(m), false, tag) ||
      !vec(m.embed_ln_w, d, false, tag) || !vec(m.embed_ln_b, d, false, tag) || !vec(m.final_norm_w, d, true, tag) ||
      !vec(m.final_norm_b, d, false, tag)) {
    return false;
  }
  if (m.embed->ne[1] < 1 || n_vocab(m) < 1) {
    std::fprintf(stderr, "%s: the decoder has no vocabulary rows\n", tag);
    return false;
  }
  if (m.positions != nullptr) {
    if (!matrix(m.positions, d, 0, tag)) return false;
    if (m.positions->ne[1] < max_pos) {
      std::fprintf(stderr, "%s: tensor '%s' holds %lld positions, the decoder needs %d\n", tag,
                   ggml_get_name(m.positions), static_cast<long long>(m.positions->ne[1]), max_pos);
      return false;
    }
  }
  for (size_t i = 0; i < m.n_layers; ++i) {
    const Layer& l = m.layers[i];
    if (!vec(l.norm_sa_w, d, true, tag) || !vec(l.norm_sa_b, d, false, tag) || !vec(l.norm_ca_w, d, true, tag) ||
        !vec(l.norm_ca_b, d, false, tag) || !vec(l.norm_ff_w, d, true, tag) || !vec(l.norm_ff_b, d, false, tag)) {
      return false;
    }
    for (ggml_tensor* w : {l.sa_q_w, l.sa_out_w, l.ca_q_w, l.ca_out_w}) {
      if (!matrix(w, d, d, tag)) return false;
    }
    for (ggml_tensor* w : {l.sa_k_w, l.sa_v_w}) {
      if (!matrix(w, d, kvd, tag)) return false;
    }
    // Cross keys and values are made from encoder frames, so these matrices take the encoder
    // width, unlike the self-attention ones above, which take d.
    for (ggml_tensor* w : {l.ca_k_w, l.ca_v_w}) {
      if (!matrix(w, e, kvd, tag)) return false;
    }
    for (ggml_tensor* b : {l.sa_q_b, l.sa_out_b, l.ca_q_b, l.ca_out_b, l.ff_out_b}) {
      if (!vec(b, d, false, tag)) return false;
    }
    for (ggml_tensor* b : {l.sa_k_b, l.sa_v_b, l.ca_k_b, l.ca_v_b}) {
      if (!vec(b, kvd, false, tag)) return false;
    }
    // The order matters: ff_in_w is known to be non-null before its row count is read for the
    // bias.
    if (!matrix(l.ff_in_w, d, 0, tag) || !vec(l.ff_in_b, l.ff_in_w->ne[1], false, tag)) return false;
    const bool gated = m.act == Activation::kSiluGated;
    if (gated && l.ff_in_w->ne[1] % 2 != 0) {
      std::fprintf(stderr, "%s: tensor '%s' has an odd row count for a gated feed-forward\n", tag,
                   ggml_get_name(l.ff_in_w));
      return false;
    }
    // A gated block multiplies one half of the first matrix's output by the other, so 4096 rows
    // there leave 2048 inputs here.
    if (!matrix(l.ff_out_w, gated ? l.ff_in_w->ne[1] / 2 : l.ff_in_w->ne[1], d, tag)) return false;
  }
  return true;
}

bool build_cross_cache(const Model& m, const Runner& r, ggml_backend_t backend, const float* frames, int32_t n_frames,
                       CrossCache& cache) {
  // No thread of a past step still reads the cache about to go.
  core_busy::settle(r.busy);
  // Readiness is dropped before anything can fail, so each early return leaves a cache that
  // step_fits refuses. The tensor pointers are cleared before the buffer and context that they
  // point into.
  cache.ready = false;
  cache.k.clear();
  cache.v.clear();
  cache.buf.reset();
  cache.ctx.reset();
  cache.n_frames = 0;
  const int64_t e = cross_in_width(m);
  // The graph gets 64 nodes per layer and 64 more for the input part; the same figure sizes the
  // graph below.
  if (frames == nullptr || n_frames < 1 || r.sched == nullptr || !ensure_meta(r, 64 * (int)(m.n_layers + 1))) {
    std::fprintf(stderr, "%s: cross-kv alloc failed\n", r.tag);
    return false;
  }
  if (m.cross_pos != nullptr && n_frames > m.cross_pos->ne[1]) {
    std::fprintf(stderr, "%s: %d encoder frames exceed the %lld rows of '%s'\n", r.tag, n_frames,
                 static_cast<long long>(m.cross_pos->ne[1]), ggml_get_name(m.cross_pos));
    return false;
  }
  // Room for one key and one value tensor per layer, with a few headers to spare. The context
  // holds headers alone; the data lives in the backend buffer allocated below.
  ggml_init_params cp{ggml_tensor_overhead() * (2 * m.n_layers + 8), nullptr, true};
  cache.ctx.reset(ggml_init(cp));
  if (!cache.ctx) {
    std::fprintf(stderr, "%s: cross-kv alloc failed\n", r.tag);
    return false;
  }
  for (size_t l = 0; l < m.n_layers; ++l) {
    cache.k.push_back(ggml_new_tensor_3d(cache.ctx.get(), m.cross_type, m.head_dim, n_frames, kv_heads(m)));
    cache.v.push_back(ggml_new_tensor_3d(cache.ctx.get(), m.cross_type, n_frames, m.head_dim, kv_heads(m)));
  }
  // A model without layers has nothing to allocate or compute, yet its cache still ends up ready.
  if (m.n_layers > 0) {
    cache.buf.reset(ggml_backend_alloc_ctx_tensors(cache.ctx.get(), backend));
    if (!cache.buf) {
      std::fprintf(stderr, "%s: cross-kv alloc failed\n", r.tag);
      return false;
    }
  }
  // One graph for all layers: the projections are written into the cache
  // tensors (F16) by the graph itself.
  const int nodes = 64 * static_cast<int>(m.n_layers + 1);
  ggml_init_params ip{r.meta->size(), r.meta->data(), true};
  ggml_context_ptr gctx(ggml_init(ip));
  if (!gctx) {
    std::fprintf(stderr, "%s: cross-kv alloc failed\n", r.tag);
    return false;
  }
  ggml_context* g = gctx.get();
  ggml_cgraph* gf = ggml_new_graph_custom(g, nodes, false);
  ggml_tensor* enc = ggml_new_tensor_2d(g, GGML_TYPE_F32, e, n_frames);
  ggml_set_name(enc, "enc_in");
  ggml_set_input(enc);
  ggml_tensor* pos_ids = nullptr;
  ggml_tensor* x = enc;
  if (m.cross_pos != nullptr) {
    pos_ids = ggml_new_tensor_1d(g, GGML_TYPE_I32, n_frames);
    ggml_set_name(pos_ids, "enc_pos");
    ggml_set_input(pos_ids);
    x = ggml_add(g, x, ggml_get_rows(g, m.cross_pos, pos_ids));
  }
  if (m.cross_proj != nullptr) x = ggml_mul_mat(g, m.cross_proj, x);
  for (size_t l = 0; l < m.n_layers; ++l) {
    const Layer& L = m.layers[l];
    ggml_tensor* ck = ggml_cont(g, heads(g, linear(g, L.ca_k_w, L.ca_k_b, x), m, n_frames, kv_heads(m)));
    // Values frame-minor ([n_frames, head_dim, heads]): the step's weighted
    // sum is then one product over contiguous rows.
    ggml_tensor* cv = ggml_cont(
        g, ggml_permute(g, ggml_reshape_3d(g, linear(g, L.ca_v_w, L.ca_v_b, x), m.head_dim, kv_heads(m), n_frames), 1,
                        2, 0, 3));
    // The copy converts the F32 projection to the cache's type. No later node reads these copies,
    // so each has to be added to the graph explicitly or it would not be computed.
    ggml_build_forward_expand(gf, ggml_cpy(g, ck, cache.k[l]));
    ggml_build_forward_expand(gf, ggml_cpy(g, cv, cache.v[l]));
  }
  if (m.n_layers > 0) {
    // The scheduler may still hold the allocation of an earlier graph, so it is reset before this
    // one is placed.
    ggml_backend_sched_reset(r.sched);
    if (!orvikasr::core_sched::alloc_graph(r.sched, gf)) {
      std::fprintf(stderr, "%s: cross-kv alloc failed\n", r.tag);
      return false;
    }
    // Inputs can be filled only after allocation, because until then they have no memory behind
    // them.
    ggml_backend_tensor_set(enc, frames, 0, static_cast<size_t>(e) * n_frames * sizeof(float));
    if (pos_ids != nullptr && pos_ids->buffer != nullptr) {
      std::vector<int32_t> ids(static_cast<size_t>(n_frames));
      for (int32_t i = 0; i < n_frames; ++i) ids[static_cast<size_t>(i)] = i;
      ggml_backend_tensor_set(pos_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    }
    if (r.n_threads > 0) core_threads::set_sched_threads(r.sched, r.n_threads, core_threads::kEncodeFloor);
    if (ggml_backend_sched_graph_compute(r.sched, gf) != GGML_STATUS_SUCCESS) {
      std::fprintf(stderr, "%s: cross-kv compute failed\n", r.tag);
      return false;
    }
  }
  // Set last, so that `ready` implies a finished computation and a matching frame count.
  cache.n_frames = n_frames;
  cache.ready = true;
  return true;
}

namespace {

// Whether a step of n_tokens at n_past can run: a cache and a position table
// long enough, a ready cross cache, ids inside the embedding (when given).
bool step_fits(const Model& m, const Runner& r, const core_kv_cache::Cache& self, const CrossCache& cross,
               const int32_t* ids, int32_t N, int32_t n_past) {
  // Summed in 64 bits so that a large n_past cannot wrap round and pass the limit. A step may end
  // exactly at the limit: with max_ctx 448, one token at n_past 447 fits and one at 448 does not.
  const int64_t n_kv = static_cast<int64_t>(n_past) + N;
  if (N < 1 || n_past < 0 || self.k == nullptr || self.v == nullptr || n_kv > self.max_ctx ||
      !cross.ready || cross.k.size() != m.n_layers || r.sched == nullptr || !ensure_meta(r, kXdecStepNodes)) {
    std::fprintf(stderr, "%s: decoder step refused (n_past=%d n_tokens=%d)\n", r.tag, n_past, N);
    return false;
  }
  if (m.positions != nullptr && n_kv > m.positions->ne[1]) {
    std::fprintf(stderr, "%s: decoder step past the position table (%lld)\n", r.tag, static_cast<long long>(n_kv));
    return false;
  }
  // A null `ids` skips this loop, which reserve_step uses because it has no tokens. step rejects
  // null before it gets here.
  for (int32_t i = 0; ids != nullptr && i < N; ++i) {
    if (ids[i] < 0 || ids[i] >= m.embed->ne[1]) {
      std::fprintf(stderr, "%s: token id %d outside the embedding\n", r.tag, ids[i]);
      return false;
    }
  }
  return true;
}

// The graph of one step: its inputs, the recorded attention (when asked) and
// the logits, in a metadata context over the runner's buffer.
struct StepGraph {
  // Owns the headers, which lie in the runner's metadata buffer. The pointers below are therefore
  // valid until another graph is built there.
  ggml_context_ptr ctx;
  ggml_cgraph* gf = nullptr;
  ggml_tensor* embd = nullptr;
  ggml_tensor* pos = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* rows = nullptr;
  ggml_tensor* factors = nullptr;
  ggml_tensor* attn_w = nullptr;
  ggml_tensor* logits = nullptr;
};

StepGraph build_step(const Model& m, const Runner& r, core_kv_cache::Cache& self, const CrossCache& cross,
                     int32_t N, int32_t n_past, AttentionRecord* record) {
  StepGraph sg;
  const int64_t n_kv = static_cast<int64_t>(n_past) + N;
  ggml_init_params ip{r.meta->size(), r.meta->data(), true};
  sg.ctx.reset(ggml_init(ip));
  // A null gf in the returned value is how callers learn of the failure.
  if (!sg.ctx) return sg;
  ggml_context* g = sg.ctx.get();
  ggml_cgraph* gf = ggml_new_graph_custom(g, kXdecStepNodes, false);
  const int64_t d = m.d_model;
  const float scale = 1.0f / std::sqrt(static_cast<float>(m.head_dim));

  ggml_tensor* mask = nullptr;
  // A single token is the newest position and may look at every cached one, so it needs no mask.
  // Several tokens do, or earlier ones would see later ones.
  if (N >= 2) {
    mask = ggml_new_tensor_2d(g, GGML_TYPE_F16, n_kv, N);
    ggml_set_name(mask, "sa_mask");
    ggml_set_input(mask);
  }
  ggml_tensor* embd = ggml_new_tensor_1d(g, GGML_TYPE_I32, N);
  ggml_set_name(embd, "embd");
  ggml_set_input(embd);
  ggml_tensor* pos = ggml_new_tensor_1d(g, GGML_TYPE_I32, N);
  ggml_set_name(pos, "position");
  ggml_set_input(pos);
  // The row indices of a quantized cache write (I64, as ggml's row setter
  // takes them everywhere).
  ggml_tensor* rows = nullptr;
  if (ggml_is_quantized(self.k->type) || ggml_is_quantized(self.v->type)) {
    rows = ggml_new_tensor_1d(g, GGML_TYPE_I64, N);
    ggml_set_name(rows, "kv_rows");
    ggml_set_input(rows);
  }

  ggml_tensor* factors = rope_factors(g, m.head_dim, m.rope_dims);
  const int64_t nkv = kv_heads(m);
  ggml_tensor* x = ggml_get_rows(g, m.embed, embd);
  if (m.positions != nullptr) x = ggml_add(g, x, ggml_get_rows(g, m.positions, pos));
  if (m.embed_ln_w != nullptr) x = norm(g, x, m.embed_ln_w, m.embed_ln_b, m.eps);
  ggml_tensor* attn_w = nullptr;
  for (size_t il = 0; il < m.n_layers; ++il) {
    const Layer& L = m.layers[il];
    ggml_tensor* h = norm(g, x, L.norm_sa_w, L.norm_sa_b, m.eps);
    ggml_tensor* q = linear(g, L.sa_q_w, L.sa_q_b, h);
    ggml_tensor* kp = linear(g, L.sa_k_w, L.sa_k_b, h);
    // Rotation happens on [head_dim, heads, N], before the heads are moved outward, because ggml
    // reads positions along the third dimension. Keys enter the cache already turned, so later
    // steps do not turn them again.
    if (m.rope_dims > 0) {
      q = rope(g, ggml_reshape_3d(g, q, m.head_dim, m.n_heads, N), pos, factors, m.rope_dims, m.rope_base);
      kp = rope(g, ggml_reshape_3d(g, kp, m.head_dim, nkv, N), pos, factors, m.rope_dims, m.rope_base);
    }
    ggml_tensor* k = ggml_cont(g, heads(g, kp, m, N, nkv));
    ggml_tensor* v = ggml_cont(g, heads(g, linear(g, L.sa_v_w, L.sa_v_b, h), m, N, nkv));
    // The views below are taken from self.k and self.v, not from the result of this write, so no
    // graph edge links them. The write has to come first in gf for this step's tokens to see their
    // own keys and values.
    kv_cache_write(g, gf, k, v, self.k, self.v, static_cast<int32_t>(il), n_past, N, rows);
    ggml_tensor* qh = ggml_cont(g, heads(g, q, m, N, m.n_heads));
    // Layer il's part of the cache, cut to n_kv positions: the n_past old ones plus the N just
    // written.
    ggml_tensor* kc = ggml_view_3d(g, self.k, m.head_dim, n_kv, nkv, self.k->nb[1], self.k->nb[2], il * self.k->nb[3]);
    ggml_tensor* vc = ggml_view_3d(g, self.v, m.head_dim, n_kv, nkv, self.v->nb[1], self.v->nb[2], il * self.v->nb[3]);
    ggml_tensor* a = nullptr;
    if (r.explicit_self_attn) {
      // Query head h reads key/value head h / (n_heads / n_kv_heads), as the products broadcast.
      ggml_tensor* kq = ggml_mul_mat(g, kc, qh);  // [n_kv, N, n_heads]
      ggml_mul_mat_set_prec(kq, GGML_PREC_F32);
      // The scale and the mask are applied inside the softmax node, so the product above holds raw
      // scores.
      kq = ggml_soft_max_ext(g, kq, mask, scale, 0.0f);
      ggml_tensor* vt = ggml_cont(g, ggml_transpose(g, vc));                  // [n_kv, head_dim, n_kv_heads]
      a = ggml_cont(g, ggml_permute(g, ggml_mul_mat(g, vt, kq), 0, 2, 1, 3));  // [head_dim, n_heads, N]
    } else {
      a = orvikasr::core_attention::flash_attn(g, qh, kc, vc, mask, scale, GGML_PREC_F32);
    }
    a = ggml_reshape_2d(g, a, d, N);
    // The residual adds x, the layer's input before its norm.
    ggml_tensor* x1 = ggml_add(g, linear(g, L.sa_out_w, L.sa_out_b, a), x);

    ggml_tensor* c = norm(g, x1, L.norm_ca_w, L.norm_ca_b, m.eps);
    ggml_tensor* qc = ggml_cont(g, heads(g, linear(g, L.ca_q_w, L.ca_q_b, c), m, N, m.n_heads));
    // Scores, their softmax and the weighted sum of the values as three
    // products spread over the threads row by row (a query head reads
    // key/value head h / (n_heads / n_kv_heads) by the products' broadcast).
    ggml_tensor* kq = ggml_mul_mat(g, cross.k[il], qc);  // [n_frames, N, n_heads]
    ggml_mul_mat_set_prec(kq, GGML_PREC_F32);
    // No mask here: each token may attend to every encoder frame.
    ggml_tensor* w = ggml_soft_max_ext(g, kq, nullptr, scale, 0.0f);
    ggml_tensor* ca = ggml_mul_mat(g, cross.v[il], w);  // [head_dim, N, n_heads]
    // With one token the heads already lie one after another, so a reshape joins them. With more,
    // the token dimension sits between head_dim and heads and must be moved out and copied first.
    ca =
        N == 1 ? ggml_reshape_2d(g, ca, d, 1) : ggml_reshape_2d(g, ggml_cont(g, ggml_permute(g, ca, 0, 2, 1, 3)), d, N);
    // Weights are recorded from the last layer alone and for single-token steps, so a multi-token
    // prompt adds no row. Marking the tensor as an output keeps the allocator from reusing its
    // memory before step reads it.
    if (record != nullptr && record->on && N == 1 && il + 1 == m.n_layers) {
      attn_w = w;
      ggml_set_name(attn_w, "ca_attn_w");
      ggml_set_output(attn_w);
      ggml_build_forward_expand(gf, attn_w);
    }
    ggml_tensor* x2 = ggml_add(g, linear(g, L.ca_out_w, L.ca_out_b, ca), x1);

    ggml_tensor* f = norm(g, x2, L.norm_ff_w, L.norm_ff_b, m.eps);
    f = linear(g, L.ff_in_w, L.ff_in_b, f);
    if (m.act == Activation::kSiluGated) {
      // The first half of the rows carries the values and the second half, after SiLU, the gate.
      // Swapping them would run without an error but give wrong results.
      const int64_t half = f->ne[0] / 2;
      ggml_tensor* lo = ggml_cont(g, ggml_view_2d(g, f, half, N, f->nb[1], 0));
      ggml_tensor* hi = ggml_cont(g, ggml_view_2d(g, f, half, N, f->nb[1], static_cast<size_t>(half) * f->nb[0]));
      f = ggml_mul(g, ggml_silu(g, hi), lo);
    } else {
      f = activate(g, f, m.act);
    }
    x = ggml_add(g, linear(g, L.ff_out_w, L.ff_out_b, f), x2);
  }
  x = norm(g, x, m.final_norm_w, m.final_norm_b, m.eps);
  // Just the last token's row goes on to the head, which spares the vocabulary product for the
  // others. With N = 4 the view starts at row 3.
  if (N >= 2) x = ggml_view_2d(g, x, d, 1, x->nb[1], static_cast<size_t>(N - 1) * x->nb[1]);
  ggml_tensor* logits = linear(g, m.head_w, m.head_b, x);
  ggml_set_name(logits, "logits");
  ggml_set_output(logits);
  ggml_build_forward_expand(gf, logits);
  sg.gf = gf;
  sg.embd = embd;
  sg.pos = pos;
  sg.mask = mask;
  sg.rows = rows;
  sg.factors = factors;
  sg.attn_w = attn_w;
  sg.logits = logits;
  return sg;
}

}  // namespace

// Sizes the scheduler's buffers for a one-token step without running it, so cache contents and
// n_past stay as they are. With explicit attention the scores span n_past + 1 positions, so a
// later n_past reserves more.
bool reserve_step(const Model& m, const Runner& r, core_kv_cache::Cache& self, const CrossCache& cross,
                  int32_t n_past) {
  if (!step_fits(m, r, self, cross, nullptr, 1, n_past)) return false;
  StepGraph sg = build_step(m, r, self, cross, 1, n_past, nullptr);
  if (sg.gf == nullptr) return false;
  ggml_backend_sched_reset(r.sched);
  return ggml_backend_sched_reserve(r.sched, sg.gf);
}

// Returns one logit per head row, or an empty vector on refusal or failure. self.n_past is not
// touched: the caller advances it after success, and a repeated call with the same n_past writes
// to the same cache positions.
std::vector<float> step(const Model& m, const Runner& r, core_kv_cache::Cache& self, const CrossCache& cross,
                        const int32_t* ids, int32_t n_tokens, int32_t n_past, AttentionRecord* record) {
  const int32_t N = n_tokens;
  const int64_t n_kv = static_cast<int64_t>(n_past) + N;
  if (ids == nullptr) {
    std::fprintf(stderr, "%s: decoder step refused (n_past=%d n_tokens=%d)\n", r.tag, n_past, N);
    return {};
  }
  if (!step_fits(m, r, self, cross, ids, N, n_past)) return {};
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  const auto t_build = Clock::now();
  StepGraph sg = build_step(m, r, self, cross, N, n_past, record);
  if (sg.gf == nullptr) return {};
  const auto t_alloc = Clock::now();
  ggml_cgraph* gf = sg.gf;
  ggml_tensor* embd = sg.embd;
  ggml_tensor* pos = sg.pos;
  ggml_tensor* mask = sg.mask;
  ggml_tensor* rows = sg.rows;
  ggml_tensor* factors = sg.factors;
  ggml_tensor* attn_w = sg.attn_w;
  ggml_tensor* logits = sg.logits;
  ggml_backend_sched_reset(r.sched);
  if (!orvikasr::core_sched::alloc_graph(r.sched, gf)) {
    std::fprintf(stderr, "%s: %s\n", r.tag, r.alloc_failed);
    return {};
  }
  const auto t_compute = Clock::now();
  ggml_backend_tensor_set(embd, ids, 0, static_cast<size_t>(N) * sizeof(int32_t));
  std::vector<int32_t> p(static_cast<size_t>(N));
  // Positions continue from the cache: three tokens at n_past = 10 get 10, 11 and 12. The
  // quantized cache write uses the same numbers as its row indices.
  for (int32_t i = 0; i < N; ++i) p[static_cast<size_t>(i)] = n_past + i;
  // Inputs no node reads (a model without layers or positions) have no buffer.
  if (pos->buffer != nullptr) ggml_backend_tensor_set(pos, p.data(), 0, p.size() * sizeof(int32_t));
  if (factors != nullptr && factors->buffer != nullptr) {
    const std::vector<float> fv = rope_factor_values(m.head_dim, m.rope_dims, m.rope_base);
    ggml_backend_tensor_set(factors, fv.data(), 0, fv.size() * sizeof(float));
  }
  if (rows != nullptr && rows->buffer != nullptr) {
    std::vector<int64_t> ri(p.begin(), p.end());
    ggml_backend_tensor_set(rows, ri.data(), 0, ri.size() * sizeof(int64_t));
  }
  if (mask != nullptr && mask->buffer != nullptr) {
    std::vector<ggml_fp16_t> mv(static_cast<size_t>(n_kv * N));
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t ninf = ggml_fp32_to_fp16(-INFINITY);
    for (int32_t i = 0; i < N; ++i) {
      // Row i belongs to the token at n_past + i and opens everything up to itself. With n_past =
      // 2 and N = 2, row 0 is 0 0 0 -inf and row 1 is all zeros.
      for (int64_t j = 0; j < n_kv; ++j) mv[static_cast<size_t>(i * n_kv + j)] = j <= n_past + i ? zero : ninf;
    }
    ggml_backend_tensor_set(mask, mv.data(), 0, mv.size() * sizeof(ggml_fp16_t));
  }
  // With no thread count given, the graph runs on whatever the scheduler is already set to.
  const bool computed = r.n_threads > 0
                            ? core_busy::compute_pass(r.busy, r.sched, gf, r.n_threads, core_threads::pass_floor(N))
                            : ggml_backend_sched_graph_compute(r.sched, gf) == GGML_STATUS_SUCCESS;
  if (!computed) {
    std::fprintf(stderr, "%s: %s\n", r.tag, r.compute_failed);
    return {};
  }
  const auto t_read = Clock::now();
  // attn_w is set only when a record was passed, so `record` is not null here. Each such step
  // appends one vector of n_frames x n_heads weights, frames fastest, the layout that
  // attention_path reads.
  if (attn_w != nullptr) {
    record->n_frames = static_cast<int32_t>(attn_w->ne[0]);
    record->n_heads = static_cast<int32_t>(attn_w->ne[2]);
    std::vector<float> row(static_cast<size_t>(ggml_nelements(attn_w)));
    ggml_backend_tensor_get(attn_w, row.data(), 0, row.size() * sizeof(float));
    record->rows.push_back(std::move(row));
  }
  std::vector<float> out(static_cast<size_t>(logits->ne[0]));
  ggml_backend_tensor_get(logits, out.data(), 0, out.size() * sizeof(float));
  // Timings are written after a successful step alone; a failed one leaves the previous values in
  // place.
  if (r.times != nullptr) {
    r.times->build_ms = ms(t_build, t_alloc);
    r.times->alloc_ms = ms(t_alloc, t_compute);
    r.times->compute_ms = ms(t_compute, t_read);
    r.times->read_ms = ms(t_read, Clock::now());
    r.times->n_nodes = ggml_graph_n_nodes(gf);
  }
  return out;
}

// Finds one frame per token so that the frames do not go backwards and the summed, centred
// attention is greatest. It is a dynamic programme over tokens and frames, followed by a walk back
// through the stored choices. Bad sizes give an empty result.
std::vector<int32_t> attention_path(const std::vector<std::vector<float>>& rows, const std::vector<int32_t>& row_of,
                                    int32_t n_frames, int32_t n_heads) {
  const int32_t n = static_cast<int32_t>(row_of.size());
  const int32_t F = n_frames;
  const int32_t H = n_heads;
  if (n < 1 || F < 1 || H < 1) return {};
  // row_of picks the recorded row for each token, so rows may be skipped or repeated. Every index
  // and row length is checked here because the loops below read without checks.
  for (int32_t r : row_of) {
    if (r < 0 || static_cast<size_t>(r) >= rows.size() ||
        rows[static_cast<size_t>(r)].size() < static_cast<size_t>(F) * H) {
      return {};
    }
  }
  auto at = [F](int32_t i, int32_t t) {
    return static_cast<size_t>(i) * static_cast<size_t>(F) + static_cast<size_t>(t);
  };
  std::vector<double> a(static_cast<size_t>(n) * F, 0.0);
  for (int32_t i = 0; i < n; ++i) {
    const std::vector<float>& row = rows[static_cast<size_t>(row_of[static_cast<size_t>(i)])];
    for (int32_t t = 0; t < F; ++t) {
      double s = 0.0;
      for (int32_t h = 0; h < H; ++h) s += row[static_cast<size_t>(h) * F + t];
      a[at(i, t)] = s / H;
    }
  }
  // Each frame's mean over the tokens is removed, so a frame that draws all tokens alike stops
  // attracting the path: weights 0.9 and 0.9 become 0 and 0, while 0.9 and 0.1 become 0.4 and
  // -0.4. A single token is left with zeros and gets frame 0.
  for (int32_t t = 0; t < F; ++t) {
    double m = 0.0;
    for (int32_t i = 0; i < n; ++i) m += a[at(i, t)];
    m /= n;
    for (int32_t i = 0; i < n; ++i) a[at(i, t)] -= m;
  }
  std::vector<double> S = a;
  std::vector<int32_t> B(static_cast<size_t>(n) * F, 0);
  // `best` is the running maximum of the previous token's scores up to and including frame t,
  // which avoids an inner search. If those scores are 0.1, 0.4, 0.2, the stored choices are 0, 1,
  // 1. Including t lets neighbouring tokens share a frame, and the strict comparison keeps the
  // earliest frame on a tie.
  for (int32_t i = 1; i < n; ++i) {
    double best = -INFINITY;
    int32_t arg = 0;
    for (int32_t t = 0; t < F; ++t) {
      if (S[at(i - 1, t)] > best) {
        best = S[at(i - 1, t)];
        arg = t;
      }
      S[at(i, t)] = a[at(i, t)] + best;
      B[at(i, t)] = arg;
    }
  }
  std::vector<int32_t> frame(static_cast<size_t>(n), 0);
  int32_t last = 0;
  // The last token may end at any frame; the earliest of equal scores is taken.
  for (int32_t t = 1; t < F; ++t) {
    if (S[at(n - 1, t)] > S[at(n - 1, last)]) last = t;
  }
  frame[static_cast<size_t>(n - 1)] = last;
  // Each stored choice is at most the frame it was stored for, so walking back yields a
  // non-decreasing list.
  for (int32_t i = n - 1; i >= 1; --i) frame[static_cast<size_t>(i - 1)] = B[at(i, frame[static_cast<size_t>(i)])];
  return frame;
}

// `first` holds the logits that follow the tokens already in `self`, so the prompt must have been
// run and self.n_past set beforehand. Hypotheses share the one cache and switch by saving and
// restoring its tensors.
core_beam_decode::Result beam_search(const Model& m, const Runner& r, core_kv_cache::Cache& self,
                                     const CrossCache& cross, const std::vector<float>& first,
                                     const core_beam_decode::Config& cfg) {
  if (cfg.n_vocab < 1 || static_cast<int32_t>(first.size()) < cfg.n_vocab || self.k == nullptr) return {};
  core_kv_snapshot_pool::Pool pool({self.k, self.v});
  struct Snap {
    int32_t slot = -1;
    int32_t n_past = 0;
  };
  std::vector<float> last;
  using Self = core_kv_cache::Cache;
  auto take = [&](Self*) -> std::shared_ptr<Snap> {
    const int32_t slot = pool.save();
    if (slot < 0) return nullptr;
    // The deleter returns the slot to `pool` by reference, so a snapshot must not outlive this
    // call. The position is kept beside the slot, since the pool is given the tensors alone.
    return std::shared_ptr<Snap>(new Snap{slot, self.n_past}, [&pool](Snap* s) {
      pool.release(s->slot);
      delete s;
    });
  };
  // Tensors and n_past go back together; if n_past stayed behind, the next step would write at the
  // wrong position.
  auto restore = [&](Self*, const Snap& s) {
    if (!pool.restore(s.slot)) return false;
    self.n_past = s.n_past;
    return true;
  };
  // The count moves on after a successful step, so a failed one leaves the cache length as it was.
  auto advance = [&](Self*, int32_t token) {
    last = step(m, r, self, cross, &token, 1, self.n_past, nullptr);
    if (last.empty()) return false;
    ++self.n_past;
    return true;
  };
  // These are the logits of the latest advance, and the pointer holds until the next one. restore
  // does not bring back older logits, so they have to be read before switching to another
  // hypothesis and advancing it.
  auto logits = [&](Self*) -> const float* {
    return static_cast<int32_t>(last.size()) >= cfg.n_vocab ? last.data() : nullptr;
  };
  return core_beam_decode::run_with_probs_branched(&self, first.data(), take, restore, advance, logits, cfg);
}

}  // namespace core_xdec

}  // namespace orvikasr
