// The grouped-query decoder step shared by the audio-LLM recognisers.
#include "core/blocks/llm_decoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <numeric>
#include <utility>

#include "core/diagnostics/audit.h"
#include "core/diagnostics/imatrix.h"
#include "core/files/gguf_loader.h"
#include "core/files/host_weights.h"
#include "core/files/joined_weights.h"
#include "core/kernels/attention.h"
#include "core/kernels/busy_pass.h"
#include "core/kernels/gemm.h"
#include "core/kernels/matvec.h"
#include "core/kernels/norms.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/compute_threads.h"
#include "core/runtime/compute_warm.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace orvikasr {

namespace core_llm {

namespace {

// Builds the text for shape messages, e.g. {1024, 32000} becomes "[1024, 32000]"; n = 0 gives
// "[]".
std::string dims_text(const int64_t* ne, size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(ne[i]);
  }
  return s + "]";
}

// A null tensor passes, so optional weights can be handed in unconditionally and required ones
// need their own null check. Dimensions beyond those in `want` must be 1: {D} accepts ne = [D, 1,
// 1, 1] and refuses [D, 2, 1, 1].
bool has_shape(const ggml_tensor* t, std::initializer_list<int64_t> want, const char* tag) {
  if (t == nullptr) return true;
  std::vector<int64_t> w(want);
  bool ok = true;
  for (size_t i = 0; i < 4; ++i) ok = ok && t->ne[i] == (i < w.size() ? w[i] : 1);
  if (!ok) {
    std::fprintf(stderr, "%s: tensor '%s' has shape %s but %s was expected\n", tag, ggml_get_name(t),
                 dims_text(t->ne, 4).c_str(), dims_text(w.data(), w.size()).c_str());
  }
  return ok;
}

// The context places its tensor and graph headers inside `meta`, and no_alloc keeps tensor data
// out of it. `meta` must therefore outlive the context and must not be resized meanwhile. Two
// contexts over the same vector overwrite each other, so a graph built in `r.meta` is good only
// until the next embed or step with that runner.
ggml_context* meta_context(std::vector<uint8_t>& meta) {
  ggml_init_params ip{};
  ip.mem_size = meta.size();
  ip.mem_buffer = meta.data();
  ip.no_alloc = true;
  return ggml_init(ip);
}

bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n'; }

// Needs a non-null `m.options`, and `o.layers`, when given, must hold m.n_layers entries. A failed
// test clears `ok` and the walk goes on, so one run can report several faulty layers.
bool check_options(const Model& m, const char* tag) {
  const Options& o = *m.options;
  const Shape& s = m.shape;
  bool ok = true;
  if (o.layers != nullptr) {
    for (size_t i = 0; i < m.n_layers; ++i) {
      const LayerOptions& lo = o.layers[i];
      // A head size or rotated count of 0 means the default: the model's head size, and the whole
      // head. With a head of 64, 32 rotated values pass, while 33 (odd) and 80 (more than the
      // head) are refused.
      const int32_t hd = lo.head_dim > 0 ? lo.head_dim : s.head_dim;
      const int32_t rot = lo.n_rot > 0 ? lo.n_rot : hd;
      if (hd < 2 || hd % 2 != 0 || rot % 2 != 0 || rot > hd) {
        std::fprintf(stderr, "%s: decoder layer %zu: head size %d with %d rotated values; rotary positions pair them\n",
                     tag, i, hd, rot);
        ok = false;
      }
      if (lo.cache == 1 && o.second_cache == nullptr) {
        std::fprintf(stderr, "%s: decoder layer %zu reads a second cache the model has not\n", tag, i);
        ok = false;
      }
      // A layer with a donor reads keys and values another layer wrote. The donor must come
      // earlier, since the layers are built in order and its rows have to be written first. It
      // must also write rows of its own, use the same cache and have the same head size, because
      // the reader indexes the donor's slice with its own dimensions. A donor at or after layer i
      // leaves `dl` null and is refused.
      if (lo.kv_donor >= 0) {
        const size_t d = static_cast<size_t>(lo.kv_donor);
        const LayerOptions* dl = d < i ? &o.layers[d] : nullptr;
        const int32_t dhd = dl != nullptr ? (dl->head_dim > 0 ? dl->head_dim : s.head_dim) : 0;
        if (dl == nullptr || dl->kv_donor >= 0 || dl->cache != lo.cache || dhd != hd) {
          std::fprintf(stderr, "%s: decoder layer %zu cannot read the keys and values of layer %d\n", tag, i,
                       lo.kv_donor);
          ok = false;
        }
      }
    }
  }
  // One row of this table holds the vectors of all layers for one token, side by side: 30 layers
  // of 256 values make rows of 7680. It needs at least as many rows as the token embedding, so
  // that an id that can be embedded also has a per-layer row.
  if (o.ple_embd != nullptr) {
    const int64_t width = static_cast<int64_t>(o.ple_dim) * static_cast<int64_t>(m.n_layers);
    const int64_t rows = m.token_embd != nullptr ? m.token_embd->ne[1] : 0;
    // The call stands before `&& ok` so that it still runs, and prints, after an earlier failure.
    // Passing the table's own row count leaves only the width and the trailing dimensions to be
    // tested.
    ok = has_shape(o.ple_embd, {width, o.ple_embd->ne[1]}, tag) && ok;
    if (o.ple_embd->ne[1] < rows) {
      std::fprintf(stderr, "%s: tensor '%s' has %lld rows but the embedding %lld\n", tag, ggml_get_name(o.ple_embd),
                   static_cast<long long>(o.ple_embd->ne[1]), static_cast<long long>(rows));
      ok = false;
    }
    ok = core_gguf::check_tensor_type(o.ple_embd, core_gguf::TensorUse::kMatrix, tag) && ok;
    ok = has_shape(o.ple_model_proj, {s.d_model, width}, tag) && has_shape(o.ple_proj_norm, {o.ple_dim}, tag) && ok;
    if (o.ple_model_proj != nullptr) {
      ok = core_gguf::check_tensor_type(o.ple_model_proj, core_gguf::TensorUse::kMatrix, tag) && ok;
    }
    if (o.ple_proj_norm != nullptr) {
      ok = core_gguf::check_tensor_type(o.ple_proj_norm, core_gguf::TensorUse::kElementwise, tag) && ok;
    }
  }
  return ok;
}

}  // namespace

