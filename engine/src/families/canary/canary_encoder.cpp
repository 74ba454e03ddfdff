// Canary's front end, encoder run and the decoder's caches: log-mel frames,
// the FastConformer encoder graph (built per call), the per-window cross
// cache and the decoder step on the self cache.
#include <algorithm>
#include <cstdio>

#include "core/blocks/fastconformer_model.h"
#include "core/diagnostics/imatrix.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/compute_threads.h"
#include "core/runtime/env.h"
#include "families/canary/canary_impl.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace orvikasr {
namespace {

// Runs the encoder and decoder on one ggml scheduler, which the first caller creates in the
// context and the others reuse. An encoding builds its graph in a kept arena, has the scheduler
// allocate it, and only then writes the inputs, computes and reads the frames back. Decoding goes
// through the shared cross-decoder code with a runner that points into the context. The cross
// cache of a window must be built before its decoder steps, which read it.
constexpr int kCnNodes = 16384;

// Room for the descriptors of kCnNodes tensors and one graph; tensor data is not counted, since
// the graph context is made without allocation.
size_t cn_meta_size() { return ggml_tensor_overhead() * kCnNodes + ggml_graph_overhead_custom(kCnNodes, false); }

bool cn_on(const char* name) {
  const char* v = orvikasr_env::value(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

// Unset or below 1 gives 512. The cap of 1 << 20 is applied in 64 bits, so the cast cannot
// overflow.
int32_t cn_tile() {
  const char* v = orvikasr_env::value("ORVIKASR_FC_TILED_BLOCK");
  const int64_t t = v != nullptr ? orvikasr_env::leading_int(v) : 0;
  return t < 1 ? 512 : static_cast<int32_t>(std::min<int64_t>(t, 1 << 20));
}

// Cheap to repeat: once the scheduler exists it returns at once, so each entry point that needs it
// can call it first.
bool cn_ensure_sched(canary_context* ctx) {
  if (ctx->sched) return true;
  // A CPU main backend takes every node: a second CPU instance would only
  // split the graph.
  ggml_backend_t list[2] = {ctx->backend, ctx->cpu_backend};
  // ggml expects the CPU backend last in the list, as the fallback for operations the main one
  // cannot run.
  const int n = ctx->backend == ctx->cpu_backend || ggml_backend_is_cpu(ctx->backend) ? 1 : 2;
  ctx->sched.reset(orvikasr::core_sched::new_sched(list, nullptr, n, kCnNodes, "canary"));
  if (!ctx->sched) return false;
  orvikasr_imatrix_install(ctx->sched.get());
  if (ctx->graph_meta.empty()) ctx->graph_meta.assign(cn_meta_size(), 0);
  return true;
}

// The runner borrows pointers from the context, so cn_ensure_sched must have succeeded before;
// otherwise the scheduler would be null and the metadata buffer empty.
core_xdec::Runner cn_runner(canary_context* ctx) {
  core_xdec::Runner r;
  r.sched = ctx->sched.get();
  r.meta = &ctx->graph_meta;
  r.tag = "canary";
  r.n_threads = ctx->n_threads;
  r.busy = ctx->busy.get();
  return r;
}

// The encoder graph of t_mel frames (of its first `layers` layers), built
// into the context's holder (null when its context cannot be made).
ggml_cgraph* cn_build_encoder_graph(canary_context* ctx, int32_t t_mel, size_t layers = SIZE_MAX) {
  auto& holder = ctx->encoder_graph;
  // The old graph lies in the old context's arena, so the pointer is cleared first and a failed
  // ggml_init leaves none behind.
  holder.graph = nullptr;
  holder.ctx.reset();
  // Made once; a graph context does not need its memory cleared.
  if (holder.arena.size() < cn_meta_size()) holder.arena.assign(cn_meta_size(), 0);
  // The last field is no_alloc: tensors get no data here, and the scheduler places them later.
  ggml_init_params ip{holder.arena.size(), holder.arena.data(), true};
  holder.ctx.reset(ggml_init(ip));
  if (!holder.ctx) return nullptr;
  ggml_context* g = holder.ctx.get();
  ggml_cgraph* graph = ggml_new_graph_custom(g, kCnNodes, false);
  const fc_encoder_input in = fc_build_encoder_input(g, ctx->pre, "mel", static_cast<int32_t>(ctx->n_mels), t_mel,
                                                     static_cast<int32_t>(ctx->subsampling_channels), ctx->d_model);
  ggml_tensor* x = in.x;
  ggml_tensor* pos = in.pos;
  const int32_t T = in.T;
  fc_layer_params p;
  p.d_model = static_cast<int32_t>(ctx->d_model);
  p.n_heads = static_cast<int32_t>(ctx->n_heads);
  p.head_dim = static_cast<int32_t>(ctx->head_dim);
  p.conv_kernel = static_cast<int32_t>(ctx->conv_kernel);
  p.eps = 1e-5f;
  p.manual_attention = cn_on("ORVIKASR_FC_NO_FLASH");
  p.windowed_switch = false;
  p.tiled = cn_on("ORVIKASR_FC_TILED_ATTN");
  p.tile = cn_tile();
  p.attn_cont = cn_on("ORVIKASR_FC_ATTN_CONT");
  p.joined_norms = true;
  p.fused_conv_module = true;
  p.positions = &ctx->encoder_calls.positions;
  // The default SIZE_MAX takes in all layers; warming passes its own count.
  x = fc_build_conformer_layers(g, x, pos, T, ctx->enc_layers, p, nullptr, nullptr, layers);
  ggml_set_name(x, "enc_out");
  // The output mark keeps the allocator from reusing this tensor's memory before the frames are
  // read. The name is how canary_run_encoder finds it.
  ggml_set_output(x);
  ggml_build_forward_expand(graph, x);
  holder.graph = graph;
  holder.t_mel = t_mel;
  return graph;
}

}  // namespace

std::vector<float> canary_compute_mel(canary_context* ctx, const float* pcm, int32_t n_samples, int32_t& t_mel) {
  // The encoder's own front end: floor(n / hop) frames (the CTC recogniser's
  // front end counts one more; the mel service's generic count is not used).
  return fc_context_mel(*ctx, pcm, n_samples, t_mel, "canary");
}

const std::vector<float>& canary_run_encoder(canary_context* ctx, const float* mel, int32_t n_mels, int32_t t_mel,
                                             int32_t& n_enc) {
  n_enc = 0;
  std::vector<float>& frames = ctx->encoder_calls.frames;
  // Cleared before the first check, so a failure cannot hand back the frames of the previous
  // window.
  frames.clear();
  if (n_mels != static_cast<int32_t>(ctx->n_mels)) {
    std::fprintf(stderr, "canary: mel feature mismatch (%d vs %u)\n", n_mels, ctx->n_mels);
    return frames;
  }
  if (mel == nullptr || t_mel < 1) return frames;
  if (!cn_ensure_sched(ctx)) {
    std::fprintf(stderr, "canary: failed to alloc encoder graph\n");
    return frames;
  }
  ggml_cgraph* graph = cn_build_encoder_graph(ctx, t_mel);
  if (graph == nullptr) {
    std::fprintf(stderr, "canary: failed to alloc encoder graph\n");
    return frames;
  }
  ggml_tensor* mel_t = ggml_graph_get_tensor(graph, "mel");
  // Decoder steps use the same scheduler; its last allocation must be released before this graph
  // is allocated.
  ggml_backend_sched_reset(ctx->sched.get());
  if (!orvikasr::core_sched::alloc_graph(ctx->sched.get(), graph)) {
    std::fprintf(stderr, "canary: failed to alloc encoder graph\n");
    return frames;
  }
  // Inputs can only be written once the graph has memory. The size_t cast comes first so that the
  // product is not computed in 32 bits.
  ggml_backend_tensor_set(mel_t, mel, 0, static_cast<size_t>(n_mels) * t_mel * sizeof(float));
  if (ggml_tensor* pe = ggml_graph_get_tensor(graph, "pos_enc")) {
    // Relative positions need 2T - 1 rows for T frames, so 199 rows give T = 100. The table must
    // match the tensor's size, as all of it is copied in.
    const int32_t T = static_cast<int32_t>((pe->ne[1] + 1) / 2);
    const std::vector<float>& table = ctx->encoder_calls.position_table(static_cast<int32_t>(ctx->d_model), T);
    ggml_backend_tensor_set(pe, table.data(), 0, table.size() * sizeof(float));
  }
  core_threads::set_sched_threads(ctx->sched.get(), ctx->n_threads, core_threads::kEncodeFloor);
  if (ggml_backend_sched_graph_compute(ctx->sched.get(), graph) != GGML_STATUS_SUCCESS) {
    std::fprintf(stderr, "canary: encoder compute failed\n");
    return frames;
  }
  ggml_tensor* out = ggml_graph_get_tensor(graph, "enc_out");
  if (!ctx->encoder_calls.read_output(out)) return frames;
  // Set only after the output was read, so n_enc stays 0 on every failure. ne[1] counts frames,
  // each d_model values wide.
  n_enc = static_cast<int32_t>(out->ne[1]);
  return frames;
}

// At 16000 samples per second and a hop of 160, 40 s come to 4000 hops. The builder is passed as a
// callback because the warm-up chooses how many layers to build.
bool canary_warm_encoder(canary_context* ctx) {
  if (!cn_ensure_sched(ctx)) return false;
  // The longest window the window plan makes is 40 s.
  const int32_t t_mel = fc_warm_mel_frames(ctx->sample_rate, ctx->hop_length, 40);
  const bool ok = fc_warm_encoder(
      ctx->sched.get(), [&](size_t layers) { return cn_build_encoder_graph(ctx, t_mel, layers); }, &ctx->encoder_calls,
      &ctx->enc_layers, ctx->n_threads);
  // The warm-up graph is of no further use, but the arena stays for the next encoding.
  ctx->encoder_graph.graph = nullptr;
  ctx->encoder_graph.ctx.reset();
  return ok;
}

bool canary_build_cross_cache(canary_context* ctx, const float* enc, int32_t n_enc) {
  if (!cn_ensure_sched(ctx)) {
    std::fprintf(stderr, "canary: cross-kv alloc failed\n");
    return false;
  }
  return core_xdec::build_cross_cache(ctx->dec, cn_runner(ctx), ctx->backend, enc, n_enc, ctx->cross_cache);
}

// The position is the caller's to keep: ids are placed from n_past on, and this function does not
// remember where the last step ended. That lets beam search go back to an earlier position.
std::vector<float> canary_decoder_step(canary_context* ctx, const int32_t* ids, int32_t n_tokens, int32_t n_past) {
  if (!cn_ensure_sched(ctx)) return {};
  // Made at the first step and kept for later windows, with room for max_dec_ctx positions.
  if (ctx->self_cache.k == nullptr) {
    if (!core_kv_cache::init(ctx->self_cache, "canary", ctx->backend, ctx->cpu_backend, static_cast<int>(ctx->head_dim),
                             static_cast<int>(ctx->max_dec_ctx), static_cast<int>(ctx->n_heads),
                             static_cast<int>(std::max<uint32_t>(ctx->dec_n_layers, 1)))) {
      std::fprintf(stderr, "canary: decoder alloc failed\n");
      return {};
    }
  }
  return core_xdec::step(ctx->dec, cn_runner(ctx), ctx->self_cache, ctx->cross_cache, ids, n_tokens, n_past,
                         &ctx->attention_record);
}

}  // namespace orvikasr
