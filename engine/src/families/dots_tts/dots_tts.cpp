// The Dots TTS loader: keys read by type, the newline tokenizer, one weight
// load with optional bindings and two fallbacks, the latent statistics
// (checked against each other), two zeroed F16 caches, and the vocoder and
// CAM++ speaker side files, each released before a new one loads.
#include <cmath>
#include <cstdio>
#include <new>

#include "core/decoding/kv_cache.h"
#include "core/files/gguf_loader.h"
#include "core/runtime/env.h"
#include "families/dots_tts/dots_tts_tables.h"
#include "gguf.h"

namespace orvikasr::dots_tts {

using namespace core_frame::table_words;

namespace {
constexpr const char* kTag = "dots_tts";
constexpr double kDim = 1 << 16;
}  // namespace

const std::vector<KeyRow<Hparams>>& key_table() {
  static const std::vector<KeyRow<Hparams>> rows = {
      {"dots.llm.n_layers", &Hparams::llm_layers, range(1, 1024)},
      {"dots.llm.hidden_size", &Hparams::llm_hidden, range(1, kDim)},
      {"dots.llm.intermediate_size", &Hparams::llm_ff, range(1, 1 << 18)},
      {"dots.llm.n_heads", &Hparams::llm_heads, range(1, 1024)},
      {"dots.llm.n_kv_heads", &Hparams::llm_kv_heads, range(1, 1024)},
      {"dots.llm.vocab_size", &Hparams::vocab_size, range(1, 1 << 24)},
      {"dots.llm.rope_theta", &Hparams::llm_rope_theta, range(1e-3, 1e12), kExact},
      {"dots.llm.rms_norm_eps", &Hparams::llm_norm_eps, range(1e-12, 1.0), kExact},
      {"dots.penc.n_layers", &Hparams::penc_layers, range(1, 1024)},
      {"dots.penc.hidden_size", &Hparams::penc_hidden, range(1, kDim)},
      {"dots.penc.ffn_hidden_size", &Hparams::penc_ff, range(1, 1 << 18)},
      {"dots.penc.n_heads", &Hparams::penc_heads, range(1, 1024)},
      {"dots.penc.input_dim", &Hparams::penc_input_dim, range(1, kDim)},
      {"dots.penc.rope_theta", &Hparams::penc_rope_theta, range(1e-3, 1e12), kExact},
      {"dots.dit.n_layers", &Hparams::dit_layers, range(0, 1024)},
      {"dots.dit.hidden_size", &Hparams::dit_hidden, range(1, kDim)},
      {"dots.dit.ffn_hidden_size", &Hparams::dit_ff, range(1, 1 << 18)},
      {"dots.dit.n_heads", &Hparams::dit_heads, range(1, 1024)},
      {"dots.dit.rope_theta", &Hparams::dit_rope_theta, range(1e-3, 1e12), kExact},
      {"dots.latent_dim", &Hparams::latent_dim, range(1, kDim)},
      {"dots.patch_size", &Hparams::patch_size, range(1, 4096)},
      {"dots.cfg_droprate", &Hparams::cfg_droprate, range(0, 1), kExact},
      {"dots.spk_dim", &Hparams::spk_dim, range(1, kDim)},
      {"dots.token.audio_gen_span", &Hparams::audio_gen_span},
      {"dots.token.audio_comp_span", &Hparams::audio_comp_span},
      {"dots.token.text_cond_end", &Hparams::text_cond_end},
      {"dots.tokenizer.tokens", &Hparams::tokens, {}, kExact},
      {"dots.tokenizer.merges", &Hparams::merges, {}, kExact},
  };
  return rows;
}

const std::vector<TensorRow<Globals>>& global_table() {
  using G = Globals;
  static const std::vector<TensorRow<G>> rows = {
      {"dots.llm.tok_emb.weight", &G::tok_emb, kOpt},
      {"dots.llm.norm.weight", &G::norm, kOpt, 0, kVec},
      {"dots.llm.lm_head.weight", &G::lm_head, kOpt},
      {"dots.penc.in_proj.weight", &G::penc_in_w, kOpt},
      {"dots.penc.in_proj.bias", &G::penc_in_b, kOpt, 0, kVec},
      {"dots.penc.out_proj.weight", &G::penc_out_w, kOpt},
      {"dots.penc.out_proj.bias", &G::penc_out_b, kOpt, 0, kVec},
      {"dots.penc.ds_conv.weight", &G::penc_ds_w, kOpt, 0, kConv},
      {"dots.penc.ds_conv.bias", &G::penc_ds_b, kOpt, 0, kVec},
      {"dots.penc.final_norm.weight", &G::penc_norm, kOpt, 0, kVec},
      {"dots.dit.time_emb.mlp.0.weight", &G::t_mlp0_w, kOpt},
      {"dots.dit.time_emb.mlp.0.bias", &G::t_mlp0_b, kOpt, 0, kVec},
      {"dots.dit.time_emb.mlp.2.weight", &G::t_mlp2_w, kOpt},
      {"dots.dit.time_emb.mlp.2.bias", &G::t_mlp2_b, kOpt, 0, kVec},
      {"dots.dit.in_proj.weight", &G::dit_in_w, kOpt},
      {"dots.dit.in_proj.bias", &G::dit_in_b, kOpt, 0, kVec},
      {"dots.dit.final_norm.weight", &G::dit_norm, kOpt, 0, kVec},
      {"dots.dit.final_adaln.weight", &G::final_adaln_w, kOpt},
      {"dots.dit.final_adaln.bias", &G::final_adaln_b, kOpt, 0, kVec},
      {"dots.dit.final_proj.weight", &G::final_proj_w, kOpt},
      {"dots.dit.final_proj.bias", &G::final_proj_b, kOpt, 0, kVec},
      {"dots.hidden_proj.weight", &G::hidden_proj_w, kOpt},
      {"dots.hidden_proj.bias", &G::hidden_proj_b, kOpt, 0, kVec},
      {"dots.latent_proj.weight", &G::latent_proj_w, kOpt},
      {"dots.latent_proj.bias", &G::latent_proj_b, kOpt, 0, kVec},
      {"dots.coordinate_proj.weight", &G::coord_proj_w, kOpt},
      {"dots.coordinate_proj.bias", &G::coord_proj_b, kOpt, 0, kVec},
      {"dots.xvec_proj.0.weight", &G::xvec0_w, kOpt},
      {"dots.xvec_proj.0.bias", &G::xvec0_b, kOpt, 0, kVec},
      {"dots.xvec_proj.1.weight", &G::xvec1_w, kOpt},
      {"dots.xvec_proj.1.bias", &G::xvec1_b, kOpt, 0, kVec},
      {"dots.eos_proj.0.weight", &G::eos0_w, kOpt},
      {"dots.eos_proj.0.bias", &G::eos0_b, kOpt, 0, kVec},
      {"dots.eos_proj.2.weight", &G::eos2_w, kOpt},
      {"dots.eos_proj.2.bias", &G::eos2_b, kOpt, 0, kVec},
      {"dots.latent_stats.mean", &G::stats_mean, kOpt, 0, kHost},
      {"dots.latent_stats.std", &G::stats_std, kOpt, 0, kHost},
      {"dots.latent_stats.var", &G::stats_var, kOpt, 0, kHost},
  };
  return rows;
}

const std::vector<TensorRow<LlmLayer>>& llm_layer_table() {
  using L = LlmLayer;
  static const std::vector<TensorRow<L>> rows = {
      {"dots.llm.layers.%u.q_proj.weight", &L::q, kOpt},
      {"dots.llm.layers.%u.k_proj.weight", &L::k, kOpt},
      {"dots.llm.layers.%u.v_proj.weight", &L::v, kOpt},
      {"dots.llm.layers.%u.o_proj.weight", &L::out, kOpt},
      {"dots.llm.layers.%u.q_proj.bias", &L::q_bias, kOpt, 0, kVec},
      {"dots.llm.layers.%u.k_proj.bias", &L::k_bias, kOpt, 0, kVec},
      {"dots.llm.layers.%u.v_proj.bias", &L::v_bias, kOpt, 0, kVec},
      {"dots.llm.layers.%u.q_norm.weight", &L::q_norm, kOpt, 0, kVec},
      {"dots.llm.layers.%u.k_norm.weight", &L::k_norm, kOpt, 0, kVec},
      {"dots.llm.layers.%u.gate.weight", &L::gate, kOpt},
      {"dots.llm.layers.%u.up.weight", &L::up, kOpt},
      {"dots.llm.layers.%u.down.weight", &L::down, kOpt},
      {"dots.llm.layers.%u.attn_norm.weight", &L::attn_norm, kOpt, 0, kVec},
      {"dots.llm.layers.%u.ffn_norm.weight", &L::ffn_norm, kOpt, 0, kVec},
  };
  return rows;
}

const std::vector<TensorRow<PencLayer>>& penc_layer_table() {
  using L = PencLayer;
  static const std::vector<TensorRow<L>> rows = {
      {"dots.penc.layers.%u.q_proj.weight", &L::wq, kOpt},
      {"dots.penc.layers.%u.k_proj.weight", &L::wk, kOpt},
      {"dots.penc.layers.%u.v_proj.weight", &L::wv, kOpt},
      {"dots.penc.layers.%u.o_proj.weight", &L::wo, kOpt},
      {"dots.penc.layers.%u.o_proj.bias", &L::bo, kOpt, 0, kVec},
      {"dots.penc.layers.%u.q_norm.weight", &L::q_norm, kOpt, 0, kVec},
      {"dots.penc.layers.%u.k_norm.weight", &L::k_norm, kOpt, 0, kVec},
      {"dots.penc.layers.%u.ffn_up.weight", &L::up_w, kOpt},
      {"dots.penc.layers.%u.ffn_up.bias", &L::up_b, kOpt, 0, kVec},
      {"dots.penc.layers.%u.ffn_down.weight", &L::down_w, kOpt},
      {"dots.penc.layers.%u.ffn_down.bias", &L::down_b, kOpt, 0, kVec},
      {"dots.penc.layers.%u.attn_norm.weight", &L::attn_norm, kOpt, 0, kVec},
      {"dots.penc.layers.%u.ffn_norm.weight", &L::ffn_norm, kOpt, 0, kVec},
  };
  return rows;
}

const std::vector<TensorRow<DitBlock>>& dit_block_table() {
  using L = DitBlock;
  static const std::vector<TensorRow<L>> rows = {
      {"dots.dit.blk.%u.adaln.weight", &L::adaln_w, kOpt},
      {"dots.dit.blk.%u.adaln.bias", &L::adaln_b, kOpt, 0, kVec},
      {"dots.dit.blk.%u.q_proj.weight", &L::wq, kOpt},
      {"dots.dit.blk.%u.k_proj.weight", &L::wk, kOpt},
      {"dots.dit.blk.%u.v_proj.weight", &L::wv, kOpt},
      {"dots.dit.blk.%u.o_proj.weight", &L::wo, kOpt},
      {"dots.dit.blk.%u.o_proj.bias", &L::bo, kOpt, 0, kVec},
      {"dots.dit.blk.%u.q_norm.weight", &L::q_norm, kOpt, 0, kVec},
      {"dots.dit.blk.%u.k_norm.weight", &L::k_norm, kOpt, 0, kVec},
      {"dots.dit.blk.%u.ffn_up.weight", &L::up_w, kOpt},
      {"dots.dit.blk.%u.ffn_up.bias", &L::up_b, kOpt, 0, kVec},
      {"dots.dit.blk.%u.ffn_down.weight", &L::down_w, kOpt},
      {"dots.dit.blk.%u.ffn_down.bias", &L::down_b, kOpt, 0, kVec},
      {"dots.dit.blk.%u.attn_norm.weight", &L::attn_norm, kOpt, 0, kVec},
      {"dots.dit.blk.%u.ffn_norm.weight", &L::ffn_norm, kOpt, 0, kVec},
  };
  return rows;
}

std::vector<std::string> vocoder_names(uint32_t n_stages) {
  const std::string v = "dots.voc.";
  std::vector<std::string> n = {v + "post_proj.weight",    v + "post_proj.bias",        v + "dec_mi_layer.0.weight",
                                v + "dec_mi_layer.0.bias", v + "dec_mi_layer.2.weight", v + "dec_mi_layer.2.bias"};
  for (int l = 0; l < 4; ++l) {
    for (const char* p : {"weight_ih_l", "weight_hh_l", "bias_ih_l", "bias_hh_l"}) {
      n.push_back(v + "dec_mi_layer.1.lstm." + p + std::to_string(l));
    }
  }
  n.push_back(v + "decoder.conv_pre.weight");
  n.push_back(v + "decoder.conv_pre.bias");
  for (uint32_t j = 0; j < n_stages && j < static_cast<uint32_t>(kMaxStages); ++j) {
    n.push_back(v + "decoder.ups." + std::to_string(j) + ".0.weight");
    n.push_back(v + "decoder.ups." + std::to_string(j) + ".0.bias");
  }
  for (int i = 0; i < kResBlocks; ++i) {
    const std::string r = v + "decoder.resblocks." + std::to_string(i) + ".";
    for (int a = 0; a < 6; ++a) {
      const std::string act = r + "activations." + std::to_string(a) + ".";
      for (const char* p : {"act.alpha", "act.beta", "upsample.filter", "downsample.lowpass.filter"})
        n.push_back(act + p);
    }
    for (int c = 0; c < 3; ++c) {
      for (const char* p : {"convs1.", "convs2."}) {
        n.push_back(r + p + std::to_string(c) + ".weight");
        n.push_back(r + p + std::to_string(c) + ".bias");
      }
    }
  }
  for (const char* p : {"activation_post.act.alpha", "activation_post.act.beta", "activation_post.upsample.filter",
                        "activation_post.downsample.lowpass.filter", "conv_post.weight"}) {
    n.push_back(v + "decoder." + p);
  }
  return n;
}

ggml_tensor* Vocoder::get(const std::string& name) const {
  auto it = slots.find(name);
  return it == slots.end() ? nullptr : it->second;
}

std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

namespace {

bool load_stats(dots_tts_context& c) {
  const Globals& g = c.g;
  const ggml_tensor* spread = g.stats_std != nullptr ? g.stats_std : g.stats_var;
  if (g.stats_mean == nullptr || spread == nullptr) {
    if (c.params.verbosity >= 1) {
      std::fprintf(stderr, "dots_tts: WARNING no latent_stats \xe2\x80\x94 latents will NOT be denormalized\n");
    }
    return true;
  }
  const int64_t n = ggml_nelements(g.stats_mean);
  if (ggml_nelements(spread) < n) {
    std::fprintf(stderr, "dots_tts: %s holds %lld values, fewer than the %lld of dots.latent_stats.mean\n",
                 spread->name, static_cast<long long>(ggml_nelements(spread)), static_cast<long long>(n));
    return false;
  }
  std::vector<float> mean;
  std::vector<float> sd;
  if (!core_frame::read_floats(g.stats_mean, mean, kTag) || !core_frame::read_floats(spread, sd, kTag)) return false;
  sd.resize(static_cast<size_t>(n));
  if (g.stats_std == nullptr) {
    for (float& v : sd) v = std::sqrt(v);
  }
  c.latent_mean = std::move(mean);
  c.latent_std = std::move(sd);
  if (c.params.verbosity >= 2) {
    std::fprintf(stderr, "dots_tts: latent_stats loaded (%d dims, %s)\n", static_cast<int32_t>(n),
                 g.stats_std != nullptr ? "std" : "var\xe2\x86\x92std");
  }
  return true;
}

bool load(dots_tts_context& c, const char* path) {
  const uint32_t seed = static_cast<uint32_t>(c.params.seed == 0 ? 42 : c.params.seed);
  c.rng.seed(seed);
  core_frame::FrameSetup setup;
  setup.tag = kTag;
  setup.quote_path = false;
  const bool force_cpu =
      orvikasr_env::truth(orvikasr_env::value("ORVIKASR_DOTS_TTS_CPU"), orvikasr_env::Rule::kFirstCharNotZero);
  if (!c.frame.open_backends(setup, c.params.n_threads, c.params.use_gpu && !force_cpu, core_frame::gpu_backend)) {
    return false;
  }
  if (c.params.verbosity > 0) std::fprintf(stderr, "dots_tts: backend = %s\n", ggml_backend_name(c.frame.main));
  {
    gguf_context_ptr meta = core_gguf::init_gguf(path, true, nullptr, "dots_tts");
    if (!meta) {
      std::fprintf(stderr, "dots_tts: failed to open %s\n", path);
      return false;
    }
    if (!core_frame::read_keys(meta.get(), key_table(), c.hp, kTag)) return false;
    const bool have_tok = gguf_find_key(meta.get(), "dots.tokenizer.tokens") >= 0 &&
                          gguf_find_key(meta.get(), "dots.tokenizer.merges") >= 0;
    c.llm_head_dim = c.hp.llm_hidden / c.hp.llm_heads;
    c.penc_head_dim = c.hp.penc_hidden / c.hp.penc_heads;
    c.dit_head_dim = c.hp.dit_hidden / c.hp.dit_heads;
    if (c.params.verbosity > 0) {
      std::fprintf(stderr, "dots_tts: LLM %uL h=%u Q=%u KV=%u vocab=%u\n", c.hp.llm_layers, c.hp.llm_hidden,
                   c.hp.llm_heads, c.hp.llm_kv_heads, c.hp.vocab_size);
      std::fprintf(stderr, "dots_tts: PatchEncoder %uL h=%u heads=%u\n", c.hp.penc_layers, c.hp.penc_hidden,
                   c.hp.penc_heads);
      std::fprintf(stderr, "dots_tts: DiT %uL h=%u heads=%u\n", c.hp.dit_layers, c.hp.dit_hidden, c.hp.dit_heads);
      std::fprintf(stderr, "dots_tts: latent_dim=%d patch_size=%d\n", static_cast<int32_t>(c.hp.latent_dim),
                   static_cast<int32_t>(c.hp.patch_size));
    }
    if (!have_tok) {
      std::fprintf(stderr, "dots_tts: WARNING: tokenizer not found in GGUF\n");
    } else {
      c.tokens = split_lines(c.hp.tokens);
      c.token_ids = core_frame::last_wins(c.tokens);
      c.merge_ranks = core_frame::last_wins(split_lines(c.hp.merges));
      if (c.params.verbosity > 0) {
        std::fprintf(stderr, "dots_tts: tokenizer %d tokens, %d merges\n", static_cast<int32_t>(c.tokens.size()),
                     static_cast<int32_t>(split_lines(c.hp.merges).size()));
      }
    }
    c.hp.tokens.clear();
    c.hp.merges.clear();
  }
  if (!c.frame.load(setup, path)) return false;
  const auto& map = c.frame.weights.tensors;
  // Each tensor may be absent, but a file with none under "dots." is no
  // model of this family.
  if (!core_frame::holds_model(map, {"dots."}, global_table().front().name, kTag)) return false;
  if (!core_frame::bind_globals(map, global_table(), c.g, kTag).ok) return false;
  if (c.g.lm_head == nullptr) c.g.lm_head = c.g.tok_emb;
  if (c.g.final_adaln_w == nullptr) c.g.final_adaln_w = core_gguf::try_get(map, "dots.dit.output_layer.adaln.weight");
  if (c.g.final_adaln_b == nullptr) c.g.final_adaln_b = core_gguf::try_get(map, "dots.dit.output_layer.adaln.bias");
  if (!core_frame::bind_layers(map, llm_layer_table(), c.hp.llm_layers, c.llm, kTag).ok ||
      !core_frame::bind_layers(map, penc_layer_table(), c.hp.penc_layers, c.penc, kTag).ok ||
      !core_frame::bind_layers(map, dit_block_table(), c.hp.dit_layers, c.dit, kTag).ok) {
    return false;
  }
  if (!load_stats(c)) return false;
  if (c.params.verbosity >= 1) {
    const size_t bytes = c.frame.weights.buf ? ggml_backend_buffer_get_size(c.frame.weights.buf.get()) : 0;
    std::fprintf(stderr, "dots_tts: core model loaded (%.1f MiB)\n", static_cast<double>(bytes) / 1048576.0);
  }
  // Both caches are as wide as the key projections that fill them.
  const uint64_t data = core_frame::tensor_data_bytes(map);
  if (!core_kv_cache::projections_justify(
          kTag, "the language model's cache", c.llm_head_dim, c.hp.llm_kv_heads, 0,
          core_kv_cache::key_projections(c.llm, &LlmLayer::k),
          2 * core_frame::kv_bytes(GGML_TYPE_F16, c.llm_head_dim, kLlmCtx, c.hp.llm_kv_heads, c.hp.llm_layers), data) ||
      !core_kv_cache::projections_justify(
          kTag, "the patch encoder's cache", c.penc_head_dim, c.hp.penc_heads, 0,
          core_kv_cache::key_projections(c.penc, &PencLayer::wk),
          2 * core_frame::kv_bytes(GGML_TYPE_F16, c.penc_head_dim, kPencCtx, c.hp.penc_heads, c.hp.penc_layers),
          data)) {
    return false;
  }
  if (!c.llm_kv.alloc(c.frame.main, GGML_TYPE_F16, GGML_TYPE_F16, c.llm_head_dim, kLlmCtx, c.hp.llm_kv_heads,
                      c.hp.llm_layers)) {
    std::fprintf(stderr, "dots_tts: failed to init LLM KV cache\n");
    return false;
  }
  if (!c.penc_kv.alloc(c.frame.main, GGML_TYPE_F16, GGML_TYPE_F16, c.penc_head_dim, kPencCtx, c.hp.penc_heads,
                       c.hp.penc_layers)) {
    std::fprintf(stderr, "dots_tts: failed to init PatchEncoder KV cache\n");
    return false;
  }
  if (c.params.verbosity > 0) std::fprintf(stderr, "dots_tts: ready (LLM KV %d, PEnc KV %d)\n", kLlmCtx, kPencCtx);
  return true;
}

int32_t set_vocoder(dots_tts_context& c, const char* path) {
  c.vocoder.reset();  // the earlier vocoder goes first
  c.vocoder_loaded = false;
  auto v = std::make_unique<Vocoder>();
  {
    gguf_context_ptr meta = core_gguf::init_gguf(path, true, nullptr, "dots_tts");
    if (!meta) return -1;
    const std::vector<KeyRow<VocoderHparams>> rows = {
        {"dots.voc.sample_rate", &VocoderHparams::sample_rate, range(1, 1 << 20)},
        {"dots.voc.latent_dim", &VocoderHparams::latent_dim, range(1, 1 << 16)},
        {"dots.voc.upsample_initial_channel", &VocoderHparams::upsample_initial_channel, range(1, 1 << 16)},
        {"dots.voc.mi_num_layers", &VocoderHparams::mi_num_layers, range(0, 64)},
    };
    if (!core_frame::read_keys(meta.get(), rows, v->hp, "dots_voc")) return -1;
    bool present = false;
    if (!core_frame::read_i32_array(meta.get(), "dots.voc.upsample_rates", v->upsample_rates, present, "dots_voc") ||
        !core_frame::read_i32_array(meta.get(), "dots.voc.upsample_kernel_sizes", v->upsample_kernels, present,
                                    "dots_voc")) {
      return -1;
    }
  }
  if (v->upsample_rates.size() > static_cast<size_t>(kMaxStages)) {
    std::fprintf(stderr, "dots_tts: vocoder has %zu upsampling rates, at most %d are supported\n",
                 v->upsample_rates.size(), kMaxStages);
    return -1;
  }
  if (!core_gguf::load_weights(path, c.frame.main, "dots_voc", v->weights)) return -1;
  v->n_stages = static_cast<uint32_t>(v->upsample_rates.size());
  for (const std::string& n : vocoder_names(v->n_stages))
    v->slots[n] = core_gguf::try_get(v->weights.tensors, n.c_str());
  if (c.params.verbosity > 0) {
    const size_t bytes = v->weights.buf ? ggml_backend_buffer_get_size(v->weights.buf.get()) : 0;
    std::fprintf(stderr, "dots_tts: vocoder loaded (%.1f MiB, %u Hz, %u stages)\n",
                 static_cast<double>(bytes) / 1048576.0, v->hp.sample_rate, v->n_stages);
    int32_t missing = 0;
    if (v->get("dots.voc.decoder.conv_pre.weight") == nullptr) {
      std::fprintf(stderr, "  MISSING: conv_pre_w\n");
      ++missing;
    }
    if (v->get("dots.voc.decoder.conv_post.weight") == nullptr) {
      std::fprintf(stderr, "  MISSING: post_conv_w\n");
      ++missing;
    }
    for (uint32_t j = 0; j < v->n_stages; ++j) {
      if (v->get("dots.voc.decoder.ups." + std::to_string(j) + ".0.weight") == nullptr) {
        std::fprintf(stderr, "  MISSING: ups_w[%u]\n", j);
        ++missing;
      }
    }
    if (missing > 0) std::fprintf(stderr, "dots_tts: WARNING: %d vocoder tensors missing\n", missing);
  }
  c.vocoder = std::move(v);
  c.vocoder_loaded = true;
  return 0;
}

int32_t set_speaker(dots_tts_context& c, const char* path) {
  c.speaker.reset();  // the earlier speaker weights go first
  c.speaker_loaded = false;
  auto s = std::make_unique<Speaker>();
  if (!core_gguf::load_weights(path, c.frame.main, "dots-spk", s->weights)) {
    std::fprintf(stderr, "dots_tts: failed to load speaker encoder %s\n", path);
    return -1;
  }
  s->cam = core_campplus::bind(s->weights.tensors, kSpeakerPrefix);
  const bool ok = s->cam.core_present();
  c.speaker = std::move(s);  // kept until free even when the core check fails
  if (!ok) {
    std::fprintf(stderr, "dots_tts: CAM++ core tensor '%s' is missing\n",
                 c.speaker->cam.missing_core(kSpeakerPrefix).c_str());
    std::fprintf(stderr, "dots_tts: CAM++ bind failed (missing core tensors)\n");
    return -1;
  }
  c.speaker_loaded = true;
  if (c.params.verbosity > 0) std::fprintf(stderr, "dots_tts: CAM++ speaker encoder loaded (%s)\n", path);
  return 0;
}

template <typename F>
int32_t guarded(dots_tts_context* ctx, const char* path, std::string dots_tts_context::*stored, F f) {
  if (ctx == nullptr || path == nullptr) return -1;
  ctx->*stored = path;
  try {
    return f(*ctx, path);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "dots_tts: out of memory while loading '%s'\n", path);
    return -1;
  }
}

}  // namespace

}  // namespace orvikasr::dots_tts