// The first tests return at once because later code divides by the head counts and dereferences
// the tensors. After them mismatches collect in `ok`, so one call can name several bad tensors.
// Heads must divide evenly: 16 query heads over 4 key/value heads give groups of 4, while 16 over
// 3 is refused.
bool check_model(const Model& m, const char* tag) {
  const Shape& s = m.shape;
  if (s.d_model < 1 || s.n_heads < 1 || s.n_kv_heads < 1 || s.n_heads % s.n_kv_heads != 0) {
    std::fprintf(stderr, "%s: llm n_heads %d is not a multiple of n_kv_heads %d\n", tag, s.n_heads, s.n_kv_heads);
    return false;
  }
  if (s.head_dim < 2 || s.head_dim % 2 != 0) {
    std::fprintf(stderr, "%s: llm head_dim %d is not even; rotary positions pair its values\n", tag, s.head_dim);
    return false;
  }
  if (m.token_embd == nullptr || m.output_norm == nullptr || m.output == nullptr || m.n_layers == 0) {
    std::fprintf(stderr, "%s: the decoder is incomplete\n", tag);
    return false;
  }
  const int64_t D = s.d_model;
  // The vocabulary size is not known to the shape, so each table is compared with its own row
  // count and only its width is really tested; the two row counts are compared further down.
  bool ok = has_shape(m.token_embd, {D, m.token_embd->ne[1]}, tag);
  ok = has_shape(m.output_norm, {D}, tag) && ok;
  ok = has_shape(m.output, {D, m.output->ne[1]}, tag) && ok;
  ok = core_gguf::check_tensor_type(m.token_embd, core_gguf::TensorUse::kMatrix, tag) && ok;
  ok = core_gguf::check_tensor_type(m.output, core_gguf::TensorUse::kMatrix, tag) && ok;
  ok = core_gguf::check_tensor_type(m.output_norm, core_gguf::TensorUse::kElementwise, tag) && ok;
  // Every token the decoder can write is embedded for the next step.
  if (m.output->ne[1] > m.token_embd->ne[1]) {
    std::fprintf(stderr, "%s: %lld logits but only %lld embedding rows\n", tag, static_cast<long long>(m.output->ne[1]),
                 static_cast<long long>(m.token_embd->ne[1]));
    ok = false;
  }
  const Options* o = m.options;
  // Bad options end the check here, because the loop below takes its head sizes and its shared
  // layers from them.
  if (o != nullptr && !check_options(m, tag)) return false;
  for (size_t i = 0; i < m.n_layers; ++i) {
    const Layer& l = m.layers[i];
    const LayerOptions* lo = o != nullptr && o->layers != nullptr ? &o->layers[i] : nullptr;
    // A layer that reads a donor's keys and values may come without K and V weights; other layers
    // need both. The feed-forward norm is required only of a model without options.
    const bool shared = lo != nullptr && lo->kv_donor >= 0;
    for (const ggml_tensor* t : {l.attn_norm, l.q, l.out, l.gate, l.up, l.down}) {
      if (t == nullptr) {
        std::fprintf(stderr, "%s: decoder layer %zu is incomplete\n", tag, i);
        return false;
      }
    }
    if ((!shared && (l.k == nullptr || l.v == nullptr)) || (o == nullptr && l.ffn_norm == nullptr)) {
      std::fprintf(stderr, "%s: decoder layer %zu is incomplete\n", tag, i);
      return false;
    }
    // Projection sizes follow the layer's head size, not d_model. With 8 heads, 2 key/value heads
    // and a head size of 64, Q has 512 rows, K and V have 128, and the output projection takes 512
    // values back to D.
    const int64_t hd = lo != nullptr && lo->head_dim > 0 ? lo->head_dim : s.head_dim;
    const int64_t q_rows = s.n_heads * hd, kv_rows = s.n_kv_heads * hd;
    // The gate sets the feed-forward width that `up` and `down` must match, so layers may differ
    // in width.
    const int64_t ff = l.gate->ne[1];
    ok = has_shape(l.attn_norm, {D}, tag) && has_shape(l.ffn_norm, {D}, tag) && ok;
    ok = has_shape(l.q, {D, q_rows}, tag) && has_shape(l.k, {D, kv_rows}, tag) && has_shape(l.v, {D, kv_rows}, tag) &&
         ok;
    ok = has_shape(l.out, {q_rows, D}, tag) && ok;
    ok = has_shape(l.q_norm, {hd}, tag) && has_shape(l.k_norm, {hd}, tag) && ok;
    ok = has_shape(l.q_bias, {q_rows}, tag) && has_shape(l.k_bias, {kv_rows}, tag) &&
         has_shape(l.v_bias, {kv_rows}, tag) && ok;
    ok = has_shape(l.gate, {D, ff}, tag) && has_shape(l.up, {D, ff}, tag) && has_shape(l.down, {ff, D}, tag) && ok;
    if (lo != nullptr) {
      const int64_t pd = o->ple_dim;
      ok = has_shape(lo->post_attn_norm, {D}, tag) && has_shape(lo->post_ffn_norm, {D}, tag) && ok;
      ok = has_shape(lo->ple_gate, {D, pd}, tag) && has_shape(lo->ple_proj, {pd, D}, tag) &&
           has_shape(lo->ple_post_norm, {D}, tag) && has_shape(lo->layer_scalar, {1}, tag) && ok;
      ok = has_shape(lo->ffn_in_scale, {D}, tag) && ok;
      for (const ggml_tensor* t :
           {lo->post_attn_norm, lo->post_ffn_norm, lo->ple_post_norm, lo->layer_scalar, lo->ffn_in_scale}) {
        if (t != nullptr) ok = core_gguf::check_tensor_type(t, core_gguf::TensorUse::kElementwise, tag) && ok;
      }
      for (const ggml_tensor* t : {lo->ple_gate, lo->ple_proj}) {
        if (t != nullptr) ok = core_gguf::check_tensor_type(t, core_gguf::TensorUse::kMatrix, tag) && ok;
      }
    }
    for (const ggml_tensor* t : {l.q, l.k, l.v, l.out, l.gate, l.up, l.down}) {
      if (t != nullptr) ok = core_gguf::check_tensor_type(t, core_gguf::TensorUse::kMatrix, tag) && ok;
    }
    for (const ggml_tensor* t : {l.attn_norm, l.ffn_norm, l.q_norm, l.k_norm, l.q_bias, l.k_bias, l.v_bias}) {
      if (t != nullptr) ok = core_gguf::check_tensor_type(t, core_gguf::TensorUse::kElementwise, tag) && ok;
    }
    // In a model without options, build_pass sends a layer with biases through the attention call
    // that takes no Q/K norms, so a layer with both would lose its norms. Such a layer is refused
    // here.
    const bool norms = l.q_norm != nullptr || l.k_norm != nullptr;
    const bool biases = l.q_bias != nullptr || l.k_bias != nullptr || l.v_bias != nullptr;
    if (norms && biases) {
      std::fprintf(stderr, "%s: decoder layer %zu has both Q/K norms and projection biases\n", tag, i);
      ok = false;
    }
  }
  return ok;
}

// An id must have an embedding row and also a logit, so that it can be both fed and predicted.
// With 32000 rows and 31000 logits, id 31500 is refused. Without a token embedding or an output
// matrix one of the limits is 0 and every id fails.
bool check_id(const Model& m, const char* tag, const char* key, int64_t id) {
  const int64_t rows = m.token_embd != nullptr ? m.token_embd->ne[1] : 0;
  const int64_t width = n_vocab(m);
  if (id < 0 || id >= rows || id >= width) {
    std::fprintf(stderr, "%s: %s = %lld lies outside the %lld embedding rows or the %lld logits\n", tag, key,
                 static_cast<long long>(id), static_cast<long long>(rows), static_cast<long long>(width));
    return false;
  }
  return true;
}

// The runner borrows the scheduler, the `meta` buffer and the tag, so these must outlive it.
// Fields not set here, such as the thread count and the timing hooks, keep their defaults.
Runner runner_of(ggml_backend_sched_t sched, std::vector<uint8_t>* meta, size_t graph_nodes, const char* tag,
                 const char* audit, bool host_embed_row) {
  Runner r;
  r.sched = sched;
  r.meta = meta;
  r.graph_nodes = graph_nodes;
  r.tag = tag;
  r.audit = audit;
  r.host_embed_row = host_embed_row;
  return r;
}

// The values are narrowed to 32 bits, so callers pass numbers that fit. Nothing is validated at
// this point; check_model tests the head counts and sizes afterwards. The rotary mode keeps its
// default.
Shape shape_of(int64_t d_model, int64_t n_heads, int64_t n_kv_heads, int64_t head_dim, int64_t max_pos,
               float rope_theta, float rms_eps) {
  Shape s;
  s.d_model = static_cast<int32_t>(d_model);
  s.n_heads = static_cast<int32_t>(n_heads);
  s.n_kv_heads = static_cast<int32_t>(n_kv_heads);
  s.head_dim = static_cast<int32_t>(head_dim);
  s.max_pos = static_cast<int32_t>(max_pos);
  s.rope_theta = rope_theta;
  s.rms_eps = rms_eps;
  return s;
}

