// The Pocket TTS loader: the architecture check, keys read with their exact
// GGUF types (another type refuses the file), the tokenizer, the weights on
// the CPU backend, the silent binding (two tensors required, a file
// without layers refused), the SEANet upsampler weights re-laid out on the
// main backend, the scheduler and the summary. The cache all contexts
// share is released with the last of them.
#include <cstdio>
#include <cstring>

#include "core/files/gguf_loader.h"
#include "core/files/host_weights.h"
#include "core/files/key_checks.h"
#include "core/runtime/compute_alloc.h"
#include "families/pocket_tts/pocket_tts_tables.h"
#include "gguf.h"

namespace orvikasr::pocket_tts {

// Turns a GGUF file into a ready context. The public open function copies the parameters, seeds
// the generator and counts the context as a user of the shared cache, then load does the file
// work. Metadata comes first because its counts size the binding loops, and the layout functions
// turn stage numbers into the module indices that occur in tensor names. The cache is one
// function-local static; its user count and entries are changed under its mutex, and the release
// function takes back the count that opening added.
SharedCache& shared_cache() {
  static SharedCache cache;
  return cache;
}

// Walks the decoder's flat module list, where a stage is one upsampler followed directly by its
// residual blocks, and the next stage starts two places after the last of them. With 3 stages and
// 1 residual the upsamplers are 2, 5 and 8, the blocks 3, 6 and 9, and the final convolution 11.
SeanetLayout decoder_layout(size_t n_stages, uint32_t n_residual) {
  SeanetLayout l;
  uint32_t m = 2;
  for (size_t s = 0; s < n_stages; ++s) {
    l.upsamplers.push_back(m);
    std::vector<uint32_t> b;
    for (uint32_t r = 0; r < n_residual; ++r) b.push_back(m + 1 + r);
    // Reads b.back() before the vector is moved away on the next line. Without residual blocks the
    // step counts from the upsampler itself, giving upsamplers 2, 4, 6 and a final convolution at
    // 8 for three stages.
    m = (b.empty() ? m : b.back()) + 2;
    l.blocks.push_back(std::move(b));
  }
  l.final_conv = m;
  return l;
}

// Mirrors the decoder with the order inside a stage reversed: residual blocks first, then the
// convolution two places after the last one. With 3 stages and 1 residual the blocks are 1, 4 and
// 7, the stage convolutions 3, 6 and 9, and the final convolution 11.
SeanetLayout encoder_layout(size_t n_stages, uint32_t n_residual) {
  SeanetLayout l;
  uint32_t e = 1, last_conv = 0;
  for (size_t s = 0; s < n_stages; ++s) {
    std::vector<uint32_t> b;
    for (uint32_t r = 0; r < n_residual; ++r) b.push_back(e + r);
    // With no residual blocks, e - 1 stands in for the last block, so the convolution lands on e +
    // 1: index 2 for the first stage, then 4. Since e starts at 1, the unsigned subtraction cannot
    // wrap.
    const uint32_t conv = (b.empty() ? e - 1 : b.back()) + 2;
    l.blocks.push_back(std::move(b));
    l.upsamplers.push_back(conv);  // the stage's downsampling convolution
    last_conv = conv;
    e = conv + 1;
  }
  l.final_conv = last_conv + 2;
  return l;
}

namespace {

constexpr const char* kTag = "pocket_tts";
using Map = std::map<std::string, ggml_tensor*>;

// A missing key counts as success and leaves `v` as it was, which is how the Hparams defaults
// survive. The range passed at the end spans all of uint32, so what this function itself refuses
// is the stored type, not the size of the value.
bool exact_u32(const gguf_context* g, const char* key, uint32_t& v) {
  const int64_t id = gguf_find_key(g, key);
  if (id < 0) return true;
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_UINT32) {
    std::fprintf(stderr, "pocket_tts: %s is stored as %s, not uint32\n", key,
                 gguf_type_name(gguf_get_kv_type(g, id)));
    return false;
  }
  return core_gguf::kv_ranged(g, key, 0, UINT32_MAX, v, kTag);
}

// Fills the hyperparameters first, then checks the counts among them, then reads the tokenizer.
// False makes load give up on the file. Values already stored are not rolled back, so a context is
// not to be used after a failure.
bool read_metadata(const gguf_context* g, pocket_tts_context& c) {
  Hparams& h = c.hp;
  struct U {
    const char* key;
    uint32_t Hparams::*m;
  };
  const U u[] = {{"pocket_tts.flow_lm.d_model", &Hparams::d_model},
                 {"pocket_tts.flow_lm.num_heads", &Hparams::num_heads},
                 {"pocket_tts.flow_lm.num_layers", &Hparams::num_layers},
                 {"pocket_tts.flow_lm.hidden_scale", &Hparams::hidden_scale},
                 {"pocket_tts.flow_lm.max_period", &Hparams::max_period},
                 {"pocket_tts.flow_lm.latent_dim", &Hparams::latent_dim},
                 {"pocket_tts.flow_lm.n_bins", &Hparams::n_bins},
                 {"pocket_tts.flow_lm.lut_dim", &Hparams::lut_dim},
                 {"pocket_tts.flow_lm.insert_bos_before_voice", &Hparams::insert_bos_before_voice},
                 {"pocket_tts.flow_head.flow_dim", &Hparams::flow_dim},
                 {"pocket_tts.flow_head.flow_depth", &Hparams::flow_depth},
                 {"pocket_tts.flow_head.num_time_conds", &Hparams::num_time_conds},
                 {"pocket_tts.flow_head.freq_embed_size", &Hparams::freq_embed_size},
                 {"pocket_tts.mimi.sample_rate", &Hparams::sample_rate},
                 {"pocket_tts.mimi.frame_rate_num", &Hparams::frame_rate_num},
                 {"pocket_tts.mimi.frame_rate_den", &Hparams::frame_rate_den},
                 {"pocket_tts.mimi.inner_dim", &Hparams::inner_dim},
                 {"pocket_tts.mimi.outer_dim", &Hparams::outer_dim},
                 {"pocket_tts.mimi.channels", &Hparams::channels},
                 {"pocket_tts.mimi.seanet_dimension", &Hparams::seanet_dimension},
                 {"pocket_tts.mimi.seanet_n_filters", &Hparams::seanet_n_filters},
                 {"pocket_tts.mimi.seanet_n_residual_layers", &Hparams::seanet_n_residual_layers},
                 {"pocket_tts.mimi.seanet_kernel_size", &Hparams::seanet_kernel_size},
                 {"pocket_tts.mimi.seanet_residual_kernel_size", &Hparams::seanet_residual_kernel_size},
                 {"pocket_tts.mimi.seanet_last_kernel_size", &Hparams::seanet_last_kernel_size},
                 {"pocket_tts.mimi.seanet_dilation_base", &Hparams::seanet_dilation_base},
                 {"pocket_tts.mimi.seanet_compress", &Hparams::seanet_compress},
                 {"pocket_tts.mimi.xfmr_d_model", &Hparams::xfmr_d_model},
                 {"pocket_tts.mimi.xfmr_num_heads", &Hparams::xfmr_num_heads},
                 {"pocket_tts.mimi.xfmr_num_layers", &Hparams::xfmr_num_layers},
                 {"pocket_tts.mimi.xfmr_dim_feedforward", &Hparams::xfmr_dim_feedforward},
                 {"pocket_tts.mimi.xfmr_context", &Hparams::xfmr_context},
                 {"pocket_tts.mimi.quant_in_dim", &Hparams::quant_in_dim},
                 {"pocket_tts.mimi.quant_out_dim", &Hparams::quant_out_dim}};
  for (const U& k : u) {
    // Each table row pairs a key with a pointer to member, so a new uint32 key needs a field in
    // Hparams and one row here. The first wrong type ends the loop.
    if (!exact_u32(g, k.key, h.*k.m)) return false;
  }
  const int64_t ls = gguf_find_key(g, "pocket_tts.mimi.xfmr_layer_scale_init");
  if (ls >= 0) {
    if (gguf_get_kv_type(g, ls) != GGUF_TYPE_FLOAT32) {
      std::fprintf(stderr, "pocket_tts: pocket_tts.mimi.xfmr_layer_scale_init is not float32\n");
      return false;
    }
    h.xfmr_layer_scale_init = gguf_get_val_f32(g, ls);
  }
  // More lenient than the scalar keys: a missing key, a non-array, another element type or an
  // empty array leaves the default ratios 6, 5, 4 in place. Only a list longer than 16 refuses the
  // file.
  const int64_t r = gguf_find_key(g, "pocket_tts.mimi.seanet_ratios");
  if (r >= 0 && gguf_get_kv_type(g, r) == GGUF_TYPE_ARRAY) {
    const gguf_type t = gguf_get_arr_type(g, r);
    const size_t n = gguf_get_arr_n(g, r);
    if ((t == GGUF_TYPE_UINT32 || t == GGUF_TYPE_INT32) && n > 0) {
      if (n > 16) {
        std::fprintf(stderr, "pocket_tts: pocket_tts.mimi.seanet_ratios holds %zu ratios, more than 16\n", n);
        return false;
      }
      // Both accepted element types are four bytes wide, so one byte copy serves either. The
      // assign must come first, since memcpy writes into storage that already has n elements.
      h.seanet_ratios.assign(n, 0);
      std::memcpy(h.seanet_ratios.data(), gguf_get_arr_data(g, r), n * sizeof(uint32_t));
    }
  }
  // Read into a local integer because the field is a bool: 0 or a missing key means no cloning,
  // any other value turns it on.
  uint32_t cloning = 0;
  if (!exact_u32(g, "pocket_tts.has_voice_cloning", cloning)) return false;
  h.has_voice_cloning = cloning != 0;
  // Counts that size the binding loops, and the layer the summary reads.
  struct C {
    const char* key;
    uint32_t v, lo;
  };
  // Only the flow model's layer count has a floor of 1; a zero in the others just leaves the
  // matching vectors or block lists empty. The check runs before binding allocates anything from
  // these numbers.
  const C counts[] = {{"pocket_tts.flow_lm.num_layers", h.num_layers, 1},
                      {"pocket_tts.flow_head.flow_depth", h.flow_depth, 0},
                      {"pocket_tts.flow_head.num_time_conds", h.num_time_conds, 0},
                      {"pocket_tts.mimi.xfmr_num_layers", h.xfmr_num_layers, 0},
                      {"pocket_tts.mimi.seanet_n_residual_layers", h.seanet_n_residual_layers, 0}};
  for (const C& k : counts) {
    if (!core_gguf::check_range(kTag, k.key, k.v, k.lo, kMaxCount)) return false;
  }
  // A file without tokens still loads, with an empty vocabulary, no scores and unk_id left at 0.
  const int64_t tk = gguf_find_key(g, "tokenizer.ggml.tokens");
  if (tk < 0) {
    std::fprintf(stderr, "pocket_tts: warning: no tokenizer.ggml.tokens in GGUF\n");
    return true;
  }
  c.tokens = core_gguf::kv_str_array(g, "tokenizer.ggml.tokens");
  // The token's position is its id. When a text occurs twice the later position wins: the same
  // piece at 5 and 9 is looked up as 9, though tokens[5] still holds it.
  for (size_t i = 0; i < c.tokens.size(); ++i) c.token_ids[c.tokens[i]] = static_cast<int32_t>(i);
  const int64_t sc = gguf_find_key(g, "tokenizer.ggml.scores");
  if (sc >= 0) {
    if (gguf_get_kv_type(g, sc) != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, sc) != GGUF_TYPE_FLOAT32) {
      std::fprintf(stderr, "pocket_tts: tokenizer.ggml.scores is not an array of float32\n");
      return false;
    }
    c.scores.resize(gguf_get_arr_n(g, sc));
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!c.scores.empty()) {
      std::memcpy(c.scores.data(), gguf_get_arr_data(g, sc), c.scores.size() * sizeof(float));
    }
  }
  auto unk = c.token_ids.find("<unk>");
  // Falls back to id 0 when the vocabulary has no "<unk>", which cannot be told apart later from
  // an "<unk>" that really sits at 0.
  c.unk_id = unk == c.token_ids.end() ? 0 : unk->second;
  return true;
}

