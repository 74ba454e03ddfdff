// The TADA loader: tolerant keys, reported tensors, the Vulkan rule, two KV
// caches typed by the engine's switches, and the batch-of-two decision for
// the flow-matching head with F16 copies of its quantised matrices (read
// through each type's to-float routine).
#include <cstdio>
#include <cstring>
#include <new>

#include "core/decoding/kv_cache.h"
#include "core/files/gguf_loader.h"
#include "core/runtime/env.h"
#include "families/tada/tada_tables.h"
#include "ggml-cpu.h"

namespace orvikasr::tada {

using core_frame::table_words::KeyRow, core_frame::table_words::kFatal, core_frame::table_words::kOpt,
    core_frame::table_words::kReported, core_frame::table_words::kVec, core_frame::table_words::range,
    core_frame::table_words::TensorRow;

namespace {
constexpr const char* kTag = "tada";
// Upper bound of 65536 shared by the width keys in the table below, such as d_model, time_dim and
// fm_hidden.
constexpr double kDim = 1 << 16;
}  // namespace

// Pairs each metadata key with the Hparams member it fills, so load reads the whole set in one
// read_keys call. A new hyperparameter needs both a member with an initialiser in Hparams and a
// row here.
const std::vector<KeyRow<Hparams>>& key_table() {
  using H = Hparams;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. The three sibling tables work the same way.
  static const std::vector<KeyRow<H>> rows = {
      {"tada.talker.n_layers", &H::n_layers, range(1, 1024)},
      {"tada.talker.d_model", &H::d_model, range(1, kDim)},
      {"tada.talker.n_heads", &H::n_heads, range(1, 1024)},
      {"tada.talker.n_kv_heads", &H::n_kv_heads, range(1, 1024)},
      {"tada.talker.head_dim", &H::head_dim, range(1, 4096)},
      {"tada.talker.ff_dim", &H::ff_dim, range(1, 1 << 18)},
      {"tada.talker.vocab_size", &H::vocab_size, range(1, 1 << 24)},
      {"tada.talker.max_pos", &H::max_pos, range(1, 1 << 24)},
      {"tada.talker.rope_theta", &H::rope_theta, range(1e-3, 1e12)},
      {"tada.talker.rms_norm_eps", &H::rms_norm_eps, range(1e-12, 1.0)},
      {"tada.acoustic_dim", &H::acoustic_dim, range(1, kDim)},
      {"tada.num_time_classes", &H::num_time_classes, range(1, kDim)},
      {"tada.num_time_bits", &H::num_time_bits, range(1, 64)},
      {"tada.time_dim", &H::time_dim, range(1, kDim)},
      {"tada.shift_acoustic", &H::shift_acoustic, range(0, 4096)},
      {"tada.head_layers", &H::head_layers, range(0, 1024)},
      {"tada.head_ffn_ratio", &H::head_ffn_ratio, range(0, 1024)},
      {"tada.fm_hidden", &H::fm_hidden, range(1, kDim)},
      {"tada.fm_latent", &H::fm_latent, range(1, kDim)},
      {"tada.acoustic_mean", &H::acoustic_mean},
      {"tada.acoustic_std", &H::acoustic_std},
      {"tada.bottleneck_dim", &H::bottleneck_dim},
      {"tokenizer.ggml.tokens", &H::tokens, range(0, 1 << 24)},
      {"tokenizer.ggml.merges", &H::merges, range(0, 1 << 24)},
  };
  return rows;
}

// Names the tensors that occur once. The fm_head rows land in Globals first, and load then copies
// those pointers into the FmHead; a new head tensor therefore needs a row here, a member in both
// structs and a copy line in load. The talker's output row is optional because load falls back to
// the token embedding.
const std::vector<TensorRow<Globals>>& global_table() {
  using G = Globals;
  static const std::vector<TensorRow<G>> rows = {
      {"talker.token_embd.weight", &G::token_embd, kFatal},
      {"talker.output_norm.weight", &G::output_norm, kReported, 0, kVec},
      {"talker.output.weight", &G::output, kOpt},
      {"tada.acoustic_proj.weight", &G::acoustic_proj_w, kReported},
      {"tada.acoustic_proj.bias", &G::acoustic_proj_b, kOpt, 0, kVec},
      {"tada.time_start_embd.weight", &G::time_start, kReported},
      {"tada.time_end_embd.weight", &G::time_end, kReported},
      {"tada.acoustic_mask_embd.weight", &G::acoustic_mask, kReported},
      {"tada.bottleneck_proj.weight", &G::bottleneck, kOpt},
      {"tada.fm_head.noisy_proj.weight", &G::fm_noisy, kReported},
      {"tada.fm_head.cond_proj.weight", &G::fm_cond, kReported},
      {"tada.fm_head.t_emb_mlp0.weight", &G::fm_t0, kReported},
      {"tada.fm_head.t_emb_mlp1.weight", &G::fm_t1, kReported},
      {"tada.fm_head.final_norm.weight", &G::fm_final_norm, kOpt, 0, kVec},
      {"tada.fm_head.final_proj.weight", &G::fm_final_proj, kReported},
      {"tada.fm_head.final_adaln.weight", &G::fm_final_adaln, kReported},
  };
  return rows;
}

const std::vector<TensorRow<Layer>>& layer_table() {
  // The per-layer rows come from the shared Llama name list rather than being spelled out here.
  // The %u in the prefix takes the layer index, so layer 3 is looked up under "talker.blk.3.".
  static const std::vector<TensorRow<Layer>> rows =
      core_llm::layer_rows("talker.blk.%u.", core_llm::kLlamaNames, kReported);
  return rows;
}

// Rows for one residual block of the head, bound head_layers times straight into fm.blocks. The
// norm is the one member that fm_quantised does not collect, so a quantised norm would keep its
// type in the F16 set.
const std::vector<TensorRow<FmBlock>>& fm_block_table() {
  static const std::vector<TensorRow<FmBlock>> rows = {
      {"tada.fm_head.blk.%u.ffn_gate.weight", &FmBlock::gate, kReported},
      {"tada.fm_head.blk.%u.ffn_up.weight", &FmBlock::up, kReported},
      {"tada.fm_head.blk.%u.ffn_down.weight", &FmBlock::down, kReported},
      {"tada.fm_head.blk.%u.norm.weight", &FmBlock::norm, kReported, 0, kVec},
      {"tada.fm_head.blk.%u.adaln.weight", &FmBlock::adaln, kReported},
  };
  return rows;
}

// Only the first character counts: "0", "no" and "N" switch batching off, "1" and "yes" force it,
// and anything else is automatic. By that rule "off" and "true" are both automatic.
BatchRule batch_rule(const char* v) {
  // The empty string must be caught here, because strchr also finds the terminating zero:
  // strchr("0Nn", '\0') is not null, so an empty value would otherwise read as off.
  if (v == nullptr || v[0] == '\0') return BatchRule::kAuto;
  if (std::strchr("0Nn", v[0]) != nullptr) return BatchRule::kOff;
  if (std::strchr("1Yy", v[0]) != nullptr) return BatchRule::kForced;
  return BatchRule::kAuto;
}

// A positive request gets 256 extra positions, so 1000 gives 1256. Zero and negative values give
// the fixed 1024.
int32_t kv_capacity(int32_t max_tokens) { return max_tokens > 0 ? max_tokens + 256 : 1024; }

namespace {

// Stricter than batch_rule: an unset or empty variable, "yes" and "true" are all false, while "1"
// and "10" are true.
bool starts_with_one(const char* v) { return v != nullptr && v[0] == '1'; }

// The quantised matrices of the head, in the order of its bindings.
std::vector<ggml_tensor*> fm_quantised(const FmHead& fm) {
  std::vector<ggml_tensor*> all = {fm.noisy_proj, fm.cond_proj, fm.t_mlp0, fm.t_mlp1};
  for (const FmBlock& b : fm.blocks) {
    all.push_back(b.gate);
    all.push_back(b.up);
    all.push_back(b.down);
    all.push_back(b.adaln);
  }
  all.push_back(fm.final_proj);
  all.push_back(fm.final_adaln);
  std::vector<ggml_tensor*> out;
  for (ggml_tensor* t : all) {
    // Optional or absent bindings are null, and matrices that are already float need no copy.
    if (t == nullptr || !ggml_is_quantized(t->type)) continue;
    bool seen = false;
    // Two bindings may point at one tensor. Listing it once gives it a single copy, and
    // copy_fm_f16 later redirects both bindings to that copy through its map.
    for (const ggml_tensor* o : out) seen = seen || o == t;
    if (!seen) out.push_back(t);
  }
  return out;
}

// Builds F16 twins of the quantised head matrices on the main backend and points c.fm16 at them,
// leaving c.fm on the originals. Nothing in the context changes until every conversion has
// succeeded, so a false return leaves it as it was and the local owners release the partial work.
// A repeated call returns true at once.
bool copy_fm_f16(tada_context& c) {
  if (c.fm16_done) return true;
  const std::vector<ggml_tensor*> src = fm_quantised(c.fm);
  if (src.empty()) return false;
  // The last field is no_alloc, so this context holds only tensor descriptors. The data goes into
  // the backend buffer allocated below, once all shapes are known.
  ggml_init_params ip{ggml_tensor_overhead() * (src.size() + 8) + 4096, nullptr, true};
  ggml_context_ptr ctx(ggml_init(ip));
  if (!ctx) return false;
  std::unordered_map<const ggml_tensor*, ggml_tensor*> to;
  for (ggml_tensor* t : src) {
    ggml_tensor* d = ggml_new_tensor(ctx.get(), GGML_TYPE_F16, ggml_n_dims(t), t->ne);
    ggml_set_name(d, ggml_get_name(t));
    to[t] = d;
  }
  ggml_backend_buffer_ptr buf(ggml_backend_alloc_ctx_tensors(ctx.get(), c.frame.main));
  if (!buf) return false;
  size_t src_bytes = 0;
  for (ggml_tensor* t : src) {
    // Each matrix is converted in host memory and then uploaded, so only one staging vector exists
    // at a time. A 1024 by 1024 matrix needs 2 MiB of it, at two bytes per element.
    std::vector<ggml_fp16_t> half;
    if (!core_frame::to_f16(t, half, kTag)) return false;
    ggml_backend_tensor_set(to[t], half.data(), 0, half.size() * sizeof(ggml_fp16_t));
    src_bytes += ggml_nbytes(t);
  }
  // Start from a full copy of the bindings, so the norms and the matrices that were not quantised
  // still point at the loaded weights. The F16 set therefore depends on c.frame.weights staying
  // alive.
  c.fm16 = c.fm;
  auto swap = [&](ggml_tensor*& s) {
    // A null binding or a tensor without a copy is not in the map and stays as it is.
    auto it = to.find(s);
    if (it != to.end()) s = it->second;
  };
  for (ggml_tensor** s : {&c.fm16.noisy_proj, &c.fm16.cond_proj, &c.fm16.t_mlp0, &c.fm16.t_mlp1, &c.fm16.final_proj,
                          &c.fm16.final_adaln}) {
    swap(*s);
  }
  for (FmBlock& b : c.fm16.blocks) {
    for (ggml_tensor** s : {&b.gate, &b.up, &b.down, &b.adaln}) swap(*s);
  }
  if (c.params.verbosity > 0) {
    std::fprintf(stderr,
                 "tada: FM B=2 on GPU - dequantized %zu FM matmul weights to F16 GPU-resident (%.0f -> %.0f MiB; "
                 "correct f16 batched path)\n",
                 src.size(), static_cast<double>(src_bytes) / 1048576.0,
                 static_cast<double>(ggml_backend_buffer_get_size(buf.get())) / 1048576.0);
  }
  // The owners move into the context only now, after the log line has read the buffer size through
  // buf. Without this move the tensors in c.fm16 would die with this function.
  c.fm16_ctx = std::move(ctx);
  c.fm16_buf = std::move(buf);
  c.fm16_done = true;
  return true;
}

// Settles fm_batched_cfg from the environment switch, the weight types and the backend. Automatic
// and forced differ in one case only, when quantised weights on a GPU cannot be copied to F16:
// forced then batches on the quantised weights, automatic gives batching up. It cannot make the
// load fail.
void decide_batch(tada_context& c) {
  const BatchRule rule = batch_rule(orvikasr_env::value("ORVIKASR_TADA_FM_B2"));
  if (rule == BatchRule::kOff) {
    c.fm_batched_cfg = false;
    return;
  }
  bool quantised = false;
  for (const auto& [name, t] : c.frame.weights.tensors) {
    // The prefix "tada.fm_head." is 13 characters long, and both numbers must change together. One
    // quantised match is enough to decide.
    if (name.compare(0, 13, "tada.fm_head.") == 0 && ggml_is_quantized(t->type)) {
      quantised = true;
      break;
    }
  }
  auto enable = [&] {
    c.fm_batched_cfg = true;
    if (c.params.verbosity > 0) std::fprintf(stderr, "tada: FM B=2 batched CFG ENABLED\n");
  };
  // The order of the tests matters: the copy costs memory and time, so it is tried only when the
  // head is quantised and the main backend is not the CPU. In the first two cases fm16 stays empty
  // and fm16_done false.
  if (!quantised || c.frame.main == c.frame.cpu.get() || copy_fm_f16(c)) {
    enable();
    return;
  }
  if (rule == BatchRule::kForced) {
    if (c.params.verbosity > 0) {
      std::fprintf(stderr, "tada: FM B=2 F16 dequant failed; forcing native GPU+quant batched path\n");
    }
    enable();
    return;
  }
  if (c.params.verbosity > 0) {
    std::fprintf(stderr,
                 "tada: FM B=2 disabled (GPU+quant weights; F16 dequant failed; set ORVIKASR_TADA_FM_B2=1 to force "
                 "native)\n");
  }
  c.fm_batched_cfg = false;
}

// Runs the load in dependency order: metadata, backends, weights, bindings, scheduler, caches,
// then the batch decision. Each step that can fail returns false and leaves what was built so far
// to the context's owner.
bool load(tada_context& c, const char* path) {
  {
    // The inner scope closes the metadata before the weights are loaded from the same path. A file
    // with unusable keys is turned away before a backend is opened.
    gguf_context_ptr meta = core_gguf::open_metadata(path);
    if (!meta) return false;
    if (!core_frame::read_keys(meta.get(), key_table(), c.hp, kTag)) return false;
  }
  // A bottleneck as wide as the model counts as none. With d_model 3072, widths 0 and 3072 give
  // false and 1024 gives true.
  c.has_bottleneck = c.hp.bottleneck_dim != 0 && c.hp.bottleneck_dim != c.hp.d_model;
  c.token_ids = core_frame::last_wins(c.hp.tokens);
  c.merge_ranks = core_frame::last_wins(c.hp.merges);
  // The lists have been turned into lookup maps, so the strings need not be held twice. Later code
  // must use token_ids and merge_ranks, since hp.tokens and hp.merges are empty from here on.
  c.hp.tokens.clear();
  c.hp.merges.clear();
  if (c.params.verbosity > 0) {
    std::fprintf(stderr, "tada: %uL %ud %u/%u heads, ff=%u, vocab=%u\n", c.hp.n_layers, c.hp.d_model, c.hp.n_heads,
                 c.hp.n_kv_heads, c.hp.ff_dim, c.hp.vocab_size);
    std::fprintf(stderr, "tada: acoustic=%u, time=%u, fm_hidden=%u, fm_latent=%u\n", c.hp.acoustic_dim, c.hp.time_dim,
                 c.hp.fm_hidden, c.hp.fm_latent);
  }
  core_frame::FrameSetup setup;
  setup.tag = kTag;
  if (!c.frame.open_backends(setup, c.params.n_threads, c.params.use_gpu, core_frame::gpu_backend)) return false;
  // Must run before load_weights, which places the tensors on whatever main is by then. The native
  // switch is tested first and wins over the allow switch; with neither set, the GPU is dropped
  // and both vulkan flags stay false.
  if (c.frame.gpu && std::strstr(ggml_backend_name(c.frame.main), "Vulkan") != nullptr) {
    if (starts_with_one(orvikasr_env::value("ORVIKASR_TADA_VULKAN_NATIVE"))) {
      c.vulkan = c.vulkan_native = true;
      if (c.params.verbosity > 0) {
        std::fprintf(stderr,
                     "tada: Vulkan native path ENABLED (ORVIKASR_TADA_VULKAN_NATIVE=1) \xe2\x80\x94 computing all "
                     "graphs directly on the backend (#192).\n");
      }
    } else if (!starts_with_one(orvikasr_env::value("ORVIKASR_TADA_ALLOW_VULKAN"))) {
      std::fprintf(stderr,
                   "tada: WARNING: GPU backend '%s' is not yet supported for TADA \xe2\x80\x94 its scheduler path "
                   "miscomputes on Vulkan and produces no usable audio (issue #192). Falling back to CPU. Use "
                   "Metal/CUDA for GPU acceleration, set ORVIKASR_TADA_VULKAN_NATIVE=1 to try the native "
                   "direct-compute path, or ORVIKASR_TADA_ALLOW_VULKAN=1 to force the broken path.\n",
                   ggml_backend_name(c.frame.main));
      // The warning above still needs the GPU's name, so the reset comes after it. The reset
      // leaves main pointing at a released backend, which is why main moves to the CPU straight
      // away.
      c.frame.gpu.reset();
      c.frame.main = c.frame.cpu.get();
    } else {
      c.vulkan = true;
    }
  }
  if (c.params.verbosity > 0) {
    std::fprintf(stderr, "tada: backend=%s%s\n", ggml_backend_name(c.frame.main),
                 c.frame.main == c.frame.cpu.get() ? " (CPU)" : " + CPU fallback");
  }
  if (!core_gguf::load_weights(path, c.frame.main, kTag, c.frame.weights)) {
    std::fprintf(stderr, "tada: failed to load weights from %s\n", path);
    return false;
  }
  const auto& map = c.frame.weights.tensors;
  if (!core_frame::bind_globals(map, global_table(), c.g, kTag).ok ||
      !core_frame::bind_layers(map, layer_table(), c.hp.n_layers, c.layers, kTag).ok ||
      !core_frame::bind_layers(map, fm_block_table(), c.hp.head_layers, c.fm.blocks, kTag).ok) {
    return false;
  }
  // A file without its own output matrix shares the token embedding for the output projection.
  if (c.g.output == nullptr) c.g.output = c.g.token_embd;
  // decide_batch reads c.fm and not the globals, so these copies must come before it.
  c.fm.noisy_proj = c.g.fm_noisy;
  c.fm.cond_proj = c.g.fm_cond;
  c.fm.t_mlp0 = c.g.fm_t0;
  c.fm.t_mlp1 = c.g.fm_t1;
  c.fm.final_norm = c.g.fm_final_norm;
  c.fm.final_proj = c.g.fm_final_proj;
  c.fm.final_adaln = c.g.fm_final_adaln;
  if (!c.frame.make_scheduler(setup)) return false;
  const core_kv_cache::Types types = core_kv_cache::types_from_env(kTag);
  c.kv_capacity = kv_capacity(c.params.max_tokens);
  // Both caches are as wide as the key projections that fill them.
  if (!core_kv_cache::projections_justify(
          kTag, "the talker's caches", c.hp.head_dim, c.hp.n_kv_heads, 0,
          core_kv_cache::key_projections(c.layers, &Layer::k),
          4 * core_frame::kv_bytes(GGML_TYPE_F32, c.hp.head_dim, c.kv_capacity, c.hp.n_kv_heads, c.hp.n_layers),
          core_frame::tensor_data_bytes(map))) {
    return false;
  }
  // Both caches get the same shape and types, so one capacity value describes both. The second
  // passes its own tensor names to keep the two apart.
  if (!c.kv.alloc(c.frame.main, types.k, types.v, c.hp.head_dim, c.kv_capacity, c.hp.n_kv_heads, c.hp.n_layers) ||
      !c.kv_neg.alloc(c.frame.main, types.k, types.v, c.hp.head_dim, c.kv_capacity, c.hp.n_kv_heads, c.hp.n_layers,
                      "kv_neg_k", "kv_neg_v")) {
    std::fprintf(stderr, "tada: failed to allocate KV cache (%d ctx)\n", c.kv_capacity);
    return false;
  }
  if (c.params.verbosity > 0) std::fprintf(stderr, "tada: loaded OK, KV cache for %d tokens\n", c.kv_capacity);
  // Comes last because it needs the final main backend, the loaded weights and the bound head.
  decide_batch(c);
  return true;
}

}  // namespace

}  // namespace orvikasr::tada