// The model points into the `layers` vector instead of copying it. The vector must outlive the
// model and must not grow, since a reallocation would leave `m.layers` dangling. `options` keeps
// its default until the caller sets it.
Model model_of(ggml_tensor* token_embd, ggml_tensor* output_norm, ggml_tensor* output, const std::vector<Layer>& layers,
               const Shape& shape) {
  Model m;
  m.token_embd = token_embd;
  m.output_norm = output_norm;
  m.output = output;
  m.layers = layers.data();
  m.n_layers = layers.size();
  m.shape = shape;
  return m;
}

// The row count of the output matrix is the number of logits; 0 stands for a model without one.
int32_t n_vocab(const Model& m) { return m.output != nullptr ? static_cast<int32_t>(m.output->ne[1]) : 0; }

// False is not an error for the caller: the layers simply run their separate Q, K and V products.
// The `qkv` pointers are cleared before the buffer and context are released, so no layer is left
// pointing at freed weights.
bool fuse_qkv_told(std::vector<Layer>& layers, ggml_backend_t backend, ggml_context_ptr& ctx,
                   ggml_backend_buffer_ptr& buf, const char* tag, int32_t verbosity) {
  if (!fuse_qkv(layers, backend, ctx, buf)) {
    for (Layer& l : layers) l.qkv = nullptr;
    buf.reset();
    ctx.reset();
    return false;
  }
  // fuse_qkv also succeeds on an empty list, hence the test before layer 0 is read. For rows of
  // 2048, 512 and 512 the message shows 2048+512+512 and a total of 3072.
  if (verbosity >= 1 && !layers.empty()) {
    const Layer& l0 = layers[0];
    std::fprintf(stderr, "%s: fused QKV for %zu LLM layers (%d+%d+%d\xE2\x86\x92%d, type=%s)\n", tag, layers.size(),
                 static_cast<int>(l0.q->ne[1]), static_cast<int>(l0.k->ne[1]), static_cast<int>(l0.v->ne[1]),
                 static_cast<int>(l0.q->ne[1] + l0.k->ne[1] + l0.v->ne[1]), ggml_type_name(l0.q->type));
  }
  return true;
}

// Joins each layer's Q, K and V into one matrix so that a single product yields all three. The
// joined weights live in `ctx` and `buf`, which the caller must keep for as long as the layers'
// `qkv` pointers are used.
bool fuse_qkv(std::vector<Layer>& layers, ggml_backend_t backend, ggml_context_ptr& ctx, ggml_backend_buffer_ptr& buf) {
  if (layers.empty()) return true;
  const Layer& l0 = layers[0];
  if (l0.q == nullptr || l0.k == nullptr || l0.v == nullptr) return false;
  // Every layer as layer 0: a file whose layers differ keeps separate products.
  std::vector<core_joined::Group> groups;
  std::vector<std::string> names;
  for (const Layer& l : layers) {
    if (l.q == nullptr || l.k == nullptr || l.v == nullptr || l.q->type != l0.q->type || l.q->ne[0] != l0.q->ne[0] ||
        l.q->ne[1] != l0.q->ne[1] || l.k->ne[1] != l0.k->ne[1] || l.v->ne[1] != l0.k->ne[1]) {
      return false;
    }
    groups.push_back({{l.q, l.k, l.v}, {}});
    names.push_back(core_gguf::format_layer_name("blk.%d.attn_qkv_fused.weight", static_cast<int32_t>(names.size())));
  }
  std::vector<core_joined::Joined> joined;
  if (!core_joined::join(groups, ggml_backend_get_default_buffer_type(backend), ctx, buf, joined, &names)) return false;
  // The groups were pushed in layer order, so joined[i] belongs to layer i. The pointers are set
  // only after the whole join succeeded; on false this function has changed no layer.
  for (size_t i = 0; i < layers.size(); ++i) layers[i].qkv = joined[i].weight;
  return true;
}

// Returns count * d floats from malloc, which the caller frees, or null on failure. Ids are
// checked before any work, since a row lookup outside the table would read foreign memory. The
// graph path reuses the runner's scheduler and `meta`, so a graph still held there is lost.
float* embed(const Model& m, const Runner& r, const int32_t* ids, int32_t count) {
  if (ids == nullptr || count < 1 || m.token_embd == nullptr) return nullptr;
  ggml_tensor* emb = m.token_embd;
  const int64_t rows = emb->ne[1];
  for (int32_t i = 0; i < count; ++i) {
    if (ids[i] < 0 || ids[i] >= rows) {
      std::fprintf(stderr, "%s: token id %d outside the %lld embedding rows\n", r.tag, ids[i],
                   static_cast<long long>(rows));
      return nullptr;
    }
  }
  const int64_t d = emb->ne[0];
  // A single id, the usual case while decoding, can be converted on the host without building a
  // graph. The embedding scale is applied by hand here because the graph path below applies it as
  // a node, and both paths must give the same row.
  if (count == 1 && r.host_embed_row) {
    auto* out = static_cast<float*>(std::malloc(sizeof(float) * static_cast<size_t>(d)));
    if (out == nullptr) return nullptr;
    if (core_host_weights::row_floats(emb, ids[0], out)) {
      const float scale = m.options != nullptr ? m.options->embed_scale : 1.0f;
      if (scale != 1.0f) {
        for (int64_t i = 0; i < d; ++i) out[i] *= scale;
      }
      return out;
    }
    std::free(out);  // a type without a host conversion goes through the graph
  }
  const ggml_context_ptr graph_ctx(meta_context(*r.meta));
  ggml_context* g = graph_ctx.get();
  if (g == nullptr) return nullptr;
  ggml_cgraph* gf = ggml_new_graph_custom(g, 64, false);
  ggml_tensor* in = ggml_new_tensor_1d(g, GGML_TYPE_I32, count);
  ggml_set_name(in, "input_ids");
  ggml_set_input(in);
  ggml_tensor* x = ggml_get_rows(g, emb, in);
  if (m.options != nullptr && m.options->embed_scale != 1.0f) x = ggml_scale(g, x, m.options->embed_scale);
  ggml_set_name(x, "embeds");
  ggml_set_output(x);
  ggml_build_forward_expand(gf, x);
  // The reset drops the scheduler's assignments for the previous graph before this one is placed.
  // The context was made without tensor data, so the ids can be written only once the allocation
  // has given `in` its memory.
  ggml_backend_sched_reset(r.sched);
  if (!orvikasr::core_sched::alloc_graph(r.sched, gf)) {
    if (!r.quiet) std::fprintf(stderr, "%s: failed to alloc embed graph\n", r.tag);
    return nullptr;
  }
  ggml_backend_tensor_set(in, ids, 0, sizeof(int32_t) * static_cast<size_t>(count));
  core_audit::quant_broadcast_report(gf, r.audit);
  // A thread count of 0 leaves the scheduler's threads as they are.
  if (r.n_threads > 0) core_threads::set_sched_threads(r.sched, r.n_threads, core_threads::pass_floor(count));
  if (ggml_backend_sched_graph_compute(r.sched, gf) != GGML_STATUS_SUCCESS) {
    if (!r.quiet) std::fprintf(stderr, "%s: embed graph compute failed\n", r.tag);
    return nullptr;
  }
  const size_t n = static_cast<size_t>(count) * static_cast<size_t>(d);
  auto* out = static_cast<float*>(std::malloc(n * sizeof(float)));
  if (out != nullptr) ggml_backend_tensor_get(x, out, 0, n * sizeof(float));
  return out;
}