// Builds each tensor name by printing the layer number into the pattern and appending a suffix:
// layer 3 of "flow_lm.transformer.%u." with "norm1.bias" looks up
// "flow_lm.transformer.3.norm1.bias". N is deduced from both the suffix table and the output
// arrays, so a table of the wrong length does not compile. Tensors that are not found leave null
// slots without a message.
template <size_t N>
void bind_layers(const Map& m, const std::string& pattern, uint32_t n, const char* const (&suffixes)[N],
                 std::vector<std::array<ggml_tensor*, N>>& out) {
  out.assign(n, {});
  for (uint32_t i = 0; i < n; ++i) {
    char prefix[256];
    // The pattern is used as a format string, so it must hold exactly one %u and no other
    // conversion.
    std::snprintf(prefix, sizeof(prefix), pattern.c_str(), i);
    for (size_t k = 0; k < N; ++k) out[i][k] = core_gguf::try_get(m, (std::string(prefix) + suffixes[k]).c_str());
  }
}

// Shared by the decoder and encoder transformers. Position is meaning here: code reads the slots
// by number, so reordering the names silently rebinds tensors. The first eight follow the same
// order as the flow model's layer table, and the two layer scales come after them.
const char* const kXfmr[10] = {"norm1.weight",   "norm1.bias",       "self_attn.in_proj.weight",
                               "self_attn.out_proj.weight", "norm2.weight", "norm2.bias",
                               "linear1.weight", "linear2.weight",   "layer_scale_1.scale",
                               "layer_scale_2.scale"};