extern "C" {

// Fields not assigned here keep what frame_params gave them, with false as its argument.
tada_context_params tada_context_default_params(void) {
  auto p = orvikasr::core_frame::frame_params<tada_context_params>(false);
  p.temperature = 0.6f;
  p.seed = 42;
  p.cfg_scale = 1.6f;
  p.cfg_decay = 0.9f;
  p.num_candidates = 1;
  p.top_p = 0.9f;
  p.repetition_penalty = 1.1f;
  return p;
}

tada_context* tada_init_from_file(const char* path, const tada_context_params* params) {
  // Copied before the load starts, so the caller's struct need not outlive this call. A null
  // pointer selects the defaults.
  const tada_context_params p = params != nullptr ? *params : tada_context_default_params();
  return orvikasr::core_frame::init_from_file<tada_context>(
      path, "tada",
      [&](tada_context& c) {
        c.params = p;
        c.seed = p.seed == 0 ? 42 : p.seed;
        // The generator takes only the low 32 bits, while c.seed keeps all 64. A seed of
        // 4294967303 therefore starts the same sequence as 7.
        c.rng.seed(static_cast<uint32_t>(c.seed));
        c.compute.assign(16777216, 0);
      },
      [](tada_context& c, const char* pth) { return orvikasr::tada::load(c, pth); }, tada_free);
}

int32_t tada_set_codec_path(tada_context* ctx, const char* path) {
  if (ctx == nullptr || path == nullptr) return -1;
  ctx->codec_path = path;
  tada_codec_free(ctx->codec);
  // Cleared at once, because the load below may fail and the context's destructor frees this
  // pointer again. After a failure the context has no codec, though codec_path already holds the
  // new path.
  ctx->codec = nullptr;
  const tada_codec_settings s{ctx->params.n_threads, ctx->params.verbosity};
  // The codec shares the backends only when the talker really runs on a GPU. After the Vulkan
  // fallback main equals the CPU backend, so the codec opens a CPU backend of its own.
  const bool shared =
      ctx->params.use_gpu && ctx->frame.main != nullptr && ctx->frame.cpu && ctx->frame.main != ctx->frame.cpu.get();
  ctx->codec = shared ? tada_codec_init_from_file_with_backend(path, s, ctx->frame.main, ctx->frame.cpu.get())
                      : tada_codec_init_from_file(path, s, nullptr, nullptr);
  if (ctx->codec == nullptr) {
    std::fprintf(stderr, "tada: failed to load codec from %s\n", path);
    return -1;
  }
  return 0;
}

// The destructor's body frees the codec before the members go, so a codec on shared backends is
// gone before the frame that owns them. Null is accepted, as delete ignores it.
void tada_free(tada_context* ctx) { delete ctx; }

}  // extern "C"