// Makes room for at least max_ctx positions and keeps what is already written. It never shrinks: a
// cache that is large enough returns true untouched. The new cache is filled beside the old one,
// so a failed allocation leaves `kv` as it was, but both need memory during the copy.
bool grow(core_kv_cache::Cache& kv, const Model& m, const char* tag, ggml_backend_t backend, ggml_backend_t cpu_backend,
          int32_t max_ctx) {
  if (max_ctx < 1) return false;
  if (kv.k != nullptr && kv.max_ctx >= max_ctx) return true;
  core_kv_cache::Cache bigger;
  if (!core_kv_cache::init(bigger, tag, backend, cpu_backend, m.shape.head_dim, max_ctx, m.shape.n_kv_heads,
                           static_cast<int>(m.n_layers))) {
    std::fprintf(stderr, "%s: failed to allocate kv buffer\n", tag);
    return false;
  }
  if (kv.k != nullptr && kv.n_past > 0) {
    // Row t of each (head, layer) slice holds position t: copy the written
    // rows slice by slice into the longer slices.
    const int32_t keep = std::min(kv.n_past, kv.max_ctx);
    std::vector<uint8_t> bytes;
    for (auto [from, to] : {std::pair{kv.k, bigger.k}, std::pair{kv.v, bigger.v}}) {
      // nb[1] is the byte size of one position in one head. With F16 values and a head size of 64
      // that is 128 bytes, so 100 kept positions are a block of 12800 bytes per head and layer.
      const size_t n = static_cast<size_t>(keep) * from->nb[1];
      bytes.resize(n);
      for (int64_t il = 0; il < from->ne[3]; ++il) {
        for (int64_t h = 0; h < from->ne[2]; ++h) {
          // The strides between heads depend on the cache length, so each side uses its own. With
          // 128-byte rows, head 1 starts at byte 65536 in a cache of 512 positions and at 131072
          // in one of 1024; a single copy of the whole tensor would put the rows in the wrong
          // place.
          ggml_backend_tensor_get(from, bytes.data(), h * from->nb[2] + il * from->nb[3], n);
          ggml_backend_tensor_set(to, bytes.data(), h * to->nb[2] + il * to->nb[3], n);
        }
      }
    }
    bigger.n_past = keep;
  }
  // The old tensors are given up here. Graphs kept in a StepGraphs were built over them, so the
  // caller has to clear those graphs once the cache has grown.
  kv = std::move(bigger);
  return true;
}

