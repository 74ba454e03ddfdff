// The MeloTTS loader: keys with their defaults (the counts that size the
// binding loops ranged, the flow counts held to their index tables), the
// text tables, every weight on the main backend bound by name (a missing
// one named and left null), the upsampling weights baked into matrices, the
// scheduler and the F32 weight cache.
#include <cmath>
#include <cstdio>

#include "core/files/gguf_loader.h"
#include "core/files/key_table.h"
#include "core/runtime/compute_alloc.h"
#include "families/melotts/melotts_bert.h"
#include "families/melotts/melotts_tables.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr::melotts {

namespace {

constexpr const char* kTag = "melotts";
constexpr uint32_t kMaxLayers = 256;
constexpr uint32_t kMaxStages = 16;

using Map = std::map<std::string, ggml_tensor*>;

// Must succeed before anything else uses the counts: read_decoder_lists loops over the upsampling
// stages, and bind_model sizes its vectors from the layer, stage and flow counts. The two flow
// counts also index kSdpFlowIndex and kFlowBlockIndex in bind_model, so a count beyond those
// tables would read past their end.
bool read_hparams(const gguf_context* g, Hparams& h) {
  // Each row pairs a metadata key with a member pointer, so a new hyper-parameter needs one row
  // here. A count that sizes a loop or indexes a table also needs a check in the return expression
  // below.
  static const std::vector<core_keys::Key<Hparams>> keys = {
      {"melotts.hidden_channels", &Hparams::hidden_channels},
      {"melotts.inter_channels", &Hparams::inter_channels},
      {"melotts.filter_channels", &Hparams::filter_channels},
      {"melotts.n_heads", &Hparams::n_heads},
      {"melotts.head_dim", &Hparams::head_dim},
      {"melotts.n_layers_enc", &Hparams::n_layers_enc},
      {"melotts.n_layers_trans_flow", &Hparams::n_layers_trans_flow},
      {"melotts.n_flow_blocks", &Hparams::n_flow_blocks},
      {"melotts.n_upsample_stages", &Hparams::n_upsample_stages},
      {"melotts.upsample_initial_channel", &Hparams::upsample_initial_channel},
      {"melotts.num_symbols", &Hparams::num_symbols},
      {"melotts.num_tones", &Hparams::num_tones},
      {"melotts.num_languages", &Hparams::num_languages},
      {"melotts.n_speakers", &Hparams::n_speakers},
      {"melotts.gin_channels", &Hparams::gin_channels},
      {"melotts.sample_rate", &Hparams::sample_rate},
      {"melotts.n_sdp_flows", &Hparams::n_sdp_flows},
      {"melotts.sdp_num_bins", &Hparams::sdp_num_bins},
      {"melotts.n_sdp_dds_layers", &Hparams::n_sdp_dds_layers},
      {"melotts.noise_scale", &Hparams::noise_scale},
      {"melotts.length_scale", &Hparams::length_scale},
      {"melotts.noise_w", &Hparams::noise_w},
      {"melotts.sdp_ratio", &Hparams::sdp_ratio},
  };
  core_keys::read(g, keys, h);
  // The counts below size binding loops: a file cannot ask for millions.
  return core_gguf::check_range(kTag, "melotts.n_layers_enc", h.n_layers_enc, 0, kMaxLayers) &&
         core_gguf::check_range(kTag, "melotts.n_layers_trans_flow", h.n_layers_trans_flow, 0, kMaxLayers) &&
         core_gguf::check_range(kTag, "melotts.n_sdp_dds_layers", h.n_sdp_dds_layers, 0, kMaxLayers) &&
         core_gguf::check_range(kTag, "melotts.n_upsample_stages", h.n_upsample_stages, 0, kMaxStages) &&
         core_vits::flow_counts_fit(kTag, "melotts.n_sdp_flows", h.n_sdp_flows, "melotts.n_flow_blocks",
                                    h.n_flow_blocks);
}

// Reads the decoder's shape after read_hparams has limited the stage count. On return
// resblock_kernels and resblock_dilations have the same length, and entry k of one belongs to
// entry k of the other.
bool read_decoder_lists(const gguf_context* g, melotts_context& c) {
  if (!core_vits::read_upsample_stages(g, "melotts.", c.hp.n_upsample_stages, c.upsample_rates, c.upsample_kernels,
                                       kTag) ||
      !core_vits::zero_ended(
          g, [](int32_t i) { return "melotts.resblock_kernel." + std::to_string(i); }, 10, c.resblock_kernels, kTag)) {
    return false;
  }
  c.resblock_dilations.clear();
  for (size_t k = 0; k < c.resblock_kernels.size(); ++k) {
    std::vector<uint32_t> d;
    if (!core_vits::zero_ended(
            g, [k](int32_t i) { return "melotts.resblock_dilation." + std::to_string(k) + "." + std::to_string(i); },
            10, d, kTag)) {
      return false;
    }
    // A kernel listed without dilations gets the default triple, so no entry is left empty and the
    // two lists stay aligned.
    if (d.empty()) d = {1, 3, 5};
    c.resblock_dilations.push_back(std::move(d));
  }
  // With no kernels in the file the loop above ran zero times, so both lists are filled here
  // together: three kernels and three dilation triples.
  if (c.resblock_kernels.empty()) {
    c.resblock_kernels = {3, 7, 11};
    c.resblock_dilations.assign(3, {1, 3, 5});
  }
  return true;
}

// Turns tensor names into the context's typed pointers. Nothing is copied: the pointers refer to
// tensors held by c.frame.weights and are valid only as long as it is. A required name that is
// absent is printed, counted in c.missing and left null, while an optional one is left null
// silently, so code that uses these fields has to expect null.
void bind_model(melotts_context& c, const Map& m) {
  auto req = [&](const std::string& n) -> ggml_tensor* {
    ggml_tensor* t = core_gguf::try_get(m, n.c_str());
    if (t == nullptr) {
      std::fprintf(stderr, "melotts: missing tensor '%s'\n", n.c_str());
      ++c.missing;
    }
    return t;
  };
  auto opt = [&](const std::string& n) { return core_gguf::try_get(m, n.c_str()); };
  const Hparams& h = c.hp;
  c.enc[0] = req("enc_p.emb.weight");
  c.enc[1] = req("enc_p.tone_emb.weight");
  c.enc[2] = req("enc_p.language_emb.weight");
  c.enc[3] = opt("enc_p.bert_proj.weight");
  c.enc[4] = opt("enc_p.bert_proj.bias");
  c.enc[5] = opt("enc_p.ja_bert_proj.weight");
  c.enc[6] = opt("enc_p.ja_bert_proj.bias");
  c.enc[7] = req("enc_p.proj.weight");
  c.enc[8] = req("enc_p.proj.bias");
  c.enc[9] = opt("enc_p.encoder.spk_emb_linear.weight");
  c.enc[10] = opt("enc_p.encoder.spk_emb_linear.bias");
  // The vector gets its full size before the loop because bind_encoder_layer fills elements in
  // place. Assigning also drops whatever was bound earlier. The other layer and block vectors
  // below follow the same pattern.
  c.enc_layers.assign(h.n_layers_enc, {});
  for (uint32_t i = 0; i < h.n_layers_enc; ++i) core_vits::bind_encoder_layer(req, "enc_p.encoder", i, c.enc_layers[i]);
  c.emb_g = req("emb_g.weight");
  c.sdp[0] = req("sdp.pre.weight");
  c.sdp[1] = req("sdp.pre.bias");
  c.sdp[2] = req("sdp.proj.weight");
  c.sdp[3] = req("sdp.proj.bias");
  c.sdp[4] = opt("sdp.cond.weight");
  c.sdp[5] = opt("sdp.cond.bias");
  c.sdp_layers.assign(h.n_sdp_dds_layers, {});
  for (uint32_t j = 0; j < h.n_sdp_dds_layers; ++j) core_vits::bind_dds_layer(req, "sdp.convs", j, c.sdp_layers[j]);
  c.sdp_flow0_m = req("sdp.flows.0.m");
  c.sdp_flow0_logs = opt("sdp.flows.0.logs");
  c.sdp_flows.assign(h.n_sdp_flows, {});
  for (uint32_t f = 0; f < h.n_sdp_flows; ++f) {
    // f counts the flows without gaps, while the number in the tensor name comes from the table,
    // so the two need not be equal. The flow blocks further down are named the same way through
    // kFlowBlockIndex.
    const std::string p = "sdp.flows." + std::to_string(core_vits::kSdpFlowIndex[f]);
    SdpFlow& fl = c.sdp_flows[f];
    fl.pre_w = req(p + ".pre.weight");
    fl.pre_b = req(p + ".pre.bias");
    fl.proj_w = req(p + ".proj.weight");
    fl.proj_b = req(p + ".proj.bias");
    fl.layers.assign(h.n_sdp_dds_layers, {});
    for (uint32_t j = 0; j < h.n_sdp_dds_layers; ++j) core_vits::bind_dds_layer(req, p + ".convs", j, fl.layers[j]);
  }
  const char* dp[12] = {"dp.conv_1.weight", "dp.conv_1.bias", "dp.norm_1.gamma", "dp.norm_1.beta",
                        "dp.conv_2.weight", "dp.conv_2.bias", "dp.norm_2.gamma", "dp.norm_2.beta",
                        "dp.proj.weight",   "dp.proj.bias",   "dp.cond.weight",  "dp.cond.bias"};
  // The order of the name list matters: entries 0 to 9 are required, and the last two, the
  // conditioning weight and bias, are optional.
  for (int i = 0; i < 12; ++i) c.dp[i] = i < 10 ? req(dp[i]) : opt(dp[i]);
  c.flow.assign(h.n_flow_blocks, {});
  for (uint32_t b = 0; b < h.n_flow_blocks; ++b) {
    const std::string p = "flow.flows." + std::to_string(core_vits::kFlowBlockIndex[b]);
    FlowBlock& fb = c.flow[b];
    fb.pre_w = req(p + ".pre.weight");
    fb.pre_b = req(p + ".pre.bias");
    fb.post_w = req(p + ".post.weight");
    fb.post_b = req(p + ".post.bias");
    fb.spk_w = opt(p + ".enc.spk_emb_linear.weight");
    fb.spk_b = opt(p + ".enc.spk_emb_linear.bias");
    fb.layers.assign(h.n_layers_trans_flow, {});
    for (uint32_t i = 0; i < h.n_layers_trans_flow; ++i) core_vits::bind_encoder_layer(req, p + ".enc", i, fb.layers[i]);
  }
  c.dec_pre_w = req("dec.conv_pre.weight");
  c.dec_pre_b = req("dec.conv_pre.bias");
  c.dec_cond_w = opt("dec.cond.weight");
  c.dec_cond_b = opt("dec.cond.bias");
  c.ups.assign(h.n_upsample_stages, {});
  for (uint32_t s = 0; s < h.n_upsample_stages; ++s) {
    c.ups[s].w = req("dec.ups." + std::to_string(s) + ".weight");
    c.ups[s].b = req("dec.ups." + std::to_string(s) + ".bias");
  }
  // One residual block exists for each pair of stage and kernel, numbered in one run across the
  // stages. With 4 stages and the 3 default kernels, 12 blocks are bound, dec.resblocks.0 to
  // dec.resblocks.11.
  const size_t n_res = static_cast<size_t>(h.n_upsample_stages) * c.resblock_kernels.size();
  c.resblocks.assign(n_res, {});
  for (size_t r = 0; r < n_res; ++r) {
    const std::string p = "dec.resblocks." + std::to_string(r);
    for (int conv = 0; conv < 2; ++conv) {
      for (int slot = 0; slot < 3; ++slot) {
        const std::string q = p + ".convs" + std::to_string(conv + 1) + "." + std::to_string(slot);
        // The twelve pointers of a block are laid out by convolution group, then slot, then weight
        // before bias. For conv 1 and slot 2 the name is convs2.2, its weight goes to 1 * 6 + 2 *
        // 2 = 10 and its bias to 11.
        c.resblocks[r].t[conv * 6 + slot * 2] = req(q + ".weight");
        c.resblocks[r].t[conv * 6 + slot * 2 + 1] = req(q + ".bias");
      }
    }
  }
  c.dec_post_w = req("dec.conv_post.weight");
}

// Fills a fresh context in dependent steps: backends, metadata, weights, binding, baked
// upsampling, scheduler, then the sampling values and the optional cache. Any false return leaves
// the context partly filled, so it must not be used after a failure. Missing tensors are no
// failure here; they show up only in c.missing and on stderr.
bool load(melotts_context& c, const char* path, const melotts_params& p) {
  if (!c.frame.open_backends({kTag}, p.n_threads, core_vits::gpu_byte(p.use_gpu))) return false;
  c.frame.set_threads(p.n_threads);  // unchanged, also below 1
  {
    gguf_context_ptr g = core_gguf::open_metadata(path);
    if (!g) return false;
    if (!read_hparams(g.get(), c.hp)) return false;
    if (!read_decoder_lists(g.get(), c)) return false;
    const std::string symbols = core_gguf::kv_str(g.get(), "melotts.symbols_json", "[]");
    const std::string dict = core_gguf::kv_str(g.get(), "melotts.cmudict_json", "{}");
    const std::string g2p = core_gguf::kv_str(g.get(), "melotts.g2p_en_json", "");
    // The strings above are copies, so the metadata can be released before the text tables are
    // built and the weights loaded. That avoids holding the parsed file, with its large JSON
    // values, through the rest of the load.
    g.reset();
    build_text_tables(c.text, symbols, dict, g2p, c.verbosity);
  }
  if (!core_gguf::load_weights(path, c.frame.main, kTag, c.frame.weights)) return false;
  if (!core_host_weights::no_empty_tensor(c.frame.weights.tensors, kTag)) return false;
  // A missing tensor is named and the load goes on, but a file without any
  // tensor of the network's parts is no model of this family.
  if (!core_frame::holds_model(c.frame.weights.tensors, {"enc_p.", "emb_g.", "sdp.", "dp.", "flow.", "dec."},
                               "enc_p.emb.weight", kTag)) {
    return false;
  }
  bind_model(c, c.frame.weights.tensors);
  // The name map has done its work once binding is over. Only the lookup entries go; the tensors
  // stay in the weights context, which the cache step below still walks. Any new lookup by name
  // has to come before this line.
  c.frame.weights.tensors.clear();
  std::vector<const ggml_tensor*> stages;
  // Stages are collected in order, including a null weight for a missing tensor, so that index s
  // means the same stage in c.ups and in c.baked.copies.
  for (const UpsampleStage& s : c.ups) stages.push_back(s.w);
  // Baking is optional: when build_slots returns false the load goes on without the copies.
  if (c.baked.build_slots(stages, c.frame.main, kTag)) {
    for (size_t s = 0; s < c.ups.size(); ++s) c.ups[s].baked = c.baked.copies[s];
  }
  ggml_backend_t list[2] = {c.frame.main, c.frame.cpu.get()};
  c.frame.sched.reset(
      orvikasr::core_sched::new_sched(list, nullptr, c.frame.main == c.frame.cpu.get() ? 1 : 2, 32768, kTag));
  if (!c.frame.sched) return false;
  auto pick = [](float param, float model) { return param >= 0.0f ? param : model; };  // NaN keeps the model's
  c.noise_scale = pick(p.noise_scale, c.hp.noise_scale);
  c.length_scale = pick(p.length_scale, c.hp.length_scale);
  c.noise_w = pick(p.noise_w, c.hp.noise_w);
  c.sdp_ratio = pick(p.sdp_ratio, c.hp.sdp_ratio);
  c.param_u32_0 = p.param_u32_0;
  c.param_u32_1 = p.param_u32_1;
  if (c.verbosity >= 1) {
    std::fprintf(stderr,
                 "melotts: loaded %s (hidden=%u, enc=%u layers, flow=%u blocks (tf=%u layers), ups=%u, sr=%u, "
                 "speakers=%u)\n",
                 path, c.hp.hidden_channels, c.hp.n_layers_enc, c.hp.n_flow_blocks, c.hp.n_layers_trans_flow,
                 c.hp.n_upsample_stages, c.hp.sample_rate, c.hp.n_speakers);
  }
  // The model is complete at this point, so a switched-off cache ends the load as a success.
  if (!core_vits::weight_cache_on("ORVIKASR_MELOTTS_WEIGHT_CACHE")) return true;
  // Works from the weights context and not from the name map, which is already empty here.
  c.cache.build(c.frame.weights.ctx.get());
  if (c.verbosity >= 1) {
    std::fprintf(stderr, "melotts: cached %d tensors (%.1f MB F32) for fast CPU path\n", c.cache.count,
                 static_cast<double>(c.cache.bytes) / 1048576.0);
  }
  return true;
}

}  // namespace

}  // namespace orvikasr::melotts

