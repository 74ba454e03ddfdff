// The CSM loader: backends before the metadata (a second CPU backend as the
// main one without a GPU), bindings where two tensors per layer decide, the
// Mimi upsampler matrices (read through to-float), the backbone cache typed
// and placed by the engine's switches and the depth cache, and a refusal of
// more semantic stages than quantiser stages.
#include <cstdio>
#include <new>

#include "core/files/gguf_loader.h"
#include "core/runtime/env.h"
#include "families/csm_tts/csm_tts_tables.h"
#include "ggml-cpu.h"

namespace orvikasr::csm_tts {

using namespace core_frame::table_words;

// A name's position is its slot in c.convs, and kUpsamplers holds such positions, so reordering
// this list means changing that one with it. load adds ".weight" and ".bias" to each name.
const char* const kConvNames[kConvs] = {
    "mimi.decoder.model.0.conv2", "mimi.decoder.model.2.conv2",  "mimi.decoder.model.3.blk1",
    "mimi.decoder.model.3.blk3",  "mimi.decoder.model.5.conv2",  "mimi.decoder.model.6.blk1",
    "mimi.decoder.model.6.blk3",  "mimi.decoder.model.8.conv2",  "mimi.decoder.model.9.blk1",
    "mimi.decoder.model.9.blk3",  "mimi.decoder.model.11.conv2", "mimi.decoder.model.12.blk1",
    "mimi.decoder.model.12.blk3", "mimi.decoder.model.14.conv2", "mimi.upsample.conv3"};

namespace {
constexpr const char* kTag = "csm";  // the required-tensor lines
constexpr const char* kLoadTag = "csm_tts";
// Carried by two rows of each transformer layer table, attn_norm and attn_q; the other rows there
// use kReported.
constexpr TensorKind kDecide = kFatal;
constexpr double kDim = 1 << 16;
}  // namespace

// Binds each file key to a member of Hparams with its accepted range. The five token ids have no
// range here because their limit is a vocabulary size from the same file; load checks them once
// all keys are read.
const std::vector<KeyRow<Hparams>>& key_table() {
  using H = Hparams;
  static const std::vector<KeyRow<H>> rows = {
      {"csm.backbone.n_layers", &H::bb_layers, range(1, 1024)},
      {"csm.backbone.d_model", &H::bb_d, range(1, kDim)},
      {"csm.backbone.n_heads", &H::bb_heads, range(1, 1024)},
      {"csm.backbone.n_kv_heads", &H::bb_kv_heads, range(1, 1024)},
      {"csm.backbone.head_dim", &H::bb_head_dim, range(1, 4096)},
      {"csm.backbone.ff_dim", &H::bb_ff, range(1, 1 << 18)},
      {"csm.backbone.max_pos", &H::bb_max_pos, range(1, 1 << 20)},
      {"csm.backbone.rope_theta", &H::bb_rope_theta, range(1e-3, 1e12)},
      {"csm.backbone.rms_norm_eps", &H::bb_eps, range(1e-12, 1.0)},
      {"csm.depth.n_layers", &H::dp_layers, range(1, 1024)},
      {"csm.depth.d_model", &H::dp_d, range(1, kDim)},
      {"csm.depth.n_heads", &H::dp_heads, range(1, 1024)},
      {"csm.depth.n_kv_heads", &H::dp_kv_heads, range(1, 1024)},
      {"csm.depth.head_dim", &H::dp_head_dim, range(1, 4096)},
      {"csm.depth.ff_dim", &H::dp_ff, range(1, 1 << 18)},
      {"csm.depth.backbone_hidden", &H::dp_backbone_hidden, range(1, kDim)},
      {"csm.text_vocab_size", &H::text_vocab, range(1, 1 << 24)},
      {"csm.audio_vocab_size", &H::audio_vocab, range(1, 1 << 24)},
      {"csm.audio_num_codebooks", &H::n_codebooks, range(1, 1024)},
      {"csm.audio_eos_token_id", &H::audio_eos},
      {"csm.audio_token_id", &H::audio_token},
      {"csm.bos_token_id", &H::bos},
      {"csm.codebook_eos_token_id", &H::codebook_eos},
      {"csm.codebook_pad_token_id", &H::codebook_pad},
      {"csm.mimi.dim", &H::mimi_dim, range(1, kDim)},
      {"csm.mimi.n_heads", &H::mimi_heads, range(1, 1024)},
      {"csm.mimi.n_layers", &H::mimi_layers, range(0, 1024)},
      {"csm.mimi.codebook_dim", &H::mimi_codebook_dim, range(1, kDim)},
      {"csm.mimi.codebook_size", &H::mimi_codebook_size, range(1, 1 << 20)},
      {"csm.mimi.n_quantizers", &H::mimi_quantizers, range(0, 1024)},
      {"csm.mimi.n_semantic", &H::mimi_semantic, range(0, 1024)},
      {"csm.mimi.sample_rate", &H::mimi_rate, range(1, 1 << 20)},
      {"csm.mimi.frame_rate", &H::mimi_frame_rate, range(1e-3, 1e6)},
      {"tokenizer.ggml.tokens", &H::tokens, range(0, 1 << 24)},
      {"tokenizer.ggml.merges", &H::merges, range(0, 1 << 24)},
  };
  return rows;
}

// The backbone, depth and quantiser tables all fill the same Globals, each its own members, so
// they can be bound one after another into c.g.
const std::vector<TensorRow<Globals>>& backbone_table() {
  static const std::vector<TensorRow<Globals>> rows = {
      {"backbone.audio_embd.weight", &Globals::bb_audio_embd, kReported},
      {"backbone.text_embd.weight", &Globals::bb_text_embd, kReported},
      {"backbone.output_norm.weight", &Globals::bb_norm, kReported, 0, kVec},
      {"backbone.codebook0_head.weight", &Globals::bb_head0, kReported},
  };
  return rows;
}

const std::vector<TensorRow<Globals>>& depth_table() {
  static const std::vector<TensorRow<Globals>> rows = {
      {"depth.token_embd.weight", &Globals::dp_embd, kReported},
      {"depth.projection.weight", &Globals::dp_proj, kReported},
      {"depth.output_norm.weight", &Globals::dp_norm, kReported, 0, kVec},
      {"depth.codebooks_head.weight", &Globals::dp_heads, kReported, 0, kHost},
  };
  return rows;
}

// All four projections carry kOpt, unlike the backbone and depth tables, whose rows are kReported.
const std::vector<TensorRow<Globals>>& quantizer_table() {
  static const std::vector<TensorRow<Globals>> rows = {
      {"mimi.quantizer.rvq_first.input_proj.weight", &Globals::rvq_first_in, kOpt, 0, kConv},
      {"mimi.quantizer.rvq_first.output_proj.weight", &Globals::rvq_first_out, kOpt, 0, kConv},
      {"mimi.quantizer.rvq_rest.input_proj.weight", &Globals::rvq_rest_in, kOpt, 0, kConv},
      {"mimi.quantizer.rvq_rest.output_proj.weight", &Globals::rvq_rest_out, kOpt, 0, kConv},
  };
  return rows;
}

// Both transformers use the same Layer struct, so their tables differ only in the name prefix, and
// a new tensor has to be added to both. The layer number takes the place of %u.
const std::vector<TensorRow<Layer>>& layer_table(bool depth) {
  static const std::vector<TensorRow<Layer>> bb = {
      {"backbone.blk.%u.attn_norm.weight", &Layer::attn_norm, kDecide, 0, kVec},
      {"backbone.blk.%u.attn_q.weight", &Layer::q, kDecide},
      {"backbone.blk.%u.attn_k.weight", &Layer::k, kReported},
      {"backbone.blk.%u.attn_v.weight", &Layer::v, kReported},
      {"backbone.blk.%u.attn_output.weight", &Layer::out, kReported},
      {"backbone.blk.%u.ffn_norm.weight", &Layer::ffn_norm, kReported, 0, kVec},
      {"backbone.blk.%u.ffn_gate.weight", &Layer::gate, kReported},
      {"backbone.blk.%u.ffn_up.weight", &Layer::up, kReported},
      {"backbone.blk.%u.ffn_down.weight", &Layer::down, kReported},
  };
  static const std::vector<TensorRow<Layer>> dp = {
      {"depth.blk.%u.attn_norm.weight", &Layer::attn_norm, kDecide, 0, kVec},
      {"depth.blk.%u.attn_q.weight", &Layer::q, kDecide},
      {"depth.blk.%u.attn_k.weight", &Layer::k, kReported},
      {"depth.blk.%u.attn_v.weight", &Layer::v, kReported},
      {"depth.blk.%u.attn_output.weight", &Layer::out, kReported},
      {"depth.blk.%u.ffn_norm.weight", &Layer::ffn_norm, kReported, 0, kVec},
      {"depth.blk.%u.ffn_gate.weight", &Layer::gate, kReported},
      {"depth.blk.%u.ffn_up.weight", &Layer::up, kReported},
      {"depth.blk.%u.ffn_down.weight", &Layer::down, kReported},
  };
  return depth ? dp : bb;
}

// Query, key and value come as one tensor here (attn.qkv_w), where the backbone and depth layers
// have three. The norm biases are kOpt while the norm weights are kReported.
const std::vector<TensorRow<MimiLayer>>& mimi_layer_table() {
  using M = MimiLayer;
  static const std::vector<TensorRow<M>> rows = {
      {"mimi.dec_tfm.layers.%u.norm1.weight", &M::norm1_w, kReported, 0, kVec},
      {"mimi.dec_tfm.layers.%u.norm1.bias", &M::norm1_b, kOpt, 0, kVec},
      {"mimi.dec_tfm.layers.%u.attn.qkv_w", &M::attn_in, kReported},
      {"mimi.dec_tfm.layers.%u.attn.out_w", &M::attn_out, kReported},
      {"mimi.dec_tfm.layers.%u.ls1", &M::scale1, kReported, 0, kVec},
      {"mimi.dec_tfm.layers.%u.norm2.weight", &M::norm2_w, kReported, 0, kVec},
      {"mimi.dec_tfm.layers.%u.norm2.bias", &M::norm2_b, kOpt, 0, kVec},
      {"mimi.dec_tfm.layers.%u.ffn_up_w", &M::ffn1, kReported},
      {"mimi.dec_tfm.layers.%u.ffn_down_w", &M::ffn2, kReported},
      {"mimi.dec_tfm.layers.%u.ls2", &M::scale2, kReported, 0, kVec},
  };
  return rows;
}

// The semantic stages and the remaining ones sit under different names, each group with its own
// numbering, so load binds them in two calls with separate counts.
const std::vector<TensorRow<Stage>>& stage_table(bool rest) {
  static const std::vector<TensorRow<Stage>> first = {
      {"mimi.quantizer.rvq_first.vq.layers.%u._codebook.embedding", &Stage::codebook, kOpt, 0, kHost}};
  static const std::vector<TensorRow<Stage>> others = {
      {"mimi.quantizer.rvq_rest.vq.layers.%u._codebook.embedding", &Stage::codebook, kOpt, 0, kHost}};
  return rest ? others : first;
}

// A request shortens the context but cannot lengthen it. With max_pos 2048, asking for 512 gives
// 512, while 0, a negative number or 4096 give 2048. The sign is tested first, so the cast to
// unsigned never sees a negative value.
int32_t backbone_ctx(int32_t kv_max_ctx, uint32_t max_pos) {
  return kv_max_ctx > 0 && static_cast<uint32_t>(kv_max_ctx) < max_pos ? kv_max_ctx : static_cast<int32_t>(max_pos);
}

namespace {

// Wraps the ggml call in a plain function so that it can be passed in the same place as
// gpu_backend.
ggml_backend_t second_cpu() { return ggml_backend_cpu_init(); }

// Fills the context in steps that build on each other: backends, keys, vocabulary, weights,
// bindings, upsampler matrices, scheduler and the two caches. The first failing step that is not
// optional returns false.
bool load(csm_tts_context& c, const char* path) {
  core_frame::FrameSetup setup;
  setup.tag = kLoadTag;
  if (!c.frame.open_backends(setup, c.n_threads, true, c.params.use_gpu ? core_frame::gpu_backend : second_cpu)) {
    return false;
  }
  // True when the main backend is a CPU backend other than frame.cpu, which then needs its own
  // thread count. The CPU test also matters because the setter below accepts CPU backends only.
  if (c.frame.main != c.frame.cpu.get() && ggml_backend_is_cpu(c.frame.main)) {
    ggml_backend_cpu_set_n_threads(c.frame.main, c.n_threads);
  }
  {
    // The metadata is held in this block alone and is released before the weights are loaded.
    gguf_context_ptr meta = core_gguf::open_metadata(path);
    if (!meta) {
      std::fprintf(stderr, "csm_tts: failed to open '%s'\n", path);
      return false;
    }
    if (!core_frame::read_keys(meta.get(), key_table(), c.hp, kLoadTag)) return false;
  }
  // The number of remaining stages is found further down by an unsigned subtraction. 32 quantisers
  // with 1 semantic stage leave 31, but 33 semantic ones would wrap to 4294967295.
  if (c.hp.mimi_semantic > c.hp.mimi_quantizers) {
    std::fprintf(stderr, "csm_tts: csm.mimi.n_semantic = %u is above csm.mimi.n_quantizers = %u\n", c.hp.mimi_semantic,
                 c.hp.mimi_quantizers);
    return false;
  }
  // Each token id a key names indexes its vocabulary.
  struct Id {
    const char* key;
    uint32_t id;
    // Picks the limit: the codebook ids are held against the audio vocabulary, the others, the two
    // named audio among them, against the text vocabulary.
    bool audio;
  };
  for (const Id& t :
       {Id{"csm.bos_token_id", c.hp.bos, false}, Id{"csm.audio_token_id", c.hp.audio_token, false},
        Id{"csm.audio_eos_token_id", c.hp.audio_eos, false}, Id{"csm.codebook_eos_token_id", c.hp.codebook_eos, true},
        Id{"csm.codebook_pad_token_id", c.hp.codebook_pad, true}}) {
    if (!core_frame::token_below(kLoadTag, t.key, t.id, t.audio ? "csm.audio_vocab_size" : "csm.text_vocab_size",
                                 t.audio ? c.hp.audio_vocab : c.hp.text_vocab)) {
      return false;
    }
  }
  // The list is kept in file order, so a token's index is its id; token_ids is built from the same
  // list for the other direction.
  c.tokens = c.hp.tokens;
  c.token_ids.reserve(c.tokens.size());
  c.token_ids = core_frame::last_wins(c.hp.tokens);
  c.merge_ranks = core_frame::last_wins(c.hp.merges);
  // Cleared only after the lookups above have been built from them. From here on the vocabulary is
  // read from c.tokens, as the lists in hp are empty.
  c.hp.tokens.clear();
  c.hp.merges.clear();
  if (!core_gguf::load_weights(path, c.frame.main, kLoadTag, c.frame.weights)) {
    std::fprintf(stderr, "csm_tts: failed to load weights from '%s'\n", path);
    return false;
  }
  const auto& map = c.frame.weights.tensors;
  const core_frame::BindWords words{"failed to bind weights", "missing tensor in layer"};
  // The calls are chained with ||, so the first table that cannot be bound ends the load and the
  // later ones are not tried. Layer counts come from the keys, which are range-checked by now.
  if (!core_frame::bind_globals(map, backbone_table(), c.g, kTag).ok ||
      !core_frame::bind_layers(map, layer_table(false), c.hp.bb_layers, c.backbone, kLoadTag, words).ok ||
      !core_frame::bind_globals(map, depth_table(), c.g, kTag).ok ||
      !core_frame::bind_layers(map, layer_table(true), c.hp.dp_layers, c.depth, kLoadTag, words).ok ||
      !core_frame::bind_layers(map, mimi_layer_table(), c.hp.mimi_layers, c.mimi, kTag).ok ||
      !core_frame::bind_globals(map, quantizer_table(), c.g, kTag).ok ||
      !core_frame::bind_layers(map, stage_table(false), c.hp.mimi_semantic, c.rvq_first, kTag).ok ||
      !core_frame::bind_layers(map, stage_table(true), c.hp.mimi_quantizers - c.hp.mimi_semantic, c.rvq_rest, kTag)
           .ok) {
    return false;
  }
  // These tensors are looked up without a demand: a missing one leaves a null pointer, and the
  // load goes on.
  for (int32_t i = 0; i < kConvs; ++i) {
    const std::string base = kConvNames[i];
    c.convs[i].w = core_gguf::try_get(map, (base + ".weight").c_str());
    c.convs[i].b = core_gguf::try_get(map, (base + ".bias").c_str());
  }
  // ups and which grow together, because absent upsamplers are skipped. If the first is missing,
  // ups[0] is the second one, and which[0] remembers its slot in c.convs.
  std::vector<const ggml_tensor*> ups;
  std::vector<int32_t> which;
  for (int32_t i : kUpsamplers) {
    if (c.convs[i].w != nullptr) {
      ups.push_back(c.convs[i].w);
      which.push_back(i);
    }
  }
  // Prepared copies are an extra: when there is nothing to build or the build fails, prepared is
  // left alone and loading continues.
  if (!ups.empty() && c.upsamplers.build(ups, c.frame.main, kLoadTag)) {
    for (size_t k = 0; k < which.size(); ++k) c.convs[which[k]].prepared = c.upsamplers.copies[k];
  }
  if (!c.frame.make_scheduler(setup)) return false;
  // Both caches are as wide as the key projections that fill them.
  c.backbone_len = backbone_ctx(c.params.kv_max_ctx, c.hp.bb_max_pos);
  const uint64_t data = core_frame::tensor_data_bytes(map);
  // Lets a refusal name the cause of the size: the file's key when the full length is used,
  // otherwise the shorter context the caller asked for.
  const std::string backbone_sized_by = static_cast<uint32_t>(c.backbone_len) == c.hp.bb_max_pos
                                            ? "csm.backbone.max_pos = " + std::to_string(c.hp.bb_max_pos)
                                            : "a context of " + std::to_string(c.backbone_len) + " asked for";
  // Both caches are weighed against the key projections and the amount of tensor data in the file
  // before anything is allocated, so large numbers in the keys alone cannot claim memory. The
  // backbone is estimated as F32, the depth cache as the F16 it is allocated with below.
  if (!core_kv_cache::projections_justify(
          kTag, "the backbone's cache", c.hp.bb_head_dim, c.hp.bb_kv_heads, 0,
          core_kv_cache::key_projections(c.backbone, &Layer::k),
          2 * core_frame::kv_bytes(GGML_TYPE_F32, c.hp.bb_head_dim, c.backbone_len, c.hp.bb_kv_heads, c.hp.bb_layers),
          data, backbone_sized_by) ||
      !core_kv_cache::projections_justify(
          kTag, "the depth decoder's cache", c.hp.dp_head_dim, c.hp.dp_kv_heads, 0,
          core_kv_cache::key_projections(c.depth, &Layer::k),
          2 * core_frame::kv_bytes(GGML_TYPE_F16, c.hp.dp_head_dim, c.hp.n_codebooks + 1, c.hp.dp_kv_heads,
                                   c.hp.dp_layers),
          data)) {
    return false;
  }
  // The size limit stands first in the condition, so init is not called for a cache above
  // kMaxKvBytes.
  if (core_frame::kv_bytes(GGML_TYPE_F32, c.hp.bb_head_dim, c.backbone_len, c.hp.bb_kv_heads, c.hp.bb_layers) * 2 >
          core_frame::kMaxKvBytes ||
      !core_kv_cache::init(c.backbone_kv, kLoadTag, c.frame.main, c.frame.cpu.get(), static_cast<int>(c.hp.bb_head_dim),
                           c.backbone_len, static_cast<int>(c.hp.bb_kv_heads), static_cast<int>(c.hp.bb_layers))) {
    std::fprintf(stderr, "csm_tts: failed to allocate backbone KV cache\n");
    return false;
  }
  // The depth cache needs one position more than there are codebooks, so 32 codebooks give 33. Its
  // length does not depend on kv_max_ctx.
  if (!c.depth_kv.alloc(core_kv_cache::placement("csm_tts_depth", c.frame.main, c.frame.cpu.get()), GGML_TYPE_F16, GGML_TYPE_F16, c.hp.dp_head_dim,
                        c.hp.n_codebooks + 1, c.hp.dp_kv_heads, c.hp.dp_layers)) {
    std::fprintf(stderr, "csm_tts: failed to allocate depth decoder KV cache\n");
    return false;
  }
  if (c.params.verbosity > 0) {
    std::fprintf(stderr, "csm_tts: loaded backbone %uL/%ud/%uH + depth %uL/%ud/%uH\n", c.hp.bb_layers, c.hp.bb_d,
                 c.hp.bb_heads, c.hp.dp_layers, c.hp.dp_d, c.hp.dp_heads);
    std::fprintf(stderr, "csm_tts: mimi %uL/%ud, codebooks=%u, audio_vocab=%u, text_vocab=%u\n", c.hp.mimi_layers,
                 c.hp.mimi_dim, c.hp.n_codebooks, c.hp.audio_vocab, c.hp.text_vocab);
  }
  return true;
}

}  // namespace

}  // namespace orvikasr::csm_tts