namespace {

// The layers, the final norm and the head over `in` ([d_model, n_tokens]):
// the logits of the last row. The cache is written at n_past, or at the rows
// `row_idx` names, and Lk rows of it are attended.
ggml_tensor* build_pass(const Model& m, ggml_context* g, ggml_cgraph* gf, core_kv_cache::Cache& kv, ggml_tensor* in,
                        ggml_tensor* pos, ggml_tensor* in_mask, int32_t n_tokens, int32_t n_past, int32_t Lk,
                        ggml_tensor* row_idx, ggml_tensor** ple_ids_out,
                        std::vector<std::pair<ggml_tensor*, const float*>>* inject_out, bool keep_layers = false) {
  // This function only adds nodes and computes nothing. The input tensors get their memory when
  // the graph is allocated, and the caller writes their values after that. A null `in_mask` is for
  // a single row that may look at every attended row.
  const Shape& s = m.shape;
  // Marking a tensor as an output keeps the allocator from reusing its memory for later nodes, so
  // a kept layer can still be read after the compute.
  auto keep = [&](ggml_tensor* t, const std::string& name) {
    if (!keep_layers) return;
    ggml_set_name(t, name.c_str());
    ggml_set_output(t);
  };
  core_attention::KvAttnParams ap;
  ap.n_heads = s.n_heads;
  ap.n_kv_heads = s.n_kv_heads;
  ap.head_dim = s.head_dim;
  // The number of query heads that share one key/value head, e.g. 16 / 4 = 4; check_model has made
  // sure it divides evenly.
  ap.n_kv_groups = s.n_heads / s.n_kv_heads;
  ap.n_ctx_orig = s.max_pos;
  ap.rope_theta = s.rope_theta;
  ap.rope_beta_fast = 32.0f;
  ap.rope_beta_slow = 1.0f;
  ap.attn_scale = 1.0f / std::sqrt(static_cast<float>(s.head_dim));
  ap.norm_eps = s.rms_eps;
  // The attention operation pairs each query head with its key/value head
  // itself: the cached K and V are read once instead of being repeated to
  // every query head on each step, and the logits are the same bit for bit.
  ap.gqa_mode = 2;
  ap.rope_mode = s.rope_mode;
  ap.n_rot = s.head_dim;
  ap.v_norm = false;
  ap.rope_freq_factors = nullptr;
  // One table of the rotation's angles for every layer that rotates as the
  // model does, where the layers' heads have norms (those layers read it).
  if (s.rope_theta > 0.0f && m.n_layers > 0 && m.layers[0].q_norm != nullptr) {
    ap.rope_table = core_norms::rope_table(g, pos, ap.n_rot, ap.rope_theta, nullptr);
  }
  ap.kv_read_f32 = false;
  ap.eager_default = false;
  // The mask of a pass over the rows after n_past is causal.
  ap.causal = in_mask != nullptr && row_idx == nullptr && Lk == n_past + n_tokens;
  ap.prec = m.attn_prec;
  ap.before_out = m.act_quant;
  // Without a rounding hook the tensor passes through unchanged and no node is added.
  auto act = [&](ggml_tensor* t) { return m.act_quant != nullptr ? m.act_quant(g, t) : t; };
  // The SwiGLU feed-forward of a layer as one pair of 8-bit product nodes,
  // or null: not where the activations are rounded between the products
  // or the recorder reads each product's own input.
  auto gated_feed_forward = [&](const Layer& l, ggml_tensor* h) -> ggml_tensor* {
    if (m.act_quant != nullptr || core_imatrix::recording()) return nullptr;
    return core_gemm::feed_forward_swiglu(g, l.gate, l.up, l.down, h);
  };

  const Options* o = m.options;
  auto norm = [&](ggml_tensor* t, ggml_tensor* w) { return core_norms::rms_norm(g, t, w, s.rms_eps); };
  // Per-layer embeddings [ple_dim, n_layers, n_tokens].
  ggml_tensor* ple_ids = nullptr;
  ggml_tensor* ple = nullptr;
  if (o != nullptr && o->ple_embd != nullptr) {
    const int64_t pd = o->ple_dim, nl = static_cast<int64_t>(m.n_layers);
    ple_ids = ggml_new_tensor_1d(g, GGML_TYPE_I32, n_tokens);
    if (ple_ids_out != nullptr) *ple_ids_out = ple_ids;
    ggml_set_name(ple_ids, "ple_ids");
    ggml_set_input(ple_ids);
    // Each lookup returns [ple_dim * n_layers, n_tokens]. It is scaled by the square root of
    // ple_dim (16 for 256), then reshaped so that the second dimension selects the layer.
    ple = ggml_scale(g, ggml_get_rows(g, o->ple_embd, ple_ids), std::sqrt(static_cast<float>(pd)));
    ple = ggml_reshape_3d(g, ple, pd, nl, n_tokens);
    if (o->ple_model_proj != nullptr && o->ple_proj_norm != nullptr) {
      // The projection reads `in` as the caller gave it, before `input_scale` is applied below. It
      // is reshaped to the same three dimensions as the lookup so that the norm runs over one
      // layer's vector at a time. The last factor is 1/sqrt(2), which offsets the growth from
      // adding two terms.
      ggml_tensor* proj = core_matvec::mul_mat(g, o->ple_model_proj, in);
      proj = ggml_scale(g, proj, 1.0f / std::sqrt(static_cast<float>(s.d_model)));
      proj = norm(ggml_reshape_3d(g, proj, pd, nl, n_tokens), o->ple_proj_norm);
      ple = ggml_scale(g, ggml_add(g, proj, ple), 0.70710677f);
    }
  }

  ggml_tensor* x = in;
  if (o != nullptr && o->input_scale != 1.0f) x = ggml_scale(g, x, o->input_scale);
  const float residual = o != nullptr ? o->residual_scale : 1.0f;
  for (size_t il = 0; il < m.n_layers; ++il) {
    const Layer& l = m.layers[il];
    const LayerOptions* lo = o != nullptr && o->layers != nullptr ? &o->layers[il] : nullptr;
    ggml_tensor* h = act(core_norms::rms_norm(g, x, l.attn_norm, s.rms_eps));
    ggml_tensor* attn = nullptr;
    if (o != nullptr) {
      // A copy for each layer, so that one layer's overrides do not carry over to the next.
      core_attention::KvAttnParams lp = ap;
      // check_options has made sure that `second_cache` exists when a layer asks for it.
      core_kv_cache::Cache& cache = lo != nullptr && lo->cache == 1 ? *o->second_cache : kv;
      if (lo != nullptr) {
        // The head size is set first because the rotated count falls back to it: a layer with head
        // size 128 and n_rot 0 rotates all 128 values. A negative rope_theta keeps the model's
        // base, while 0 counts as an override and leaves this layer without rotary positions.
        if (lo->head_dim > 0) lp.head_dim = lo->head_dim;
        lp.n_rot = lo->n_rot > 0 ? lo->n_rot : lp.head_dim;
        if (lo->rope_theta >= 0.0f) lp.rope_theta = lo->rope_theta;
        lp.read_only = lo->kv_donor >= 0;
      } else {
        lp.n_rot = lp.head_dim;
      }
      // The scale is worked out again because the layer's head size may differ from the model's; a
      // head of 64 gives 1/8. A positive value in the options replaces it.
      lp.attn_scale = o->attn_scale > 0.0f ? o->attn_scale : 1.0f / std::sqrt(static_cast<float>(lp.head_dim));
      lp.v_norm = o->v_norm;
      // A reading layer addresses the donor's slice instead of its own. As the donor is an earlier
      // layer, its rows for this pass come first in the graph.
      const int layer = lp.read_only ? lo->kv_donor : static_cast<int>(il);
      // The joined product computes Q, K and V together, which a layer that reads a donor has no
      // use for: it needs its queries only.
      ggml_tensor* fused = o->fused_qkv && !lp.read_only ? l.qkv : nullptr;
      attn = core_attention::kv_self_attn(g, gf, h, l.q, l.k, l.v, l.out, pos, in_mask, cache.k, cache.v, layer, n_past,
                                          lp, fused, Lk, row_idx, l.q_norm, l.k_norm);
      if (lo != nullptr && lo->post_attn_norm != nullptr) attn = norm(attn, lo->post_attn_norm);
      if (residual != 1.0f) attn = ggml_scale(g, attn, residual);
      x = ggml_add(g, x, attn);
      // Extra rows are added to the stream after this layer's attention and before its
      // feed-forward. Their values cannot be written yet, as the tensor has no memory, so the
      // tensor and its source are handed back as a pair and `step` fills them in after allocation.
      // Each source must hold d_model * n_tokens floats.
      if (inject_out != nullptr && o->inject != nullptr && static_cast<int32_t>(il) < o->n_inject &&
          o->inject[il] != nullptr) {
        ggml_tensor* rows = ggml_new_tensor_2d(g, GGML_TYPE_F32, s.d_model, n_tokens);
        ggml_set_name(rows, core_gguf::format_layer_name("inject_%d", static_cast<int32_t>(il)).c_str());
        ggml_set_input(rows);
        inject_out->emplace_back(rows, o->inject[il]);
        x = ggml_add(g, x, rows);
      }
      ggml_tensor* f = norm(x, l.ffn_norm);
      if (lo != nullptr && lo->ffn_in_scale != nullptr) f = ggml_mul(g, f, lo->ffn_in_scale);
      f = act(f);
      // The combined feed-forward is a SiLU one, so a GELU model goes straight to the separate
      // products. A null result for a SiLU model falls back to them too.
      ggml_tensor* ffn = o->act == FfnAct::kGeluTanh ? nullptr : gated_feed_forward(l, f);
      if (ffn != nullptr) {
        f = ffn;
      } else {
        ggml_tensor* gate = core_matvec::mul_mat(g, l.gate, f);
        ggml_tensor* up = core_matvec::mul_mat(g, l.up, f);
        // silu(gate) x up in one pass: the same products as the two nodes.
        ggml_tensor* glu =
            o->act == FfnAct::kGeluTanh ? ggml_mul(g, ggml_gelu(g, gate), up) : ggml_swiglu_split(g, gate, up);
        f = core_matvec::mul_mat(g, l.down, act(glu));
      }
      if (lo != nullptr && lo->post_ffn_norm != nullptr) f = norm(f, lo->post_ffn_norm);
      if (residual != 1.0f) f = ggml_scale(g, f, residual);
      x = ggml_add(g, x, f);
      if (ple != nullptr && lo != nullptr && lo->ple_gate != nullptr && lo->ple_proj != nullptr) {
        // Picks this layer's vector for every token without copying. With 256 floats per vector
        // and 30 layers, nb[1] is 1024 bytes and nb[2] is 30720: the view for layer 2 starts at
        // byte 2048 and steps 30720 bytes to the next token.
        ggml_tensor* e = ggml_view_2d(g, ple, ple->ne[0], n_tokens, ple->nb[2], il * ple->nb[1]);
        ggml_tensor* u = ggml_mul(g, ggml_gelu(g, core_matvec::mul_mat(g, lo->ple_gate, x)), e);
        ggml_tensor* pr = core_matvec::mul_mat(g, lo->ple_proj, u);
        if (lo->ple_post_norm != nullptr) pr = norm(pr, lo->ple_post_norm);
        x = ggml_add(g, x, pr);
      }
      // Multiplies the whole stream, the residual included, and not just what this layer added.
      if (lo != nullptr && lo->layer_scalar != nullptr) x = ggml_mul(g, x, lo->layer_scalar);
      keep(x, core_gguf::format_layer_name("llm_layer_%d", static_cast<int32_t>(il)));
      // A layer of a model with options ends here; the code below is the plain path for models
      // without them.
      continue;
    }
    if (l.q_bias != nullptr || l.k_bias != nullptr || l.v_bias != nullptr) {
      core_attention::QkvBiases b;
      b.q = l.q_bias;
      b.k = l.k_bias;
      b.v = l.v_bias;
      // The fused product has no fused bias here: the separate products run.
      attn = core_attention::kv_self_attn(g, gf, h, l.q, l.k, l.v, l.out, pos, in_mask, kv.k, kv.v,
                                          static_cast<int>(il), n_past, ap, nullptr, Lk, row_idx, b);
    } else {
      attn = core_attention::kv_self_attn(g, gf, h, l.q, l.k, l.v, l.out, pos, in_mask, kv.k, kv.v,
                                          static_cast<int>(il), n_past, ap, l.qkv, Lk, row_idx, l.q_norm, l.k_norm);
    }
    x = ggml_add(g, x, attn);
    h = act(core_norms::rms_norm(g, x, l.ffn_norm, s.rms_eps));
    ggml_tensor* ffn = gated_feed_forward(l, h);
    if (ffn == nullptr) {
      h = ggml_swiglu_split(g, core_matvec::mul_mat(g, l.gate, h), core_matvec::mul_mat(g, l.up, h));
      ffn = core_matvec::mul_mat(g, l.down, act(h));
    }
    x = ggml_add(g, x, ffn);
    keep(x, core_gguf::format_layer_name("llm_layer_%d", static_cast<int32_t>(il)));
  }
  x = core_norms::rms_norm(g, x, m.output_norm, s.rms_eps);
  keep(x, "llm_pre_lmhead");
  // Only the last row predicts the next token, so the others are cut off before the product with
  // the output matrix, which then runs for one row. For 5 tokens the view starts 4 rows in.
  if (n_tokens > 1) x = ggml_view_2d(g, x, x->ne[0], 1, x->nb[1], static_cast<size_t>(n_tokens - 1) * x->nb[1]);
  ggml_tensor* logits = core_matvec::mul_mat(g, m.output, x);
  if (o != nullptr && o->logit_scale != 1.0f) logits = ggml_scale(g, logits, o->logit_scale);
  if (o != nullptr && o->logit_softcap > 0.0f) {
    // Computes cap * tanh(x / cap), which keeps every logit between -cap and cap and preserves
    // their order. With a cap of 30 a logit of 60 becomes about 28.9. It follows the logit scale,
    // so the cap bounds the final values.
    logits = ggml_scale(g, ggml_tanh(g, ggml_scale(g, logits, 1.0f / o->logit_softcap)), o->logit_softcap);
  }
  ggml_set_name(logits, "logits");
  ggml_set_output(logits);
  ggml_build_forward_expand(gf, logits);

  return logits;
}

}  // namespace