ggml_tensor* get(const Map& m, const std::string& n) { return core_gguf::try_get(m, n.c_str()); }
// Tries the second name only when the first is absent, so files using either naming of an
// upsampling convolution bind to the same slot.
ggml_tensor* get_or(const Map& m, const std::string& a, const std::string& b) {
  ggml_tensor* t = get(m, a);
  return t != nullptr ? t : get(m, b);
}

// The prefix must already end in a dot. Slots run weight, bias, weight, bias for the two
// convolutions, with null where a tensor is absent.
Residual residual(const Map& m, const std::string& p) {
  return Residual{{get(m, p + "block.1.conv.weight"), get(m, p + "block.1.conv.bias"), get(m, p + "block.3.conv.weight"),
                   get(m, p + "block.3.conv.bias")}};
}

// Binds the flow model by name into numbered slots. Only slots 0 and 1, the text embedding and the
// input projection, are needed for success; everything else may stay null.
bool bind_flow_lm(pocket_tts_context& c, const Map& m) {
  const char* g[11] = {"flow_lm.conditioner.embed.weight", "flow_lm.input_linear.weight", "flow_lm.out_norm.weight",
                       "flow_lm.out_norm.bias",            "flow_lm.out_eos.weight",      "flow_lm.out_eos.bias",
                       "flow_lm.bos_emb",                  "flow_lm.bos_before_voice",    "flow_lm.emb_std",
                       "flow_lm.emb_mean",                 "flow_lm.speaker_proj.weight"};
  for (int i = 0; i < 11; ++i) c.flow_lm[i] = get(m, g[i]);
  const Hparams& h = c.hp;
  const char* const tr[8] = {"norm1.weight", "norm1.bias", "self_attn.in_proj.weight", "self_attn.out_proj.weight",
                             "norm2.weight", "norm2.bias", "linear1.weight",           "linear2.weight"};
  bind_layers(m, "flow_lm.transformer.%u.", h.num_layers, tr, c.transformer);
  const char* const te[6] = {"mlp.0.weight", "mlp.0.bias", "mlp.2.weight", "mlp.2.bias", "mlp.3.alpha", "freqs"};
  bind_layers(m, "flow_lm.flow_net.time_embed.%u.", h.num_time_conds, te, c.time_embed);
  const char* const rb[8] = {"in_ln.weight", "in_ln.bias", "mlp.0.weight", "mlp.0.bias", "mlp.2.weight",
                             "mlp.2.bias",   "adaLN_modulation.1.weight", "adaLN_modulation.1.bias"};
  bind_layers(m, "flow_lm.flow_net.res_blocks.%u.", h.flow_depth, rb, c.res_blocks);
  const char* fh[8] = {"flow_lm.flow_net.input_proj.weight", "flow_lm.flow_net.input_proj.bias",
                       "flow_lm.flow_net.cond_embed.weight", "flow_lm.flow_net.cond_embed.bias",
                       "flow_lm.flow_net.final_layer.linear.weight", "flow_lm.flow_net.final_layer.linear.bias",
                       "flow_lm.flow_net.final_layer.adaLN_modulation.1.weight",
                       "flow_lm.flow_net.final_layer.adaLN_modulation.1.bias"};
  for (int i = 0; i < 8; ++i) c.flow_head[i] = get(m, fh[i]);
  if (c.flow_lm[0] == nullptr || c.flow_lm[1] == nullptr) {
    // Checks both slots again so that a file lacking both tensors has both named before the load
    // fails.
    for (int i = 0; i < 2; ++i) {
      if (c.flow_lm[i] == nullptr) std::fprintf(stderr, "pocket_tts: missing tensor '%s'\n", g[i]);
    }
    std::fprintf(stderr, "pocket_tts: failed to load FlowLM tensors\n");
    return false;
  }
  return true;
}