extern "C" {

// Starts from the shared frame defaults and then sets the two sampling values particular to this
// family.
csm_tts_context_params csm_tts_context_default_params(void) {
  auto p = orvikasr::core_frame::frame_params<csm_tts_context_params>(false);
  p.temperature = 0.9f;
  p.top_k = 50;
  return p;
}

// Null parameters mean the defaults. They are copied into the context, so the caller's struct need
// not outlive the call.
csm_tts_context* csm_tts_init_from_file(const char* path, const csm_tts_context_params* params) {
  const csm_tts_context_params p = params != nullptr ? *params : csm_tts_context_default_params();
  return orvikasr::core_frame::init_from_file<csm_tts_context>(
      path, "csm_tts",
      [&](csm_tts_context& c) {
        c.params = p;
        c.n_threads = orvikasr::core_frame::frame_threads(p.n_threads);
        // Zero means no seed was given and selects the built-in one, so zero itself cannot be
        // asked for as a seed.
        c.seed = p.seed != 0 ? static_cast<uint64_t>(p.seed) : orvikasr::csm_tts::kBuiltinSeed;
      },
      [](csm_tts_context& c, const char* pth) { return orvikasr::csm_tts::load(c, pth); }, csm_tts_free);
}

// The members release themselves through their destructors, in reverse order of declaration, so
// their order in the struct matters. Deleting null does nothing.
void csm_tts_free(csm_tts_context* ctx) { delete ctx; }

}  // extern "C"
