// Nemotron's front end and encoders: the log-mel frames, the causal
// subsampler, the full-context encoder with its chunked window mask, and the
// cache-aware streaming encoder (one graph per layer and chunk shape, the
// caches in host memory).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>

#include "core/audio/mel.h"
#include "core/diagnostics/imatrix.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/compute_threads.h"
#include "core/runtime/env.h"
#include "families/nemotron/nemotron_impl.h"
#include "ggml-alloc.h"
#include "ggml.h"

namespace orvikasr {
namespace {

// Turns PCM into mel frames and mel frames into encoder output by building ggml graphs, running
// them on the one scheduler kept in the context and copying results back to host vectors. Each run
// keeps the same order: build, reset the scheduler, allocate, write the inputs, compute, read. The
// full encoder takes mel in one graph, while the streaming encoder takes frames that are already
// subsampled, such as those from nemotron_pre_encode, and carries attention and convolution caches
// from chunk to chunk. Both build their layers from nemotron_layer_params. Inputs and outputs are
// found again by tensor name, so a renamed tensor must change at both ends.
constexpr int kNmGraphNodes = 8192;
// Enough for a graph of a single layer; the graphs that hold the whole stack use kNmGraphNodes,
// which is also the size given to the scheduler.
constexpr int kNmLayerNodes = 2048;

// Only a null result counts as absent, so the text of the value plays no part, unlike in
// nm_first_on.
bool nm_present(const char* name) { return orvikasr_env::value(name) != nullptr; }

// Decides on the first character alone: unset, empty, "0" and "01" are off, while "1" and even
// "false" are on.
bool nm_first_on(const char* name) {
  const char* v = orvikasr_env::value(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

bool nm_debug() { return nm_present("ORVIKASR_NEMOTRON_DEBUG"); }

// Sums in double so that a long float vector does not lose small terms; an empty vector gives
// zeros instead of a read of v[0] or a division by zero.
void nm_stats(const std::vector<float>& v, float& mn, float& mx, double& mean) {
  mn = v.empty() ? 0.0f : v[0];
  mx = mn;
  double s = 0.0;
  for (float x : v) {
    mn = std::min(mn, x);
    mx = std::max(mx, x);
    s += x;
  }
  mean = v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

// The window mask is on unless its switch (or the bare legacy name) is present.
bool nm_window_mask_on() {
  // The current name is tested first, so the deprecation warning appears only when the legacy name
  // alone turns the mask off.
  if (nm_present("ORVIKASR_NEMOTRON_NO_WINDOW_MASK")) return false;
  if (nm_present("NEMOTRON_NO_WINDOW_MASK")) {
    orvikasr_env::warn_deprecated("NEMOTRON_NO_WINDOW_MASK", "ORVIKASR_NEMOTRON_NO_WINDOW_MASK");
    return false;
  }
  return true;
}

// One graph's metadata arena and the graph built in it.
struct nm_graph {
  // Backs every tensor header and the graph itself, so it must not be resized or freed while ctx
  // or graph is in use.
  std::vector<uint8_t> meta;
  ggml_context_ptr ctx;
  // Owned by ctx's arena, not by this pointer; it is valid only after open has returned true.
  ggml_cgraph* graph = nullptr;

  // A metadata context and an empty graph for up to `nodes` nodes; false
  // when the context cannot be made.
  bool open(size_t nodes) {
    meta.assign(ggml_tensor_overhead() * nodes + ggml_graph_overhead_custom(nodes, false), 0);
    // The last field is no_alloc: tensors made here get headers but no data, which the scheduler
    // supplies later.
    ggml_init_params ip{meta.size(), meta.data(), true};
    ctx.reset(ggml_init(ip));
    if (!ctx) return false;
    graph = ggml_new_graph_custom(ctx.get(), nodes, false);
    return true;
  }
};

// The device form of the streaming encoder: one graph per chunk shape with
// every layer, the caches in two slots of backend tensors (one read by a
// chunk, the other written, swapped after each chunk).
bool nm_stream_on_backend(nemotron_context* ctx, const float* frames, int32_t T, int32_t d_model,
                          std::vector<float>& out) {
  // The caller must have sized `out` to T * d_model and checked that R < L. The second condition
  // makes a chunk of R + 1 frames fit into the L cached rows, which the assertion on `keep`
  // depends on.
  const int32_t L = kNemotronLeft[ctx->preset], R = kNemotronRight[ctx->preset];
  const int32_t chunk = R + 1;
  const int32_t n_layers = static_cast<int32_t>(ctx->n_layers);
  const int32_t Km1 = static_cast<int32_t>(ctx->conv_kernel) - 1;
  const size_t d = static_cast<size_t>(d_model);
  // Room for the headers of the three cache tensors with some to spare; their data comes from the
  // backend buffer below.
  ggml_init_params cp{8 * ggml_tensor_overhead() + 4096, nullptr, true};
  ggml_context_ptr cctx(ggml_init(cp));
  if (!cctx) {
    std::fprintf(stderr, "nemotron: failed to create GPU streaming-cache context\n");
    return false;
  }
  // A kernel of 1 needs no history, but one row is still kept so that the tensors never have a
  // zero dimension.
  const int64_t conv_rows = std::max(Km1, 1);
  // The dimensions are width, cached row, layer and slot, the order that slot_rows uses for its
  // byte offsets.
  ggml_tensor* attn = ggml_new_tensor_4d(cctx.get(), GGML_TYPE_F32, d_model, L, n_layers, 2);
  ggml_tensor* conv = ggml_new_tensor_4d(cctx.get(), GGML_TYPE_F32, d_model, conv_rows, n_layers, 2);
  ggml_tensor* zero = ggml_new_tensor_2d(cctx.get(), GGML_TYPE_F32, d_model, conv_rows);
  ggml_set_name(attn, "nemotron_stream_attn_cache");
  ggml_set_name(conv, "nemotron_stream_conv_cache");
  ggml_set_name(zero, "nemotron_stream_conv_zero");
  ggml_backend_buffer_ptr cbuf(ggml_backend_alloc_ctx_tensors(cctx.get(), ctx->backend));
  if (!cbuf) {
    std::fprintf(stderr, "nemotron: failed to allocate GPU streaming-cache buffer\n");
    return false;
  }
  // Needed for `zero`, which no graph writes and which supplies the padding rows when a chunk is
  // shorter than the convolution history.
  ggml_backend_buffer_clear(cbuf.get(), 0);
  const fc_layer_params p = nemotron_layer_params(ctx);
  // T / (R + 1) rounded up. With R = 3 and T = 10 this is 13 / 4 = 3, giving chunks of 4, 4 and 2
  // frames.
  const int32_t n_chunks = (R + T) / (R + 1);
  std::map<std::tuple<int32_t, int32_t, int32_t, int32_t>, std::unique_ptr<nm_graph>> graphs;
  // `fill` counts the valid attention rows, the same for all layers, and `rd` is the slot that
  // holds them. `hist` stays false for the first chunk, whose layers get no convolution cache.
  int32_t fill = 0, rd = 0;
  bool hist = false;
  // Views `rows` consecutive rows of one layer in one slot. No data is copied, so a ggml_cpy into
  // such a view writes straight into the persistent cache.
  auto slot_rows = [](ggml_context* g, ggml_tensor* c, int32_t layer, int32_t slot, int64_t row0, int64_t rows) {
    return ggml_view_2d(g, c, c->ne[0], rows, c->nb[1],
                        static_cast<size_t>(slot) * c->nb[3] + static_cast<size_t>(layer) * c->nb[2] +
                            static_cast<size_t>(row0) * c->nb[1]);
  };
  for (int32_t ci = 0; ci < n_chunks; ++ci) {
    const int32_t s0 = ci * chunk;
    const int32_t e = std::min(s0 + chunk, T);
    const int32_t n_new = e - s0;
    const int32_t n_ctx = std::min(fill, L);
    // The number of old rows that survive this chunk. With L = 8 and 4 new frames, a fill of 4
    // keeps min(8, 8) - 4 = 4 rows, and a fill of 8 keeps min(12, 8) - 4 = 4, dropping the oldest
    // 4.
    const int32_t keep = std::min(n_ctx + n_new, L) - n_new;
    GGML_ASSERT(keep >= 0 && n_ctx - keep >= 0);
    const int32_t wr = 1 - rd;
    // The read slot belongs in the key because the views inside a graph are fixed to one slot.
    // With L = 8, R = 3 and full chunks the fill goes 0, 4, 8, 8, 8; chunk 4 has the same fill and
    // slot as chunk 2 and reuses its graph, so a steady stream alternates between two graphs.
    std::unique_ptr<nm_graph>& slot = graphs[std::make_tuple(n_new, n_ctx, hist ? 1 : 0, rd)];
    if (!slot) {
      slot = std::make_unique<nm_graph>();
      if (!slot->open(kNmGraphNodes)) return false;
      ggml_context* g = slot->ctx.get();
      ggml_tensor* x = ggml_new_tensor_2d(g, GGML_TYPE_F32, d_model, n_new);
      ggml_set_name(x, "block_in");
      ggml_set_input(x);
      // One row per relative offset: a span of 5 frames has offsets from -4 to 4, hence 2 * 5 - 1
      // = 9 rows.
      ggml_tensor* pos = ggml_new_tensor_2d(g, GGML_TYPE_F32, d_model, 2 * (n_new + n_ctx) - 1);
      ggml_set_name(pos, "pos_enc");
      ggml_set_input(pos);
      for (int32_t il = 0; il < n_layers; ++il) {
        // A null cache tells the layer builder that there is no left context yet, as on the first
        // chunk.
        ggml_tensor* a_in = n_ctx >= 1 ? slot_rows(g, attn, il, rd, 0, n_ctx) : nullptr;
        ggml_tensor* c_in = hist && Km1 > 0 ? slot_rows(g, conv, il, rd, 0, Km1) : nullptr;
        fc_cache_outputs outs;
        x = fc_build_cached_layer(g, x, a_in, c_in, pos, n_new, n_ctx, ctx->layers[static_cast<size_t>(il)], p, &outs);
        GGML_ASSERT(outs.attn != nullptr && outs.conv != nullptr);
        if (keep > 0) {
          // Moves the newest `keep` rows to the front of the other slot. Source and destination
          // are different slots, so the layer's attention still reads an unchanged cache whatever
          // order the nodes run in.
          ggml_build_forward_expand(slot->graph, ggml_cpy(g, slot_rows(g, attn, il, rd, n_ctx - keep, keep),
                                                          slot_rows(g, attn, il, wr, 0, keep)));
        }
        // The new rows follow the kept ones and end at keep + n_new, which is at most L. The block
        // output does not depend on this copy, so without its own expand call it would not be in
        // the graph at all.
        ggml_build_forward_expand(slot->graph, ggml_cpy(g, outs.attn, slot_rows(g, attn, il, wr, keep, n_new)));
        if (Km1 > 0) {
          const int32_t got = static_cast<int32_t>(outs.conv->ne[1]);
          ggml_tensor* dst = slot_rows(g, conv, il, wr, 0, Km1);
          if (got == Km1) {
            ggml_build_forward_expand(slot->graph, ggml_cpy(g, outs.conv, dst));
          } else {
            GGML_ASSERT(got >= 1 && got <= Km1 - 1);
            // The tail is a view of the copy's result, not of dst, which makes the zero fill a
            // dependency of the second copy. With Km1 = 8 and got = 4, all 8 rows are cleared
            // first and rows 4 to 7 are then written.
            ggml_tensor* z = ggml_cpy(g, zero, dst);  // zeros first, then the chunk at the end
            ggml_tensor* tail = ggml_view_2d(g, z, z->ne[0], got, z->nb[1], static_cast<size_t>(Km1 - got) * z->nb[1]);
            ggml_build_forward_expand(slot->graph, ggml_cpy(g, outs.conv, tail));
          }
        }
      }
      ggml_set_name(x, "block_out");
      ggml_set_output(x);
      ggml_build_forward_expand(slot->graph, x);
    }
    ggml_cgraph* graph = slot->graph;
    // Drops the assignments of the previous graph. Inputs are therefore written again after each
    // allocation, even when the graph is a reused one.
    ggml_backend_sched_reset(ctx->sched.get());
    if (!orvikasr::core_sched::alloc_graph(ctx->sched.get(), graph)) {
      std::fprintf(stderr, "nemotron: sched alloc GPU-cache chunk %d failed\n", ci);
      return false;
    }
    ggml_backend_tensor_set(ggml_graph_get_tensor(graph, "block_in"), frames + static_cast<size_t>(s0) * d, 0,
                            static_cast<size_t>(n_new) * d * sizeof(float));
    // Must hold exactly the 2 * (n_new + n_ctx) - 1 rows of "pos_enc", because the table's own
    // size decides how many bytes are written.
    const std::vector<float> table = fc_position_table(d_model, n_new + n_ctx);
    ggml_backend_tensor_set(ggml_graph_get_tensor(graph, "pos_enc"), table.data(), 0, table.size() * sizeof(float));
    orvikasr::core_threads::set_sched_threads(ctx->sched.get(), ctx->n_threads,
                                              orvikasr::core_threads::pass_floor(n_new));
    if (ggml_backend_sched_graph_compute(ctx->sched.get(), graph) != GGML_STATUS_SUCCESS) {
      std::fprintf(stderr, "nemotron: GPU-cache streaming chunk %d compute failed\n", ci);
      return false;
    }
    ggml_backend_tensor_get(ggml_graph_get_tensor(graph, "block_out"), out.data() + static_cast<size_t>(s0) * d, 0,
                            static_cast<size_t>(n_new) * d * sizeof(float));
    // Same limit as in `keep`: the written slot now holds keep + n_new rows.
    fill = std::min(n_ctx + n_new, L);
    if (ci % 5 == 0 || ci == n_chunks - 1) {
      std::fprintf(stderr, "  chunk %d/%d (frames %d-%d, gpu_cache_graphs=%zu, cache=%d)\n", ci + 1, n_chunks, s0,
                   e - 1, graphs.size(), fill);
    }
    // The slot just written becomes the one to read. This happens only after a successful compute,
    // and it must stay in step with `fill`.
    rd = wr;
    hist = true;
  }
  if (nm_debug()) {
    float mn = 0, mx = 0;
    double mean = 0;
    nm_stats(out, mn, mx, mean);
    std::fprintf(stderr, "nemotron: GPU-cache chunked enc_out T=%d d=%d min=%.4f max=%.4f mean=%.6f\n", T, d_model, mn,
                 mx, mean);
  }
  std::fprintf(stderr, "nemotron: GPU-cache chunked encoder done\n");
  return true;
}

}  // namespace

// Has the signature that the mel code expects of a transform callback; for n of zero or less `out`
// is left untouched.
void nemotron_fft(const float* in, int n, float* out) {
  if (n <= 0) return;
  fc_fft_radix2(in, n, out);
}

// Creates the scheduler on first use and returns the existing one afterwards, so every entry point
// can call it freely.
bool nemotron_ensure_sched(nemotron_context* ctx) {
  if (ctx->sched) return true;
  ggml_backend_t list[2] = {ctx->backend, ctx->cpu_backend};
  // When the context runs on the CPU both handles are the same backend, which must then be listed
  // only once.
  const int n = ctx->backend == ctx->cpu_backend ? 1 : 2;
  ctx->sched.reset(orvikasr::core_sched::new_sched(list, nullptr, n, kNmGraphNodes, "nemotron"));
  if (!ctx->sched) return false;
  // Done only for a newly made scheduler, so later calls do not install the collector again.
  orvikasr_imatrix_install(ctx->sched.get());
  return true;
}

// Shared by the full, host-cached and device-cached encoders, so that a change here reaches all
// three and they keep running the same layer form. The full encoder adds its chunk sizes and
// stored positions on top.
fc_layer_params nemotron_layer_params(const nemotron_context* ctx) {
  fc_layer_params p;
  p.d_model = static_cast<int32_t>(ctx->d_model);
  p.n_heads = static_cast<int32_t>(ctx->n_heads);
  p.head_dim = static_cast<int32_t>(ctx->head_dim);
  p.conv_kernel = static_cast<int32_t>(ctx->conv_kernel);
  p.eps = 1e-5f;
  p.windowed_switch = false;
  p.manual_attention = !nm_first_on("ORVIKASR_NEMOTRON_FLASH");
  p.fused_before_manual = true;
  p.causal_conv = true;
  p.dw_bias = false;
  p.joined_norms = true;
  p.fused_conv_module = true;
  return p;
}

// Passes the context's window and filterbank to fc_file_mel with nemotron_fft as the transform;
// t_mel is handed on for the frame count.
std::vector<float> nemotron_compute_mel(nemotron_context* ctx, const float* pcm, int32_t n_samples, int32_t& t_mel) {
  const core_mel::Params mp = fc_mel_params(ctx->n_fft, ctx->hop_length, ctx->win_length, ctx->n_mels, 3, false);
  return fc_file_mel(pcm, n_samples, ctx->window, ctx->fb, mp, nemotron_fft, "nemotron", t_mel);
}

bool nemotron_pre_encode(nemotron_context* ctx, const float* mel, int32_t t_mel, std::vector<float>& out, int32_t& T) {
  // Cleared before the first check, so T is 0 after any failure; `out` is resized only once the
  // compute has succeeded.
  T = 0;
  if (mel == nullptr || t_mel < 1) return false;
  // With a null buffer ggml allocates the arena itself, so this graph does not disturb the one in
  // ctx->graph_meta.
  ggml_init_params ip{ggml_tensor_overhead() * 1024 + ggml_graph_overhead_custom(1024, false), nullptr, true};
  ggml_context_ptr gctx(ggml_init(ip));
  if (!gctx) return false;
  ggml_context* g = gctx.get();
  ggml_cgraph* graph = ggml_new_graph_custom(g, 1024, false);
  ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, ctx->n_mels, t_mel);
  ggml_set_name(in, "mel");
  ggml_set_input(in);
  ggml_tensor* x =
      fc_build_subsampler(g, ctx->pre, in, static_cast<int32_t>(ctx->subsampling_channels), nullptr, nullptr, true);
  ggml_set_name(x, "pre_enc");
  ggml_set_output(x);
  ggml_build_forward_expand(graph, x);
  if (!nemotron_ensure_sched(ctx)) return false;
  ggml_backend_sched_reset(ctx->sched.get());
  if (!orvikasr::core_sched::alloc_graph(ctx->sched.get(), graph)) {
    std::fprintf(stderr, "nemotron: sched alloc pre-encode graph failed\n");
    return false;
  }
  ggml_backend_tensor_set(in, mel, 0, static_cast<size_t>(ctx->n_mels) * t_mel * sizeof(float));
  orvikasr::core_threads::set_sched_threads(ctx->sched.get(), ctx->n_threads, orvikasr::core_threads::kEncodeFloor);
  if (ggml_backend_sched_graph_compute(ctx->sched.get(), graph) != GGML_STATUS_SUCCESS) {
    std::fprintf(stderr, "nemotron: pre-encode compute failed\n");
    return false;
  }
  // The frame count after subsampling comes from the output shape, so the subsampler's length
  // formula is not repeated here.
  T = static_cast<int32_t>(x->ne[1]);
  out.resize(static_cast<size_t>(x->ne[0]) * T);
  ggml_backend_tensor_get(x, out.data(), 0, out.size() * sizeof(float));
  return true;
}

namespace {

// The whole-input encoder graph of t_mel frames in the context's graph
// metadata (`gctx` holds its tensors); null when the context cannot be made.
ggml_cgraph* nm_build_full_graph(nemotron_context* ctx, int32_t t_mel, ggml_context_ptr& gctx,
                                 size_t layers = SIZE_MAX) {
  // Every whole-input graph is built in this same buffer, so building one invalidates the one
  // before it.
  std::fill(ctx->graph_meta.begin(), ctx->graph_meta.end(), 0);
  ggml_init_params ip{ctx->graph_meta.size(), ctx->graph_meta.data(), true};
  gctx.reset(ggml_init(ip));
  if (!gctx) return nullptr;
  ggml_context* g = gctx.get();
  ggml_cgraph* graph = ggml_new_graph_custom(g, kNmGraphNodes, false);
  ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, ctx->n_mels, t_mel);
  ggml_set_name(in, "mel");
  ggml_set_input(in);
  ggml_tensor* x =
      fc_build_subsampler(g, ctx->pre, in, static_cast<int32_t>(ctx->subsampling_channels), nullptr, nullptr, true);
  // Shapes are known as soon as the tensor is built, which lets the position and mask inputs be
  // sized before anything runs.
  const int32_t T = static_cast<int32_t>(x->ne[1]);
  ggml_tensor* pos = ggml_new_tensor_2d(g, GGML_TYPE_F32, ctx->d_model, 2 * T - 1);
  ggml_set_name(pos, "pos_enc");
  ggml_set_input(pos);
  ggml_tensor* mask = nullptr;
  if (T >= 1 && nm_window_mask_on()) {
    mask = ggml_new_tensor_2d(g, GGML_TYPE_F32, T, T);
    ggml_set_name(mask, "window_mask");
    ggml_set_input(mask);
  }
  fc_layer_params p = nemotron_layer_params(ctx);
  if (mask != nullptr) {
    // The chunks the mask describes, for the fused node.
    p.att_chunk = kNemotronRight[ctx->preset] + 1;
    // Whole chunks of left context: were L 56 and R 3, chunks of 4 frames would give 14. The
    // division drops a remainder, so L should be a multiple of R + 1 for this to describe the same
    // window as the mask.
    p.att_chunks_left = kNemotronLeft[ctx->preset] / p.att_chunk;
  }
  // Gives the layers access to position data kept in the context. They may then not use `pos` at
  // all, in which case it is missing from the finished graph. The pointer ties the graph to the
  // life of ctx.
  p.positions = &ctx->encoder_calls.positions;
  x = fc_build_conformer_layers(g, x, pos, T, ctx->layers, p, mask, nullptr, layers);
  ggml_set_name(x, "enc_out");
  ggml_set_output(x);
  ggml_build_forward_expand(graph, x);
  return graph;
}

}  // namespace

bool nemotron_encode_full(nemotron_context* ctx, const float* mel, int32_t n_mels, int32_t t_mel,
                          std::vector<float>& out, int32_t& T_out, int32_t& width) {
  if (mel == nullptr || t_mel < 1 || n_mels != static_cast<int32_t>(ctx->n_mels)) return false;
  ggml_context_ptr gctx;
  ggml_cgraph* graph = nm_build_full_graph(ctx, t_mel, gctx);
  if (graph == nullptr) return false;
  // The lookup finds only tensors that the output depends on. "pos_enc" and "window_mask" can
  // therefore be null here although the builder created them, and both are tested before they are
  // written.
  ggml_tensor* in = ggml_graph_get_tensor(graph, "mel");
  ggml_tensor* pos = ggml_graph_get_tensor(graph, "pos_enc");
  ggml_tensor* mask = ggml_graph_get_tensor(graph, "window_mask");
  ggml_tensor* x = ggml_graph_get_tensor(graph, "enc_out");
  const int32_t T = static_cast<int32_t>(x->ne[1]);
  if (!nemotron_ensure_sched(ctx)) return false;
  ggml_backend_sched_reset(ctx->sched.get());
  if (!orvikasr::core_sched::alloc_graph(ctx->sched.get(), graph)) {
    std::fprintf(stderr, "nemotron: sched alloc encoder graph failed\n");
    return false;
  }
  ggml_backend_tensor_set(in, mel, 0, static_cast<size_t>(n_mels) * t_mel * sizeof(float));
  if (pos != nullptr) {  // absent where the layers read the stored position products
    const std::vector<float>& table = ctx->encoder_calls.position_table(static_cast<int32_t>(ctx->d_model), T);
    ggml_backend_tensor_set(pos, table.data(), 0, table.size() * sizeof(float));
  }
  const int32_t L = kNemotronLeft[ctx->preset], R = kNemotronRight[ctx->preset];
  // The fused node forms the chunks itself; the mask is in the graph only
  // where another form attends.
  if (mask != nullptr) {
    const std::vector<float>& m = ctx->encoder_calls.chunk_mask(T, L, R);
    ggml_backend_tensor_set(mask, m.data(), 0, m.size() * sizeof(float));
  }
  // Repeats the builder's condition instead of testing `mask`, because the window also applies
  // when the fused node handles it and no mask tensor is in the graph.
  if (T >= 1 && nm_window_mask_on()) {
    std::fprintf(stderr, "nemotron: streaming attention L=%d R=%d (ORVIKASR_NEMOTRON_NO_WINDOW_MASK to disable)\n", L,
                 R);
  }
  orvikasr::core_threads::set_sched_threads(ctx->sched.get(), ctx->n_threads, orvikasr::core_threads::kEncodeFloor);
  if (ggml_backend_sched_graph_compute(ctx->sched.get(), graph) != GGML_STATUS_SUCCESS) {
    std::fprintf(stderr, "nemotron: encoder graph compute failed\n");
    return false;
  }
  out.resize(static_cast<size_t>(x->ne[0]) * T);
  ggml_backend_tensor_get(x, out.data(), 0, out.size() * sizeof(float));
  T_out = T;
  width = static_cast<int32_t>(x->ne[0]);
  if (nm_debug()) {
    float mn = 0, mx = 0;
    double mean = 0;
    nm_stats(out, mn, mx, mean);
    std::fprintf(stderr, "nemotron: default enc_out T=%d d=%d min=%.4f max=%.4f mean=%.6f\n", T, width, mn, mx, mean);
  }
  return true;
}

bool nemotron_warm_encoder(nemotron_context* ctx) {
  if (!nemotron_ensure_sched(ctx)) return false;
  // Declared outside the lambda so that the tensors of the returned graph stay alive while
  // fc_warm_encoder uses them; each further build replaces them.
  ggml_context_ptr gctx;
  const int32_t t_mel = fc_warm_mel_frames(ctx->sample_rate, ctx->hop_length);
  int32_t masked = 0;  // the frames of the window's attention mask, if it has one
  const bool ok = fc_warm_encoder(
      ctx->sched.get(),
      [&](size_t layers) {
        ggml_cgraph* graph = nm_build_full_graph(ctx, t_mel, gctx, layers);
        const ggml_tensor* mask = graph != nullptr ? ggml_graph_get_tensor(graph, "window_mask") : nullptr;
        // Only the build with the full stack counts; graphs with fewer layers are ignored for the
        // mask size.
        if (mask != nullptr && layers == SIZE_MAX) masked = static_cast<int32_t>(mask->ne[0]);
        return graph;
      },
      &ctx->encoder_calls, &ctx->layers, ctx->n_threads);
  // The returned mask is not used: the call is made for what it leaves in encoder_calls, with the
  // same L and R that nemotron_encode_full passes.
  if (ok && masked > 0) ctx->encoder_calls.chunk_mask(masked, kNemotronLeft[ctx->preset], kNemotronRight[ctx->preset]);
  return ok;
}

bool nemotron_encode_streaming(nemotron_context* ctx, const float* frames, int32_t T, int32_t d_model,
                               std::vector<float>& out, std::vector<nemotron_stream_layer_state>* states, bool reset) {
  if (frames == nullptr || T < 1 || d_model != static_cast<int32_t>(ctx->d_model)) return false;
  const int32_t L = kNemotronLeft[ctx->preset], R = kNemotronRight[ctx->preset];
  const int32_t chunk = R + 1;
  const int32_t n_layers = static_cast<int32_t>(ctx->n_layers);
  const int32_t K = static_cast<int32_t>(ctx->conv_kernel);
  const int32_t Km1 = K - 1;
  const size_t d = static_cast<size_t>(d_model);
  std::fprintf(stderr, "nemotron: chunked encoder (streaming) L=%d R=%d chunk=%d T_enc=%d layers=%d\n", L, R, chunk, T,
               n_layers);
  // Callers can keep their own stream state; with a null pointer the context's state is used, so
  // calls with reset = false continue from the previous one on that context.
  std::vector<nemotron_stream_layer_state>& st = states != nullptr ? *states : ctx->stream_states;
  st.resize(static_cast<size_t>(n_layers));
  for (nemotron_stream_layer_state& s : st) {
    if (reset) {
      s.attn.clear();
      s.cached = 0;
      s.history = 0;
    }
    // The host path copies into this buffer at computed offsets, so it must have its full Km1 * d
    // size before the first chunk.
    if (reset || s.conv.size() != static_cast<size_t>(Km1) * d) s.conv.assign(static_cast<size_t>(Km1) * d, 0.0f);
  }
  // Sized before the branch below, because the device path writes into it without resizing.
  out.resize(static_cast<size_t>(T) * d);
  if (!nemotron_ensure_sched(ctx)) return false;
  // The device path needs a separate backend and one of its switches. Its caches live only for the
  // call and start empty, so it can neither take over a caller's states nor continue a stream, and
  // R < L makes each chunk fit its cache.
  if (ctx->backend != ctx->cpu_backend &&
      (nm_first_on("ORVIKASR_NEMOTRON_GPU_FASTPATH") || nm_first_on("ORVIKASR_NEMOTRON_GPU_STREAM_CACHE")) &&
      states == nullptr && R < L && reset) {
    return nm_stream_on_backend(ctx, frames, T, d_model, out);
  }
  const fc_layer_params p = nemotron_layer_params(ctx);
  const int32_t n_chunks = (R + T) / (R + 1);
  std::map<std::tuple<int32_t, int32_t, int32_t>, std::unique_ptr<nm_graph>> graphs;
  // Carries the activations through the stack: it starts as the chunk's input frames, and each
  // layer reads it and overwrites it with its output.
  std::vector<float> cur;
  for (int32_t ci = 0; ci < n_chunks; ++ci) {
    const int32_t s0 = ci * chunk;
    const int32_t e = std::min(s0 + chunk, T);
    const int32_t n_new = e - s0;
    cur.assign(frames + static_cast<size_t>(s0) * d, frames + static_cast<size_t>(e) * d);
    for (int32_t il = 0; il < n_layers; ++il) {
      nemotron_stream_layer_state& ls = st[static_cast<size_t>(il)];
      // A state may hold more than L rows if it was filled under a preset with a longer left
      // context, hence the limit.
      const int32_t n_ctx = std::min(ls.cached, L);
      const bool hist = ls.history >= 1 && Km1 > 0;
      // Packs the history flag into the context length: 8 cached rows give 8 without history and
      // 10008 with it. The two stay distinct only while L is below 10000. The layer index is part
      // of the key because the graph refers to that layer's weights.
      auto key = std::make_tuple(il, n_new, n_ctx + (hist ? 10000 : 0));
      std::unique_ptr<nm_graph>& slot = graphs[key];
      if (!slot) {
        slot = std::make_unique<nm_graph>();
        if (!slot->open(kNmLayerNodes)) return false;
        ggml_context* g = slot->ctx.get();
        ggml_tensor* bin = ggml_new_tensor_2d(g, GGML_TYPE_F32, d_model, n_new);
        ggml_set_name(bin, "block_in");
        ggml_set_input(bin);
        ggml_tensor* cache = nullptr;
        if (n_ctx >= 1) {
          cache = ggml_new_tensor_2d(g, GGML_TYPE_F32, d_model, n_ctx);
          ggml_set_name(cache, "cache_ch");
          ggml_set_input(cache);
        }
        ggml_tensor* conv = nullptr;
        if (hist) {
          conv = ggml_new_tensor_2d(g, GGML_TYPE_F32, d_model, Km1);
          ggml_set_name(conv, "conv_cache_in");
          ggml_set_input(conv);
        }
        ggml_tensor* pos = ggml_new_tensor_2d(g, GGML_TYPE_F32, d_model, 2 * (n_ctx + n_new) - 1);
        ggml_set_name(pos, "pos_enc");
        ggml_set_input(pos);
        fc_cache_outputs outs;
        ggml_tensor* y = fc_build_cached_layer(g, bin, cache, conv, pos, n_new, n_ctx,
                                               ctx->layers[static_cast<size_t>(il)], p, &outs);
        ggml_set_name(y, "block_out");
        ggml_set_output(y);
        ggml_build_forward_expand(slot->graph, y);
        // The cache outputs are expanded as well because the block output need not depend on them.
        // They are read back below as "cache_ch_out" and "conv_cache_out", names that
        // fc_build_cached_layer has to set.
        ggml_build_forward_expand(slot->graph, outs.attn);
        ggml_build_forward_expand(slot->graph, outs.conv);
      }
      ggml_cgraph* graph = slot->graph;
      ggml_backend_sched_reset(ctx->sched.get());
      if (!orvikasr::core_sched::alloc_graph(ctx->sched.get(), graph)) {
        std::fprintf(stderr, "nemotron: sched alloc streaming layer %d failed\n", il);
        return false;
      }
      ggml_backend_tensor_set(ggml_graph_get_tensor(graph, "block_in"), cur.data(), 0, cur.size() * sizeof(float));
      if (n_ctx >= 1) {
        // Takes the newest n_ctx rows: with 10 cached and L = 8 it starts at row 2.
        const float* from = ls.attn.data() + (static_cast<size_t>(ls.cached) - n_ctx) * d;
        ggml_backend_tensor_set(ggml_graph_get_tensor(graph, "cache_ch"), from, 0, static_cast<size_t>(n_ctx) * d * 4);
      }
      if (hist) {
        ggml_backend_tensor_set(ggml_graph_get_tensor(graph, "conv_cache_in"), ls.conv.data(), 0,
                                ls.conv.size() * sizeof(float));
      }
      const std::vector<float> table = fc_position_table(d_model, n_ctx + n_new);
      ggml_backend_tensor_set(ggml_graph_get_tensor(graph, "pos_enc"), table.data(), 0, table.size() * sizeof(float));
      orvikasr::core_threads::set_sched_threads(ctx->sched.get(), ctx->n_threads,
                                                orvikasr::core_threads::pass_floor(n_new));
      // After a failure here the layers before `il` have already taken in this chunk and the
      // others have not, so the states no longer describe one point in the stream.
      if (ggml_backend_sched_graph_compute(ctx->sched.get(), graph) != GGML_STATUS_SUCCESS) {
        std::fprintf(stderr, "nemotron: streaming layer %d compute failed\n", il);
        return false;
      }
      ggml_backend_tensor_get(ggml_graph_get_tensor(graph, "block_out"), cur.data(), 0, cur.size() * sizeof(float));
      // The attention cache grows by the chunk and keeps at most L frames.
      std::vector<float> fresh(static_cast<size_t>(n_new) * d);
      ggml_backend_tensor_get(ggml_graph_get_tensor(graph, "cache_ch_out"), fresh.data(), 0,
                              fresh.size() * sizeof(float));
      // Brings the vector in line with `cached` first, so that the new rows land directly after
      // the valid ones.
      ls.attn.resize(static_cast<size_t>(ls.cached) * d);
      ls.attn.insert(ls.attn.end(), fresh.begin(), fresh.end());
      ls.cached += n_new;
      if (ls.cached > L) {
        // Drops the oldest rows from the front. With L = 8, 8 cached rows and 4 new ones make 12,
        // and the first 4 are erased.
        ls.attn.erase(ls.attn.begin(), ls.attn.begin() + static_cast<std::ptrdiff_t>((ls.cached - L) * d));
        ls.cached = L;
      }
      // The convolution cache: the chunk's last K-1 inputs, or zeros and then
      // the whole of a shorter chunk.
      if (Km1 > 0) {
        ggml_tensor* cc = ggml_graph_get_tensor(graph, "conv_cache_out");
        const int32_t got = static_cast<int32_t>(cc->ne[1]);
        // Clears the rows of the previous chunk, which would otherwise remain in front of a
        // shorter one. With Km1 = 8 and got = 4, rows 0 to 3 stay zero and rows 4 to 7 are filled;
        // got must not exceed Km1, or the offset would be negative.
        std::fill(ls.conv.begin(), ls.conv.end(), 0.0f);
        ggml_backend_tensor_get(cc, ls.conv.data() + static_cast<size_t>(Km1 - got) * d, 0,
                                static_cast<size_t>(got) * d * sizeof(float));
      }
      // Used only as a flag by `hist`: from the next chunk on the layer receives the convolution
      // cache, including any zero rows at its front.
      ls.history = Km1;
      if (nm_debug() && ci == 0) {
        float mn = 0, mx = 0;
        double mean = 0;
        nm_stats(cur, mn, mx, mean);
        std::fprintf(stderr, "  layer %d output: min=%.2f max=%.2f\n", il, mn, mx);
      }
    }
    // Runs after the last layer, when `cur` holds the encoder output of this chunk; s0 puts a
    // short final chunk in its place too.
    std::copy(cur.begin(), cur.end(), out.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(s0) * d));
    if (ci % 5 == 0 || ci == n_chunks - 1) {
      std::fprintf(stderr, "  chunk %d/%d (frames %d-%d, graphs=%zu)\n", ci + 1, n_chunks, s0, e - 1, graphs.size());
    }
  }
  if (nm_debug()) {
    float mn = 0, mx = 0;
    double mean = 0;
    nm_stats(out, mn, mx, mean);
    std::fprintf(stderr, "nemotron: chunked enc_out T=%d d=%d min=%.4f max=%.4f mean=%.6f\n", T, d_model, mn, mx, mean);
  }
  std::fprintf(stderr, "nemotron: chunked encoder done\n");
  return true;
}

}  // namespace orvikasr