extern "C" {

dots_tts_context_params dots_tts_context_default_params(void) {
  auto p = orvikasr::core_frame::frame_params<dots_tts_context_params>(false);
  p.temperature = 0.7f;
  p.seed = 42;
  p.synth_i1 = 256;
  p.synth_i2 = 16;
  p.synth_f1 = 3.0f;
  p.synth_f2 = 0.8f;
  return p;
}

dots_tts_context* dots_tts_init_from_file(const char* path, const dots_tts_context_params* params) {
  if (path == nullptr || path[0] == '\0') return nullptr;
  const dots_tts_context_params p = params != nullptr ? *params : dots_tts_context_default_params();
  return orvikasr::core_frame::init_with_params(path, "dots_tts", p, orvikasr::dots_tts::load, dots_tts_free);
}

int32_t dots_tts_set_vocoder_path(dots_tts_context* ctx, const char* path) {
  return orvikasr::dots_tts::guarded(ctx, path, &dots_tts_context::vocoder_path, orvikasr::dots_tts::set_vocoder);
}

int32_t dots_tts_set_speaker_path(dots_tts_context* ctx, const char* path) {
  return orvikasr::dots_tts::guarded(ctx, path, &dots_tts_context::speaker_path, orvikasr::dots_tts::set_speaker);
}

void dots_tts_free(dots_tts_context* ctx) { delete ctx; }

}  // extern "C"