// Returns nothing because no codec tensor is required: whatever is absent stays null, and load's
// summary shows a few of them as MISSING. The hyperparameters must be read before this, as they
// size every loop here.
void bind_mimi(pocket_tts_context& c, const Map& m) {
  const Hparams& h = c.hp;
  c.quant_proj = get(m, "mimi.quantizer.output_proj.weight");
  c.upsample_w = get_or(m, "mimi.upsample.convtr.weight", "mimi.upsample.conv.weight");
  c.upsample_b = get_or(m, "mimi.upsample.convtr.bias", "mimi.upsample.conv.bias");
  c.dec_in_proj = get(m, "mimi.decoder_transformer.input_proj.weight");
  c.dec_out_proj = get(m, "mimi.decoder_transformer.output_projs.0.weight");
  c.seanet_init_w = get(m, "mimi.decoder.model.0.conv.weight");
  c.seanet_init_b = get(m, "mimi.decoder.model.0.conv.bias");
  bind_layers(m, "mimi.decoder_transformer.transformer.layers.%u.", h.xfmr_num_layers, kXfmr, c.dec_layers);
  const SeanetLayout dl = decoder_layout(h.seanet_ratios.size(), h.seanet_n_residual_layers);
  // Yields a module prefix such as "mimi.decoder.model.5.", with the trailing dot that the
  // suffixes and residual() rely on.
  auto mod = [](const char* side, uint32_t i) { return std::string("mimi.") + side + ".model." + std::to_string(i) + "."; };
  c.dec_stages.assign(dl.upsamplers.size(), {});
  for (size_t s = 0; s < dl.upsamplers.size(); ++s) {
    const std::string p = mod("decoder", dl.upsamplers[s]);
    c.dec_stages[s].w = get_or(m, p + "convtr.weight", p + "conv.weight");
    c.dec_stages[s].b = get_or(m, p + "convtr.bias", p + "conv.bias");
    // With the default three ratios and one residual layer, stage 1 takes its upsampler from
    // module 5 and its single block from module 6.
    for (uint32_t b : dl.blocks[s]) c.dec_stages[s].blocks.push_back(residual(m, mod("decoder", b)));
  }
  c.seanet_final_w = get(m, mod("decoder", dl.final_conv) + "conv.weight");
  c.seanet_final_b = get(m, mod("decoder", dl.final_conv) + "conv.bias");
  // Without cloning the encoder-side pointers stay null and its vectors empty, even if the file
  // carries those tensors.
  if (!h.has_voice_cloning) return;
  c.down_w = get(m, "mimi.downsample.conv.weight");
  c.down_b = get(m, "mimi.downsample.conv.bias");
  c.enc_in_proj = get(m, "mimi.encoder_transformer.input_proj.weight");
  c.enc_out_proj = get(m, "mimi.encoder_transformer.output_projs.0.weight");
  bind_layers(m, "mimi.encoder_transformer.transformer.layers.%u.", h.xfmr_num_layers, kXfmr, c.enc_layers);
  c.enc_init_w = get(m, "mimi.encoder.model.0.conv.weight");
  c.enc_init_b = get(m, "mimi.encoder.model.0.conv.bias");
  const SeanetLayout el = encoder_layout(h.seanet_ratios.size(), h.seanet_n_residual_layers);
  c.enc_stages.assign(el.upsamplers.size(), {});
  for (size_t s = 0; s < el.upsamplers.size(); ++s) {
    // Encoder stages reuse the Stage record with `w` and `b` holding the downsampling convolution,
    // which runs after the blocks rather than before them. Their `baked` pointer stays null, since
    // load fills it for decoder stages only.
    for (uint32_t b : el.blocks[s]) c.enc_stages[s].blocks.push_back(residual(m, mod("encoder", b)));
    c.enc_stages[s].w = get(m, mod("encoder", el.upsamplers[s]) + "conv.weight");
    c.enc_stages[s].b = get(m, mod("encoder", el.upsamplers[s]) + "conv.bias");
  }
  c.enc_final_w = get(m, mod("encoder", el.final_conv) + "conv.weight");
  c.enc_final_b = get(m, mod("encoder", el.final_conv) + "conv.bias");
}

