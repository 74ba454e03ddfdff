// The Piper loader: keys with their defaults (the counts that size the
// binding loops ranged, the flow counts held to their index tables), the
// phoneme-to-id map (a malformed one fails the load), every weight on the
// main backend bound by name (the embedding and the projection required,
// any other missing one named and left null), the upsampling bake, the
// scheduler and the F32 weight cache.
#include <cstdio>

#include "core/files/gguf_loader.h"
#include "core/files/key_table.h"
#include "core/runtime/compute_alloc.h"
#include "families/piper_tts/piper_tts_tables.h"
#include "gguf.h"

namespace orvikasr::piper_tts {

// Turns a voice file into a loaded context, with each step of load preparing the next. The keys
// come first, since the counts they give are checked before bind_model sizes its vectors and loops
// by them. The phoneme map is parsed from its key's text before the weights are read, so a bad one
// fails early. bind_model then copies tensor pointers out of the name map, which load clears
// afterwards. The upsampling bake, the scheduler and the optional weight cache follow, and the
// caller's scales are merged with the file's.
bool parse_phoneme_id_map(const std::string& s, std::vector<piper_tts_phoneme_entry>& out) {
  out.clear();
  // Text before the first brace is skipped, and text without a brace is an error. The default "{}"
  // succeeds with no entries.
  size_t at = s.find('{');
  if (at == std::string::npos) return false;
  ++at;
  auto end = [&] { return at >= s.size(); };
  for (;;) {
    while (!end() && (s[at] == '\t' || s[at] == '\n' || s[at] == '\r' || s[at] == ' ' || s[at] == ',')) ++at;
    if (end()) return true;
    if (s[at] == '}') return true;
    if (s[at] != '"') return false;
    ++at;
    piper_tts_phoneme_entry e;
    for (;;) {
      if (end()) return false;
      const char c = s[at];
      if (c == '"') break;
      if (c == '\\' && at + 1 < s.size()) {
        // A backslash followed by n becomes a newline; any other escaped character stands for
        // itself, so an escaped quote does not end the name.
        e.phoneme.push_back(s[at + 1] == 'n' ? '\n' : s[at + 1]);
        at += 2;
      } else if (c == '\\') {
        return false;  // the text ends inside the name
      } else {
        e.phoneme.push_back(c);
        ++at;
      }
    }
    ++at;
    while (!end() && (s[at] == ':' || s[at] == ' ')) ++at;
    if (end() || s[at] != '[') return false;
    ++at;
    for (;;) {
      // An empty list is accepted: the entry is kept with no ids.
      if (!end() && s[at] == ']') break;
      while (!end() && (s[at] == ',' || s[at] == ' ')) ++at;
      if (end()) break;
      if (s[at] == ']') break;
      bool neg = false;
      if (s[at] == '-') {
        neg = true;
        ++at;
      }
      // Besides rejecting bad input, this keeps the loop moving: a stray letter would match
      // neither the separators nor the digits, and the position would never advance.
      if (!neg && (s[at] < '0' || s[at] > '9')) return false;
      int64_t v = 0;
      while (!end() && s[at] >= '0' && s[at] <= '9') {
        v = v * 10 + (s[at] - '0');
        // Checked after each digit, so v is at most 2147483648 before the next multiplication and
        // cannot overflow 64 bits. That limit itself passes here because -2147483648 is a valid
        // id; without the minus sign it is refused by the check after the negation.
        if (v > (int64_t{1} << 31)) return false;  // past any 32-bit value
        ++at;
      }
      if (neg) v = -v;
      if (v > INT32_MAX || v < INT32_MIN) return false;
      e.ids.push_back(static_cast<int32_t>(v));
    }
    if (!end()) ++at;  // the closing ']'
    // Entries are appended in text order without a search for earlier ones, so a repeated name
    // yields two entries.
    out.push_back(std::move(e));
  }
}

namespace {

constexpr const char* kTag = "piper_tts";
// These two limits bound the vectors and name lookups in bind_model, whose sizes come straight
// from the file.
constexpr uint32_t kMaxLayers = 256;
constexpr uint32_t kMaxStages = 16;

using Map = std::map<std::string, ggml_tensor*>;

bool read_hparams(const gguf_context* g, piper_tts_context& c) {
  Hparams& h = c.hp;
  static const std::vector<core_keys::Key<Hparams>> keys = {
      {"piper.hidden_channels", &Hparams::hidden_channels},
      {"piper.inter_channels", &Hparams::inter_channels},
      {"piper.filter_channels", &Hparams::filter_channels},
      {"piper.n_heads", &Hparams::n_heads},
      {"piper.head_dim", &Hparams::head_dim},
      {"piper.n_layers_enc", &Hparams::n_layers_enc},
      {"piper.n_flow_blocks", &Hparams::n_flow_blocks},
      {"piper.n_wn_layers", &Hparams::n_wn_layers},
      {"piper.wn_kernel_size", &Hparams::wn_kernel_size},
      {"piper.n_upsample_stages", &Hparams::n_upsample_stages},
      {"piper.upsample_initial_channel", &Hparams::upsample_initial_channel},
      {"piper.num_symbols", &Hparams::num_symbols},
      {"piper.num_speakers", &Hparams::num_speakers},
      {"piper.sample_rate", &Hparams::sample_rate},
      {"piper.n_sdp_flows", &Hparams::n_sdp_flows},
      {"piper.sdp_num_bins", &Hparams::sdp_num_bins},
      {"piper.n_sdp_dds_layers", &Hparams::n_sdp_dds_layers},
      {"piper.n_sdp_main_dds_layers", &Hparams::n_sdp_main_dds_layers},
      {"piper.noise_scale", &Hparams::noise_scale},
      {"piper.length_scale", &Hparams::length_scale},
      {"piper.noise_w", &Hparams::noise_w},
  };
  core_keys::read(g, keys, h);
  c.espeak_voice = core_gguf::kv_str(g, "piper.espeak_voice", "en-us");
  // A file without this key gets an empty map and still loads.
  c.phoneme_id_map_text = core_gguf::kv_str(g, "piper.phoneme_id_map", "{}");
  // The chain stops at the first count that fails. Zero passes the range checks and leaves the
  // matching loops in bind_model with nothing to do. The flow check at the end is what keeps k
  // inside kSdpFlowIndex and kFlowBlockIndex there.
  return core_gguf::check_range(kTag, "piper.n_layers_enc", h.n_layers_enc, 0, kMaxLayers) &&
         core_gguf::check_range(kTag, "piper.n_wn_layers", h.n_wn_layers, 0, kMaxLayers) &&
         core_gguf::check_range(kTag, "piper.n_sdp_dds_layers", h.n_sdp_dds_layers, 0, kMaxLayers) &&
         core_gguf::check_range(kTag, "piper.n_sdp_main_dds_layers", h.n_sdp_main_dds_layers, 0, kMaxLayers) &&
         core_gguf::check_range(kTag, "piper.n_upsample_stages", h.n_upsample_stages, 0, kMaxStages) &&
         core_vits::flow_counts_fit(kTag, "piper.n_sdp_flows", h.n_sdp_flows, "piper.n_flow_blocks", h.n_flow_blocks);
}

// Fills the context with pointers into the loaded weights and fails only for the two required
// tensors. The hyper-parameters and the resblock kernels must be final before the call, as they
// decide how many names are looked up.
bool bind_model(piper_tts_context& c, const Map& m) {
  // Reports and counts a missing tensor but returns null instead of stopping, so one load names
  // the gaps it meets. Code that uses the bound fields has to allow for null.
  auto req = [&](const std::string& n) -> ggml_tensor* {
    ggml_tensor* t = core_gguf::try_get(m, n.c_str());
    if (t == nullptr) {
      std::fprintf(stderr, "piper_tts: missing tensor '%s'\n", n.c_str());
      ++c.missing;
    }
    return t;
  };
  c.enc_emb = req("enc_p.emb.weight");
  c.enc_proj_w = req("enc_p.proj.weight");
  // Tested before the other lookups, so a file of the wrong kind does not print a long list of
  // missing names.
  if (c.enc_emb == nullptr || c.enc_proj_w == nullptr) return false;
  c.enc_proj_b = req("enc_p.proj.bias");
  const Hparams& h = c.hp;
  c.enc_layers.assign(h.n_layers_enc, {});
  for (uint32_t i = 0; i < h.n_layers_enc; ++i) core_vits::bind_encoder_layer(req, "enc_p.encoder", i, c.enc_layers[i]);
  c.dp_pre_w = req("dp.pre.weight");
  c.dp_pre_b = req("dp.pre.bias");
  c.dp_proj_w = req("dp.proj.weight");
  c.dp_proj_b = req("dp.proj.bias");
  c.dp_flow0_m = req("dp.flows.0.m");
  // Looked up directly rather than through req, so its absence is neither printed nor counted.
  c.dp_flow0_logs = core_gguf::try_get(m, "dp.flows.0.logs");
  c.dp_layers.assign(h.n_sdp_main_dds_layers, {});
  for (uint32_t j = 0; j < h.n_sdp_main_dds_layers; ++j) core_vits::bind_dds_layer(req, "dp.convs", j, c.dp_layers[j]);
  c.dp_flows.assign(h.n_sdp_flows, {});
  for (uint32_t k = 0; k < h.n_sdp_flows; ++k) {
    // The number in the tensor name is not the loop counter: the table maps the dense index k to
    // the position the flow has in the file. The coupling blocks below use their own table in the
    // same way.
    const std::string p = "dp.flows." + std::to_string(core_vits::kSdpFlowIndex[k]);
    SdpFlow& f = c.dp_flows[k];
    f.pre_w = req(p + ".pre.weight");
    f.pre_b = req(p + ".pre.bias");
    f.proj_w = req(p + ".proj.weight");
    f.proj_b = req(p + ".proj.bias");
    f.layers.assign(h.n_sdp_dds_layers, {});
    for (uint32_t j = 0; j < h.n_sdp_dds_layers; ++j) core_vits::bind_dds_layer(req, p + ".convs", j, f.layers[j]);
  }
  c.flow.assign(h.n_flow_blocks, {});
  for (uint32_t k = 0; k < h.n_flow_blocks; ++k) {
    const std::string p = "flow.flows." + std::to_string(core_vits::kFlowBlockIndex[k]);
    FlowBlock& b = c.flow[k];
    b.pre_w = req(p + ".pre.weight");
    b.pre_b = req(p + ".pre.bias");
    b.post_w = req(p + ".post.weight");
    b.post_b = req(p + ".post.bias");
    b.layers.assign(h.n_wn_layers, {});
    for (uint32_t l = 0; l < h.n_wn_layers; ++l) {
      const std::string in = p + ".enc.in_layers." + std::to_string(l);
      const std::string rs = p + ".enc.res_skip_layers." + std::to_string(l);
      // The order is input weight and bias, then residual-skip weight and bias; it has to match
      // the field order of the layer struct.
      b.layers[l] = {req(in + ".weight"), req(in + ".bias"), req(rs + ".weight"), req(rs + ".bias")};
    }
  }
  c.dec_pre_w = req("dec.conv_pre.weight");
  c.dec_pre_b = req("dec.conv_pre.bias");
  c.dec_post_w = req("dec.conv_post.weight");
  c.ups.assign(h.n_upsample_stages, {});
  for (uint32_t s = 0; s < h.n_upsample_stages; ++s) {
    c.ups[s].w = req("dec.ups." + std::to_string(s) + ".weight");
    c.ups[s].b = req("dec.ups." + std::to_string(s) + ".bias");
  }
  // The file numbers the blocks in one flat sequence across stages and kernels. Three stages with
  // the kernels 3, 5 and 7 give nine blocks, named dec.resblocks.0 to dec.resblocks.8.
  const size_t n_res = static_cast<size_t>(h.n_upsample_stages) * c.resblock_kernels.size();
  c.resblocks.assign(n_res, {});
  for (size_t r = 0; r < n_res; ++r) {
    const std::string p = "dec.resblocks." + std::to_string(r) + ".convs.";
    c.resblocks[r] = {req(p + "0.weight"), req(p + "0.bias"), req(p + "1.weight"), req(p + "1.bias")};
  }
  return true;
}

bool load(piper_tts_context& c, const char* path, const piper_tts_params& p) {
  if (!c.frame.open_backends({kTag}, p.n_threads, core_vits::gpu_byte(p.use_gpu))) return false;
  c.frame.set_threads(p.n_threads);  // unchanged, also below 1
  {
    gguf_context_ptr g = core_gguf::open_metadata(path);
    if (!g) return false;
    if (!read_hparams(g.get(), c)) return false;
    if (!core_vits::read_upsample_stages(g.get(), "piper.", c.hp.n_upsample_stages, c.upsample_rates,
                                         c.upsample_kernels, kTag) ||
        !core_vits::zero_ended(
            g.get(), [](int32_t i) { return "piper.resblock_kernel." + std::to_string(i); }, 10, c.resblock_kernels,
            kTag)) {
      return false;
    }
    // The fallback must come before bind_model, which multiplies the stage count by the size of
    // this list; an empty list would bind no resblocks.
    if (c.resblock_kernels.empty()) c.resblock_kernels = {3, 5, 7};
  }
  if (!parse_phoneme_id_map(c.phoneme_id_map_text, c.phoneme_id_map)) {
    std::fprintf(stderr, "piper_tts: failed to parse phoneme_id_map\n");
    return false;
  }
  if (!core_gguf::load_weights(path, c.frame.main, "piper", c.frame.weights)) return false;
  if (!core_host_weights::no_empty_tensor(c.frame.weights.tensors, kTag)) return false;
  const bool bound = bind_model(c, c.frame.weights.tensors);
  // Cleared whether or not the binding succeeded. The map holds only names and pointers; the
  // tensors belong to the weights' own context, which the cache reads further down.
  c.frame.weights.tensors.clear();
  if (!bound) return false;
  std::vector<const ggml_tensor*> stages;
  // A stage whose kernel is missing still adds its null, so that position s in this list, in the
  // baked copies and in the stages means the same stage.
  for (const UpsampleStage& s : c.ups) stages.push_back(s.w);
  // A failed bake does not fail the load: the stages then keep their original kernels and their
  // baked pointers are not set here.
  if (c.baked.build_slots(stages, c.frame.main, kTag)) {
    for (size_t s = 0; s < c.ups.size(); ++s) c.ups[s].baked = c.baked.copies[s];
  }
  // When the main backend is the CPU one, both entries are the same pointer, so the count of 1
  // keeps it from being listed twice.
  ggml_backend_t list[2] = {c.frame.main, c.frame.cpu.get()};
  c.frame.sched.reset(
      orvikasr::core_sched::new_sched(list, nullptr, c.frame.main == c.frame.cpu.get() ? 1 : 2, 16384, kTag));
  if (!c.frame.sched) return false;
  // Zero counts as a choice and only a negative value falls back: with 1.2 in the file, -1 gives
  // 1.2 and 0 gives 0. A NaN fails the comparison and also takes the file's value.
  auto pick = [](float param, float model) { return param >= 0.0f ? param : model; };
  c.noise_scale = pick(p.noise_scale, c.hp.noise_scale);
  c.length_scale = pick(p.length_scale, c.hp.length_scale);
  c.noise_w = pick(p.noise_w, c.hp.noise_w);
  c.param_u32_0 = p.param_u32_0;
  c.param_u32_1 = p.param_u32_1;
  c.voice = c.espeak_voice;
  c.weight_cache_enabled = core_vits::weight_cache_on("ORVIKASR_PIPER_WEIGHT_CACHE");
  if (c.weight_cache_enabled) {
    // Works from the weights' context rather than the name map, which is already empty at this
    // point.
    c.cache.build(c.frame.weights.ctx.get());
    if (c.verbosity >= 1) {
      std::fprintf(stderr, "piper_tts: cached %d tensors (%.1f MB F32) for fast CPU path\n", c.cache.count,
                   static_cast<double>(c.cache.bytes) / 1048576.0);
    }
  }
  if (c.verbosity >= 1) {
    std::fprintf(stderr, "piper_tts: loaded %s (hidden=%u, enc=%u layers, flow=%u blocks, sr=%u, speakers=%u)\n", path,
                 c.hp.hidden_channels, c.hp.n_layers_enc, c.hp.n_flow_blocks, c.hp.sample_rate, c.hp.num_speakers);
  }
  return true;
}

}  // namespace

}  // namespace orvikasr::piper_tts

extern "C" {

piper_tts_params piper_tts_default_params(void) {
  auto p = orvikasr::core_frame::frame_params<piper_tts_params>(false);
  // The three scales start negative to mean "not set", which load resolves to the file's values.
  // Zero could not serve as the mark, because it is accepted as an override.
  p.noise_scale = -1.0f;
  p.length_scale = -1.0f;
  p.noise_w = -1.0f;
  return p;
}

piper_tts_context* piper_tts_init_from_file(const char* path, piper_tts_params params) {
  return orvikasr::core_frame::init_from_file<piper_tts_context>(
      path, "piper_tts",
      [&](piper_tts_context& c) {
        // Load takes the verbosity from the context, not from the parameters, so it has to be
        // stored before load runs.
        c.verbosity = params.verbosity;
        c.n_threads = params.n_threads;
      },
      [&](piper_tts_context& c, const char* p) { return orvikasr::piper_tts::load(c, p, params); }, piper_tts_free);
}

// Null is accepted, as delete ignores it. The bound tensor pointers are plain pointers and need no
// release of their own; the members that own resources free them in their destructors.
void piper_tts_free(piper_tts_context* ctx) { delete ctx; }

}  // extern "C"