// The encoder is owned through a raw pointer, so it has to be released by hand; the other members
// clean up after themselves once this body has run. A context without an encoder passes null,
// which bert_encoder_free accepts.
melotts_context::~melotts_context() { bert_encoder_free(bert); }

extern "C" {

melotts_params melotts_default_params(void) {
  auto p = orvikasr::core_frame::frame_params<melotts_params>(false);
  // Negative values fail the >= 0 test of pick in load, so a caller who leaves these four fields
  // alone gets the settings stored in the model. Zero would not do as the unset mark, because it
  // is a valid setting.
  p.noise_scale = -1.0f;
  p.length_scale = -1.0f;
  p.noise_w = -1.0f;
  p.sdp_ratio = -1.0f;
  return p;
}

// The first callback stores the verbosity and thread count before loading, because load reads the
// verbosity while it builds the text tables. The thread count is kept for later, when
// melotts_load_bert starts the encoder with it.
melotts_context* melotts_init_from_file(const char* path, melotts_params params) {
  return orvikasr::core_frame::init_from_file<melotts_context>(
      path, "melotts",
      [&](melotts_context& c) {
        c.verbosity = params.verbosity;
        c.n_threads = params.n_threads;
      },
      [&](melotts_context& c, const char* p) { return orvikasr::melotts::load(c, p, params); }, melotts_free);
}

int melotts_load_bert(melotts_context* ctx, const char* path) {
  if (ctx == nullptr || path == nullptr) return 0;
  // The old encoder goes first, so two are never held at once. The next line overwrites the
  // dangling pointer at once, with null if the load fails, which keeps a later call or the
  // destructor from freeing it again.
  bert_encoder_free(ctx->bert);
  ctx->bert = bert_encoder_init(path, ctx->n_threads);
  if (ctx->bert == nullptr) {
    std::fprintf(stderr, "melotts: failed to load BERT model '%s'\n", path);
    return 0;
  }
  if (ctx->verbosity >= 1) std::fprintf(stderr, "melotts: BERT conditioning enabled (%s)\n", path);
  return 1;
}

// Deleting runs the destructor, so an attached BERT encoder goes with the model and must not be
// freed separately. Null is accepted.
void melotts_free(melotts_context* ctx) { delete ctx; }

}  // extern "C"