const char* ok(const ggml_tensor* t) { return t != nullptr ? "ok" : "MISSING"; }

// Runs the steps in dependency order: metadata, backends, weights, binding, re-laid-out copies,
// scheduler. A false return may leave the context partly filled, and freeing it is left to the
// caller.
bool load(pocket_tts_context& c, const char* path) {
  {
    // The metadata handle lives only in this block, so it is released before the weights are
    // loaded from the same path. What is needed later has been copied into the context by then.
    gguf_context_ptr g = core_gguf::open_metadata(path);
    if (!g) {
      std::fprintf(stderr, "pocket_tts: failed to load GGUF: %s\n", path);
      return false;
    }
    const int64_t a = gguf_find_key(g.get(), "general.architecture");
    const std::string arch = core_gguf::kv_str(g.get(), "general.architecture", "");
    // The index test must stay first, because asking for the type of key -1 is not valid.
    if (a < 0 || gguf_get_kv_type(g.get(), a) != GGUF_TYPE_STRING || arch != "pocket-tts") {
      std::fprintf(stderr, "pocket_tts: expected arch 'pocket-tts', got '%s'\n", arch.c_str());
      return false;
    }
    if (!read_metadata(g.get(), c)) return false;
  }
  core_frame::FrameSetup setup;
  setup.tag = kTag;
  if (!c.frame.open_backends(setup, c.params.n_threads, c.params.use_gpu)) return false;
  c.frame.set_threads(c.params.n_threads);
  if (c.verbosity > 0 && c.frame.main != c.frame.cpu.get()) {
    std::fprintf(stderr, "pocket_tts: using GPU backend: %s\n", ggml_backend_name(c.frame.main));
  }
  // The weights go to the CPU backend even when a GPU is the main one; only the upsampler copies
  // made further down use the main backend.
  if (!core_gguf::load_weights(path, c.frame.cpu.get(), kTag, c.frame.weights)) {
    std::fprintf(stderr, "pocket_tts: failed to load weights from '%s'\n", path);
    return false;
  }
  const Map& m = c.frame.weights.tensors;
  if (!core_host_weights::no_empty_tensor(m, kTag)) return false;
  // Counted now because the name map is emptied after binding and the summary still prints the
  // number.
  c.n_tensors = m.size();
  if (!bind_flow_lm(c, m)) return false;
  bind_mimi(c, m);
  // Drops the names only: the map holds plain pointers, so the tensors bound above stay alive. `m`
  // refers to this same map, so no lookup by name can follow this line.
  c.frame.weights.tensors.clear();
  std::vector<const ggml_tensor*> slots;
  // Pushes one slot per stage, null ones included, so that copies[s] below still belongs to stage
  // s.
  for (const Stage& s : c.dec_stages) slots.push_back(s.w);
  // A false result is not an error here: `baked` stays null in every stage and loading goes on.
  if (c.ups.build_slots(slots, c.frame.main, kTag)) {
    for (size_t s = 0; s < c.dec_stages.size(); ++s) c.dec_stages[s].baked = c.ups.copies[s];
  }
  ggml_backend_t list[2] = {c.frame.main, c.frame.cpu.get()};
  // When the main backend is the CPU one, both list entries are the same handle, so a count of 1
  // keeps it from being registered twice.
  c.frame.sched.reset(
      orvikasr::core_sched::new_sched(list, nullptr, c.frame.main == c.frame.cpu.get() ? 1 : 2, 16384, kTag));
  if (!c.frame.sched) {
    std::fprintf(stderr, "pocket_tts: failed to create backend scheduler\n");
    return false;
  }
  if (c.verbosity > 0) {
    const Hparams& h = c.hp;
    // The product is taken in 64 bits and narrowed only for printing. The default ratios give 6 *
    // 5 * 4 = 120.
    uint64_t hop = 1;
    for (uint32_t r : h.seanet_ratios) hop *= r;
    std::fprintf(stderr, "pocket_tts: loaded %zu tensors\n", c.n_tensors);
    std::fprintf(stderr, "  FlowLM: %u layers, %u heads, %u dim, latent=%u\n", h.num_layers, h.num_heads, h.d_model,
                 h.latent_dim);
    std::fprintf(stderr, "  Flow head: %u dim, %u depth\n", h.flow_dim, h.flow_depth);
    // The frame rate is a fraction, by default 25 / 2 = 12.5; a zero denominator prints 0.0
    // instead of dividing.
    std::fprintf(stderr, "  Mimi: %u Hz, frame_rate=%.1f, hop=%u\n", h.sample_rate,
                 h.frame_rate_den != 0 ? static_cast<double>(h.frame_rate_num) / h.frame_rate_den : 0.0,
                 static_cast<unsigned>(hop));
    std::fprintf(stderr, "  Voice cloning: %s\n", h.has_voice_cloning ? "yes" : "no");
    std::fprintf(stderr, "  Tokenizer: %zu pieces (unk_id=%d)\n", c.tokens.size(), c.unk_id);
    std::fprintf(stderr, "  Mimi tensors: quant_proj=%s upsample=%s seanet_init=%s seanet_final=%s\n",
                 ok(c.quant_proj), ok(c.upsample_w), ok(c.seanet_init_w), ok(c.seanet_final_w));
    // Index 0 exists because read_metadata refuses a layer count of 0. The numbers printed below
    // are positions in the suffix table of bind_flow_lm: 2 and 3 are the attention projections, 6
    // and 7 the feed-forward ones.
    const auto& l0 = c.transformer[0];
    std::fprintf(stderr, "  Backbone layers[0]: in_proj=%s out_proj=%s ffn1=%s ffn2=%s\n", ok(l0[2]), ok(l0[3]),
                 ok(l0[6]), ok(l0[7]));
  }
  return true;
}

}  // namespace

}  // namespace orvikasr::pocket_tts