// Visits the plain layer weights a pass reads. Where a joined QKV exists the separate Q, K and V
// are skipped, because the pass uses the joined matrix in their place. The token embedding is not
// visited as such, since a pass starts from rows that are already embedded.
void map_pass_weights(const Model& m) {
  for (size_t i = 0; m.layers != nullptr && i < m.n_layers; ++i) {
    const Layer& l = m.layers[i];
    for (const ggml_tensor* t :
         {l.attn_norm, l.out, l.q_norm, l.k_norm, l.q_bias, l.k_bias, l.v_bias, l.ffn_norm, l.gate, l.up, l.down}) {
      core_warm::map_pages(t);
    }
    if (l.qkv != nullptr) {
      core_warm::map_pages(l.qkv);
    } else {
      for (const ggml_tensor* t : {l.q, l.k, l.v}) core_warm::map_pages(t);
    }
  }
  core_warm::map_pages(m.output_norm);
  core_warm::map_pages(m.output);
}

// Runs the decoder on one zero row at position 0 and throws the result away. This overwrites
// position 0 of the cache while n_past is put back at the end, so it belongs before the first real
// pass, which writes that row again.
void warm(const Model& m, const Runner& r, core_kv_cache::Cache& kv) {
  if (r.sched == nullptr || kv.k == nullptr || m.shape.d_model < 1) return;
  core_threads::start();
  Runner full = r;
  full.times = nullptr;
  full.inspect = nullptr;
  if (r.n_threads > 0) {
    // The CPU backends get the full thread count directly. With `n_threads` then set to 0 in the
    // copy, `step` takes the plain scheduler path and leaves that count alone.
    for (int i = 0; i < ggml_backend_sched_get_n_backends(r.sched); ++i) {
      ggml_backend_t b = ggml_backend_sched_get_backend(r.sched, i);
      if (ggml_backend_is_cpu(b)) ggml_backend_cpu_set_n_threads(b, r.n_threads);
    }
    full.n_threads = 0;  // each thread sizes its rows here, however busy the machine is now
  }
  const std::vector<float> zeros(static_cast<size_t>(m.shape.d_model), 0.0f);
  const int32_t n_past = kv.n_past;
  const core_imatrix::Pause pause;
  int32_t nv = 0;
  // `step` returns null when it fails, and freeing null does nothing, so a failed warm-up does not
  // stop the caller.
  std::free(step(m, full, kv, zeros.data(), 1, 0, &nv));
  if (r.busy != nullptr) {
    // And once through the pool that a pass capped by a busy machine takes.
    full.busy_warm = true;
    std::free(step(m, full, kv, zeros.data(), 1, 0, &nv));
  }
  kv.n_past = n_past;
}

// Runs n_tokens rows at positions n_past onwards and returns the logits of the last one, from
// malloc and freed by the caller. The position comes from the argument, not from kv.n_past, so a
// smaller n_past rewinds: the rows from there on are written again. kv.n_past moves only after a
// successful compute.
float* step(const Model& m, const Runner& r, core_kv_cache::Cache& kv, const float* embeddings, int32_t n_tokens,
            int32_t n_past, int32_t* out_n_vocab) {
  const auto started = std::chrono::steady_clock::now();
  if (embeddings == nullptr || n_tokens < 1) return nullptr;
  if (kv.k == nullptr || kv.v == nullptr) {
    std::fprintf(stderr, "%s: kv cache not initialized — call %s_kv_init first\n", r.tag, r.tag);
    return nullptr;
  }
  if (n_past < 0) {
    std::fprintf(stderr, "%s: negative n_past %d\n", r.tag, n_past);
    return nullptr;
  }
  // The sum is taken in 64 bits so that it cannot wrap. With max_ctx 512 and n_past 500, 12 tokens
  // fit and 13 are refused.
  if (static_cast<int64_t>(n_past) + n_tokens > kv.max_ctx) {
    std::fprintf(stderr, "%s: kv overflow (n_past=%d + n_tokens=%d > max_ctx=%d)\n", r.tag, n_past, n_tokens,
                 kv.max_ctx);
    return nullptr;
  }
  const Options* oc = m.options;
  // The second cache is written at the same positions as the first, so it needs the same room.
  if (oc != nullptr && oc->second_cache != nullptr &&
      (oc->second_cache->k == nullptr || static_cast<int64_t>(n_past) + n_tokens > oc->second_cache->max_ctx)) {
    std::fprintf(stderr, "%s: kv overflow (n_past=%d + n_tokens=%d) of the second cache\n", r.tag, n_past, n_tokens);
    return nullptr;
  }
  if (oc != nullptr && oc->ple_embd != nullptr) {
    const int64_t rows = oc->ple_embd->ne[1];
    // Each token needs a per-layer row as well; the ids are checked here, before the graph looks
    // them up.
    for (int32_t i = 0; oc->ple_ids != nullptr && i < n_tokens; ++i) {
      if (oc->ple_ids[i] < 0 || oc->ple_ids[i] >= rows) {
        std::fprintf(stderr, "%s: per-layer embedding id %d outside the %lld rows\n", r.tag, oc->ple_ids[i],
                     static_cast<long long>(rows));
        return nullptr;
      }
    }
    if (oc->ple_ids == nullptr) return nullptr;
  }
  const Shape& s = m.shape;
  const int32_t Lk = n_past + n_tokens;
  std::vector<int32_t> positions(static_cast<size_t>(n_tokens));
  std::iota(positions.begin(), positions.end(), n_past);
  std::vector<ggml_fp16_t> mask;
  // A single token may see every row up to itself, so it goes without a mask. For more, row i
  // opens columns 0 to n_past + i and the rest stay at minus infinity. With n_past 2 and 2 tokens,
  // Lk is 4: the first row is 0 0 0 -inf and the second is all zero.
  if (n_tokens > 1) {
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t ninf = ggml_fp32_to_fp16(-INFINITY);
    mask.assign(static_cast<size_t>(Lk) * n_tokens, ninf);
    for (int32_t i = 0; i < n_tokens; ++i) {
      for (int32_t j = 0; j <= n_past + i; ++j) mask[static_cast<size_t>(i) * Lk + j] = zero;
    }
  }

  const ggml_context_ptr graph_ctx(meta_context(*r.meta));
  ggml_context* g = graph_ctx.get();
  if (g == nullptr) return nullptr;
  // `r.meta` must be large enough for the headers of a graph of this many nodes, because the
  // context cannot grow.
  ggml_cgraph* gf = ggml_new_graph_custom(g, r.graph_nodes, false);
  ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, s.d_model, n_tokens);
  ggml_set_name(in, "inputs_embeds");
  ggml_set_input(in);
  ggml_tensor* pos = ggml_new_tensor_1d(g, GGML_TYPE_I32, n_tokens);
  ggml_set_name(pos, "positions");
  ggml_set_input(pos);
  ggml_tensor* in_mask = nullptr;
  if (n_tokens >= 2) {
    in_mask = ggml_new_tensor_2d(g, GGML_TYPE_F16, Lk, n_tokens);
    ggml_set_name(in_mask, "causal_mask");
    ggml_set_input(in_mask);
  }

  ggml_tensor* ple_ids = nullptr;
  std::vector<std::pair<ggml_tensor*, const float*>> inject;
  ggml_tensor* logits = build_pass(m, g, gf, kv, in, pos, in_mask, n_tokens, n_past, Lk, nullptr, &ple_ids, &inject,
                                     r.keep_layers && n_tokens > 1);

  // As in `embed`, the old graph is dropped first, and inputs are written only after allocation
  // has given them memory.
  ggml_backend_sched_reset(r.sched);
  if (!orvikasr::core_sched::alloc_graph(r.sched, gf)) {
    if (!r.quiet) std::fprintf(stderr, "%s: %s\n", r.tag, r.alloc_failed);
    return nullptr;
  }
  const auto allocated = std::chrono::steady_clock::now();
  ggml_backend_tensor_set(in, embeddings, 0, sizeof(float) * static_cast<size_t>(s.d_model) * n_tokens);
  // Without rotary positions (a base of 0) no node reads the positions.
  if (pos->buffer != nullptr) {
    ggml_backend_tensor_set(pos, positions.data(), 0, sizeof(int32_t) * positions.size());
  }
  if (in_mask != nullptr) ggml_backend_tensor_set(in_mask, mask.data(), 0, sizeof(ggml_fp16_t) * mask.size());
  if (ple_ids != nullptr) {
    ggml_backend_tensor_set(ple_ids, m.options->ple_ids, 0, sizeof(int32_t) * static_cast<size_t>(n_tokens));
  }
  // `values` is the caller's memory and is read here, so it has to stay valid until this point of
  // the step.
  for (const auto& [rows, values] : inject) {
    ggml_backend_tensor_set(rows, values, 0, sizeof(float) * static_cast<size_t>(s.d_model) * n_tokens);
  }
  core_audit::quant_broadcast_report(gf, r.audit);
  const auto computing = std::chrono::steady_clock::now();
  bool computed_ok = false;
  if (r.busy != nullptr && r.busy_warm) {
    // The warm-up: the pool's threads start and each computes the pass
    // once (over zeroed inputs; the logits are not read).
    if (core_busy::takes(r.sched)) {
      r.busy->ready(gf);
      computed_ok = true;
    } else {
      computed_ok = ggml_backend_sched_graph_compute(r.sched, gf) == GGML_STATUS_SUCCESS;
    }
  } else if (r.n_threads > 0) {
    computed_ok = core_busy::compute_pass(r.busy, r.sched, gf, r.n_threads, core_threads::pass_floor(n_tokens));
  } else {
    computed_ok = ggml_backend_sched_graph_compute(r.sched, gf) == GGML_STATUS_SUCCESS;
  }
  if (!computed_ok) {
    if (!r.quiet) std::fprintf(stderr, "%s: %s\n", r.tag, r.compute_failed);
    return nullptr;
  }
  const auto computed = std::chrono::steady_clock::now();
  if (r.times != nullptr) {
    using Ms = std::chrono::duration<double, std::milli>;
    // Preparation covers the checks, the graph build and the allocation. Copying the inputs falls
    // between `allocated` and `computing` and is counted in neither figure.
    r.times->prep_ms = Ms(allocated - started).count();
    r.times->compute_ms = Ms(computed - computing).count();
    r.times->read_ms = 0.0;
    r.times->n_nodes = ggml_graph_n_nodes(gf);
  }
  // The hook runs while the graph and its tensors are still allocated; the next pass on this
  // scheduler reuses them. It is limited to passes of several tokens, the same ones for which
  // layers are kept.
  if (r.inspect != nullptr && n_tokens > 1) r.inspect(gf, n_tokens, n_past, r.inspect_arg);
  // Set only now, so a pass that failed to allocate or compute leaves the count where it was.
  kv.n_past = Lk;
  const auto nv = static_cast<size_t>(logits->ne[0]);
  auto* out = static_cast<float*>(std::malloc(nv * sizeof(float)));
  if (out == nullptr) return nullptr;
  ggml_backend_tensor_get(logits, out, 0, nv * sizeof(float));
  if (r.times != nullptr) {
    r.times->read_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - computed).count();
  }
  if (out_n_vocab != nullptr) *out_n_vocab = static_cast<int32_t>(nv);
  return out;
}

void StepGraphs::clear() { entries.clear(); }

// Rounds up to the next multiple of the bucket width above n_past, so that the row being written
// fits. With a width of 16, n_past 0 to 15 give 16 and n_past 16 gives 32. The result is cut to
// max_ctx: n_past 33 with max_ctx 40 gives 40, not 48. A width below 1 counts as 16.
int32_t StepGraphs::bucket_len(int32_t n_past, int32_t max_ctx) const {
  const int32_t b = bucket >= 1 ? bucket : 16;
  const int64_t lk = static_cast<int64_t>(b) * ((static_cast<int64_t>(n_past) + b) / b);
  return static_cast<int32_t>(std::min<int64_t>(lk, max_ctx));
}