extern "C" {

pocket_tts_context_params pocket_tts_context_default_params(void) {
  auto p = orvikasr::core_frame::frame_params<pocket_tts_context_params>(true);
  p.param_f32_0 = 0.7f;
  p.param_i32_0 = 1;
  p.param_f32_1 = 3.0f;
  p.param_f32_2 = 0.5f;
  return p;
}

// A null path gives null, and null params mean the defaults. The parameters are copied before use,
// so the caller's struct need not outlive the call. The setup step, the load step and the release
// function are handed to the shared opener.
pocket_tts_context* pocket_tts_init_from_file(const char* path, const pocket_tts_context_params* params) {
  if (path == nullptr) return nullptr;
  const pocket_tts_context_params p = params != nullptr ? *params : pocket_tts_context_default_params();
  return orvikasr::core_frame::init_from_file<pocket_tts_context>(
      path, "pocket_tts",
      [&](pocket_tts_context& c) {
        c.params = p;
        c.verbosity = p.verbosity;
        if (p.seed != 0) {
          // Only the low 32 bits reach the generator, so seeds 1 and 4294967297 give the same
          // stream. The zero test looks at the full 64-bit value: 4294967296 is not zero and seeds
          // the generator with 0 rather than with a random number.
          c.rng.seed(static_cast<uint32_t>(static_cast<uint64_t>(p.seed) & 0xFFFFFFFFu));
        } else {
          std::random_device dev;
          c.rng.seed(dev());
        }
        orvikasr::pocket_tts::SharedCache& cache = orvikasr::pocket_tts::shared_cache();
        std::lock_guard<std::mutex> lock(cache.mutex);
        ++cache.users;
        // Marks that this context is included in `users`. Without the mark, releasing a context
        // that was never counted would lower the count and could empty the cache under contexts
        // still open.
        c.counted = true;
      },
      [](pocket_tts_context& c, const char* path_) { return orvikasr::pocket_tts::load(c, path_); }, pocket_tts_free);
}

// Accepts null. The lock covers the decrement and the clearing together, so no other context can
// register in between: going from 2 users to 1 keeps the entries, going from 1 to 0 empties them.
// The lock is dropped before the context is deleted.
void pocket_tts_free(pocket_tts_context* ctx) {
  if (ctx == nullptr) return;
  if (ctx->counted) {
    // The shared entries go with the last context that can use them.
    orvikasr::pocket_tts::SharedCache& cache = orvikasr::pocket_tts::shared_cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (--cache.users == 0) cache.entries.clear();
  }
  delete ctx;
}

}  // extern "C"