// Does the work of `step` for one token, but keeps the built graph for each attended length and
// reuses it. The graphs hold the tensors of the model and cache they were built with, so one
// StepGraphs must stay with the same model, cache and backend, or be cleared in between.
float* step_cached(const Model& m, const Runner& r, core_kv_cache::Cache& kv, StepGraphs& sg, ggml_backend_t backend,
                   const float* embedding, int32_t n_past, int32_t* out_n_vocab) {
  // A model with per-layer options (a second cache, per-layer embeddings)
  // takes inputs the cached graphs do not carry: it always steps afresh.
  if (!sg.enabled || m.options != nullptr || backend == nullptr || kv.k == nullptr || kv.max_ctx <= 0 || n_past < 0 ||
      n_past >= kv.max_ctx || embedding == nullptr) {
    return step(m, r, kv, embedding, 1, n_past, out_n_vocab);
  }
  const Shape& s = m.shape;
  const int32_t Lk = sg.bucket_len(n_past, kv.max_ctx);
  StepGraphs::Entry* e = nullptr;
  for (const auto& x : sg.entries) {
    if (x->lk == Lk) e = x.get();
  }
  // At most four graphs are kept; before a fifth is added the one built first is dropped.
  if (e == nullptr) {
    while (sg.entries.size() > 3) sg.entries.erase(sg.entries.begin());
    auto fresh = std::make_unique<StepGraphs::Entry>();
    fresh->lk = Lk;
    // Each entry owns its header memory, because its graph has to survive the call, while `r.meta`
    // is overwritten by the next ordinary step.
    fresh->meta.resize(ggml_tensor_overhead() * 4096 + ggml_graph_overhead_custom(4096, false));
    fresh->ctx.reset(meta_context(fresh->meta));
    // A reporting family gives up on the cache at its first failed build.
    auto give_up = [&](const char* why) {
      std::fprintf(stderr, "%s: step-graph cache disabled at Lk=%d \xE2\x80\x94 %s; using the per-call path\n", r.tag,
                   Lk, why);
      // Once disabled, later calls go straight to `step`. The current token is still computed
      // there, so the caller gets its logits and sees no gap.
      sg.enabled = false;
      sg.clear();
      return step(m, r, kv, embedding, 1, n_past, out_n_vocab);
    };
    if (fresh->ctx == nullptr) {
      // A family that reports buckets switches the cache off here. Otherwise only this call falls
      // back, and the next one tries to build the graph again.
      if (sg.report_buckets) return give_up("arena init failed");
      std::fprintf(stderr, "%s: failed to init step graph context (Lk=%d)\n", r.tag, Lk);
      return step(m, r, kv, embedding, 1, n_past, out_n_vocab);
    }
    ggml_context* g = fresh->ctx.get();
    fresh->gf = ggml_new_graph_custom(g, 4096, false);
    fresh->in = ggml_new_tensor_2d(g, GGML_TYPE_F32, s.d_model, 1);
    ggml_set_name(fresh->in, "inputs_embeds");
    ggml_set_input(fresh->in);
    fresh->pos = ggml_new_tensor_1d(g, GGML_TYPE_I32, 1);
    ggml_set_name(fresh->pos, "positions");
    ggml_set_input(fresh->pos);
    // A mask is needed even for one token: the graph attends all Lk rows of the bucket, and those
    // after the current position are not part of the sequence yet.
    fresh->mask = ggml_new_tensor_2d(g, GGML_TYPE_F16, Lk, 1);
    ggml_set_name(fresh->mask, "causal_mask");
    ggml_set_input(fresh->mask);
    // The position is an input: the cache row is written through it, so the
    // graph serves every position of its bucket.
    fresh->logits =
        build_pass(m, g, fresh->gf, kv, fresh->in, fresh->pos, fresh->mask, 1, 0, Lk, fresh->pos, nullptr, nullptr);
    // Why the bucket's graph cannot be built, or null when it can.
    const char* why = nullptr;
    if (fresh->logits == nullptr) {
      why = "graph build returned null";
    } else if (sg.report_buckets) {
      // The cached graph runs on one backend alone, whereas the scheduler can split a graph
      // between several. One unsupported operation is therefore enough to give up the cache.
      // Without `report_buckets` this test is skipped and such a case shows up as a failed compute
      // below.
      for (int i = 0; i < ggml_graph_n_nodes(fresh->gf) && why == nullptr; ++i) {
        ggml_tensor* node = ggml_graph_node(fresh->gf, i);
        if (node->op == GGML_OP_NONE || ggml_backend_supports_op(backend, node)) continue;
        std::fprintf(stderr, "%s: step-graph cache off \xE2\x80\x94 op %s unsupported on %s; using sched path\n", r.tag,
                     ggml_op_name(node->op), ggml_backend_name(backend));
        why = "backend cannot run every op (reported above)";
      }
    }
    if (why == nullptr) {
      // The entry has its own allocator, so its compute buffer does not depend on the scheduler's
      // resets. Reserving now brings a lack of memory to light before the entry is stored.
      fresh->alloc.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
      if (fresh->alloc == nullptr) {
        why = "gallocr alloc failed";
      } else if (!ggml_gallocr_reserve(fresh->alloc.get(), fresh->gf)) {
        why = "gallocr reserve failed";
      }
    }
    if (why != nullptr) {
      if (sg.report_buckets) return give_up(why);
      std::fprintf(stderr, "%s: failed to build/reserve step graph (Lk=%d) — disabling step cache\n", r.tag, Lk);
      sg.enabled = false;
      sg.clear();
      return step(m, r, kv, embedding, 1, n_past, out_n_vocab);
    }
    ++sg.builds;
    if (sg.report_buckets) {
      std::fprintf(stderr, "%s: step-graph cache ACTIVE \xE2\x80\x94 built bucket Lk=%d (width=%d, %d built)\n", r.tag, Lk,
                   sg.bucket >= 1 ? sg.bucket : 16, sg.builds);
    }
    // Stored only when fully built and reserved, so a lookup never finds a half-made entry.
    sg.entries.push_back(std::move(fresh));
    e = sg.entries.back().get();
  }
  if (!ggml_gallocr_alloc_graph(e->alloc.get(), e->gf)) {
    std::fprintf(stderr, "%s: failed to alloc cached step graph\n", r.tag);
    return nullptr;
  }
  // Opens the rows up to and including the current one. With n_past 17 and Lk 32, entries 0 to 17
  // are zero and the other 14 stay at minus infinity, which hides rows that are unwritten or left
  // from an earlier, longer run.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(Lk), ggml_fp32_to_fp16(-INFINITY));
  for (int32_t j = 0; j <= n_past && j < Lk; ++j) mask[static_cast<size_t>(j)] = ggml_fp32_to_fp16(0.0f);
  ggml_backend_tensor_set(e->in, embedding, 0, sizeof(float) * static_cast<size_t>(s.d_model));
  // This one value is both the rotary position and the cache row to write, which lets a bucket's
  // graph serve many positions.
  ggml_backend_tensor_set(e->pos, &n_past, 0, sizeof(int32_t));
  ggml_backend_tensor_set(e->mask, mask.data(), 0, sizeof(ggml_fp16_t) * mask.size());
  core_audit::quant_broadcast_report(e->gf, r.audit);
  if (r.n_threads > 0) core_threads::set_cpu_threads(backend, r.n_threads, core_threads::kDecodeFloor);
  if (ggml_backend_graph_compute(backend, e->gf) != GGML_STATUS_SUCCESS) {
    // A backend that cannot run the whole step alone (weights kept on another
    // one): the scheduler's pass from here on.
    std::fprintf(stderr, "%s: cached step graph compute failed — disabling step cache\n", r.tag);
    sg.enabled = false;
    sg.clear();
    // The repeat uses the same n_past, so it writes the same cache row again and whatever the
    // failed run left there is replaced.
    return step(m, r, kv, embedding, 1, n_past, out_n_vocab);
  }
  // Advanced only after a successful compute, as in `step`.
  kv.n_past = n_past + 1;
  const auto nv = static_cast<size_t>(e->logits->ne[0]);
  auto* out = static_cast<float*>(std::malloc(nv * sizeof(float)));
  if (out == nullptr) return nullptr;
  ggml_backend_tensor_get(e->logits, out, 0, nv * sizeof(float));
  if (out_n_vocab != nullptr) *out_n_vocab = static_cast<int32_t>(nv);
  return out;
}

// Splits the text into words that each carry at most one leading blank, and encodes them one by
// one. "hello  world" with two blanks gives "hello", " " and " world". Nothing is cut at
// punctuation, and special tokens get no treatment of their own. `ids` is not cleared first.
void encode_plain(const core_bpe::Vocab& vocab, const core_bpe::Merges& merges, const std::string& text,
                  std::vector<int32_t>& ids) {
  const std::vector<int32_t>& enc = core_bpe::byte_encoder();
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    // Taking a leading blank before the run of other characters means every turn consumes at least
    // one byte, so the loop ends even on text made only of blanks.
    if (is_space(text[j])) ++j;
    while (j < text.size() && !is_space(text[j])) ++j;
    std::string word;
    for (size_t b = i; b < j; ++b) {
      // Each byte is replaced by the code point the table gives it, written as UTF-8, before the
      // merges are applied. The cast to unsigned char matters for bytes above 127: where char is
      // signed, 0xC3 would otherwise index the table at -61.
      core_bpe::append_utf8(word, static_cast<uint32_t>(enc[static_cast<unsigned char>(text[b])]));
    }
    core_bpe::encode_word(vocab, merges, word, ids);
    i = j;
  }
}

}  // namespace core_llm

}  // namespace orvikasr
