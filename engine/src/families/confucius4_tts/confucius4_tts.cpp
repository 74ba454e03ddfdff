// The Confucius4 TTS loader: ranged keys, the BPE tables, the T2S GPT and
// its ECAPA speaker encoder bound by name and checked by group, host copies
// of the semantic tables, and the side models (S2A with its folded WaveNet
// weights and CAM++ style encoder, BigVGAN vocoder, w2v-BERT encoder).
#include <cstdio>
#include <cstring>

#include "core/files/host_weights.h"
#include "core/files/loader_frame.h"
#include "core/runtime/env.h"
#include "core/runtime/gpu_backend.h"
#include "families/confucius4_tts/confucius4_tts_tables.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr::confucius4 {

namespace {

constexpr const char* kTag = "confucius4";
// Upper limits for header values: 65536 for widths, 1024 for layer and head counts, 16777216 for
// vocabulary sizes and token ids, 1048576 for sequence lengths. They also bound what is sized from
// the header later, such as the layer vector in load.
constexpr double kDim = 1 << 16;
constexpr double kCount = 1024;
constexpr double kVocab = 1 << 24;
constexpr double kSeq = 1 << 20;

using core_frame::range;
using Map = std::map<std::string, ggml_tensor*>;

// A name that is not in the map gives null without a message, so each binder below decides for
// itself which tensors are required and which may be absent.
ggml_tensor* look(const Map& m, const std::string& name) { return core_gguf::try_get(m, name.c_str()); }

// One value per element; a type without a float conversion gives zeros.
std::vector<float> floats_of(const ggml_tensor* t) {
  // An absent tensor gives an empty vector, which the element count comparison in load then treats
  // as a mismatch.
  if (t == nullptr) return {};
  if (!core_host_weights::converts_to_float(t->type)) return std::vector<float>(static_cast<size_t>(ggml_nelements(t)));
  return core_host_weights::tensor_floats(t);
}

}  // namespace

// Each row ties a key to the member it fills and the range it must lie in. A layer count of zero
// is let through here and turned down later, when load finds the layer vector empty. A false
// return ends the load before any backend is opened.
bool read_hparams(const gguf_context* g, Hparams& hp) {
  using H = Hparams;
  const std::vector<core_frame::KeyRow<H>> rows = {
      {"confucius4.t2s.num_layers", &H::num_layers, range(0, kCount)},
      {"confucius4.t2s.model_dim", &H::model_dim, range(1, kDim)},
      {"confucius4.t2s.num_heads", &H::num_heads, range(1, kCount)},
      {"confucius4.t2s.max_text_seq_lens", &H::max_text_seq_lens, range(1, kSeq)},
      {"confucius4.t2s.max_semantic_seq_lens", &H::max_semantic_seq_lens, range(1, kSeq)},
      {"confucius4.t2s.vocab_size", &H::vocab_size, range(1, kVocab)},
      {"confucius4.t2s.semantic_vocab_size", &H::semantic_vocab_size, range(1, kVocab)},
      {"confucius4.t2s.text_embedding_dim", &H::text_embedding_dim, range(1, kDim)},
      {"confucius4.t2s.speaker_embedding_dim", &H::speaker_embedding_dim, range(1, kDim)},
      {"confucius4.t2s.start_semantic_token", &H::start_semantic_token, range(0, kVocab)},
      {"confucius4.t2s.stop_semantic_token", &H::stop_semantic_token, range(0, kVocab)},
      {"confucius4.sample_rate", &H::sample_rate, range(1000, 384000)},
  };
  return core_frame::read_keys(g, rows, hp, kTag);
}

// Four values may be zero. A zero speaker or hidden width simply drops out of the subtraction in
// mel_width, and zero WaveNet layers leaves wavenet_names with the conditioning layer alone.
bool read_s2a_hparams(const gguf_context* g, S2aHparams& hp) {
  using H = S2aHparams;
  const std::vector<core_frame::KeyRow<H>> rows = {
      {"confucius4.s2a.input_size", &H::input_size, range(1, kDim)},
      {"confucius4.s2a.output_size", &H::output_size, range(1, kDim)},
      {"confucius4.s2a.spk_embed_dim", &H::spk_embed_dim, range(0, kDim)},
      {"confucius4.s2a.semantic_embed_dim", &H::semantic_embed_dim, range(1, kDim)},
      {"confucius4.s2a.lm_latent_dim", &H::lm_latent_dim, range(1, kDim)},
      {"confucius4.s2a.estimator_depth", &H::estimator_depth, range(0, kCount)},
      {"confucius4.s2a.estimator_num_heads", &H::estimator_num_heads, range(1, kCount)},
      {"confucius4.s2a.estimator_hidden_dim", &H::estimator_hidden_dim, range(0, kDim)},
      {"confucius4.s2a.wavenet_num_layers", &H::wavenet_num_layers, range(0, kCount)},
  };
  return core_frame::read_keys(g, rows, hp, kTag);
}

// The projection input is taken as two mel-wide parts plus the hidden and speaker widths, so the
// mel width is half of what remains. For example, 864 - 512 - 192 leaves 160 and gives 80. With a
// projection of 600 the remainder is -104, and the fallback is returned. An odd remainder rounds
// down, so 161 also gives 80.
int32_t mel_width(int64_t proj_in, int64_t hidden, int64_t spk, int32_t fallback) {
  // Signed: a projection narrower than hidden + speaker gives no width, never
  // a wrapped one.
  const int64_t h = proj_in - hidden - spk;
  const int64_t mel = h > 1 ? h / 2 : 0;
  return mel >= 1 ? static_cast<int32_t>(mel) : fallback;
}

// These are base names without a weight suffix; fold_wavenet appends `.weight_v`, `.weight_g` and
// `.weight` to them. The conditioning layer comes first, then two names per layer, so n layers
// give 2n + 1 names: five for two layers.
std::vector<std::string> wavenet_names(uint32_t n_layers) {
  std::vector<std::string> out{"decoder.estimator.wavenet.cond_layer.conv"};
  for (uint32_t i = 0; i < n_layers; ++i) {
    out.push_back("decoder.estimator.wavenet.in_layers." + std::to_string(i) + ".conv");
    out.push_back("decoder.estimator.wavenet.res_skip_layers." + std::to_string(i) + ".conv");
  }
  return out;
}

namespace {

// Either member may be null. The ECAPA binder tests only the weight, so a convolution without a
// bias still counts as present.
Conv conv(const Map& m, const std::string& name) { return Conv{look(m, name + ".weight"), look(m, name + ".bias")}; }

// Looks up the whole speaker encoder even after a miss and records the outcome in `bound` instead
// of returning an error. Code that runs the encoder has to test that flag, since a missing tensor
// leaves a null pointer in its slot.
void bind_ecapa(confucius4_tts_context& c, const Map& m) {
  Ecapa& e = c.ecapa;
  e.in = conv(m, "speaker_encoder.blocks.0.conv");
  bool ok = e.in.w != nullptr;
  // Block 0 in the file is the plain input convolution bound above, so file blocks 1 to 3 land in
  // e.blocks[0] to e.blocks[2].
  for (int b = 1; b <= 3; ++b) {
    const std::string p = "speaker_encoder.blocks." + std::to_string(b);
    EcapaBlock& k = e.blocks[b - 1];
    k.tdnn1 = conv(m, p + ".tdnn1.conv");
    k.tdnn2 = conv(m, p + ".tdnn2.conv");
    ok = ok && k.tdnn1.w != nullptr && k.tdnn2.w != nullptr;
    for (int r = 0; r < 7; ++r) {
      k.res2net[r] = conv(m, p + ".res2net_block.blocks." + std::to_string(r) + ".conv");
      ok = ok && k.res2net[r].w != nullptr;
    }
    const char* se[4] = {".se_block.conv1.weight", ".se_block.conv1.bias", ".se_block.conv2.weight",
                         ".se_block.conv2.bias"};
    for (int s = 0; s < 4; ++s) k.se[s] = look(m, p + se[s]);
    // Slots 0 and 2 are the two squeeze-excitation weights. Slots 1 and 3 are their biases, which
    // may be missing without clearing the flag.
    ok = ok && k.se[0] != nullptr && k.se[2] != nullptr;
  }
  e.mfa = conv(m, "speaker_encoder.mfa.conv");
  e.asp_tdnn = conv(m, "speaker_encoder.asp.tdnn.conv");
  e.asp_w = look(m, "speaker_encoder.asp.conv.weight");
  e.asp_b = look(m, "speaker_encoder.asp.conv.bias");
  e.fc_w = look(m, "speaker_encoder.fc.weight");
  e.fc_b = look(m, "speaker_encoder.fc.bias");
  e.bound = ok && e.mfa.w != nullptr && e.asp_tdnn.w != nullptr && e.asp_w != nullptr && e.fc_w != nullptr;
}

// The CPU backend is created even when a GPU is requested, and failing to create it is the only
// error here. `main` is a plain pointer to whichever backend the weights go on; `cpu` and `gpu`
// own the objects, so `main` must not outlive them.
bool open_backends(confucius4_tts_context& c) {
  c.cpu.reset(ggml_backend_cpu_init());
  if (!c.cpu) {
    std::fprintf(stderr, "confucius4: failed to init CPU backend\n");
    return false;
  }
  // A thread count of zero or less leaves ggml's own default in place.
  if (c.params.n_threads > 0) ggml_backend_cpu_set_n_threads(c.cpu.get(), c.params.n_threads);
  c.main = c.cpu.get();
  if (c.params.use_gpu) {
    c.gpu.reset(orvikasr_init_gpu_backend());
    // If no GPU backend comes up, `main` keeps pointing at the CPU and loading goes on without an
    // error.
    if (c.gpu) c.main = c.gpu.get();
  }
  return true;
}

// The order matters: the header supplies the layer count, the layer vector is sized from it, the
// backend must exist before weights are placed on it, and tensors are bound by name while the name
// map is still filled. The speaker encoder, tokenizer and host copies are optional; a missing
// required tensor returns false.
bool load(confucius4_tts_context& c, const char* path) {
  const int32_t verbosity = c.params.verbosity;
  {
    // The inner scope closes the metadata handle before the weights are loaded from the same path,
    // so the header is not held open through the larger load.
    gguf_context_ptr meta = core_gguf::open_metadata(path);
    if (!meta) {
      std::fprintf(stderr, "confucius4: cannot open T2S GGUF '%s'\n", path);
      return false;
    }
    const gguf_context* g = meta.get();
    if (!read_hparams(g, c.hp)) return false;
    c.w2v_mean = core_gguf::kv_f32_array(g, "confucius4.w2v_bert.mean");
    c.w2v_var = core_gguf::kv_f32_array(g, "confucius4.w2v_bert.var");
    std::vector<std::string> tokens = core_gguf::kv_str_array(g, "tokenizer.ggml.tokens");
    // A file without a token list still loads. `tokenizer_loaded` is then not set here, and that
    // flag is what tells the two cases apart.
    if (!tokens.empty()) {
      // After this move `tokens` must not be read again, which is why the id table on the next
      // line is built from c.vocab.
      c.vocab = std::move(tokens);
      c.token_ids = core_frame::last_wins(c.vocab);
      c.merge_ranks = core_frame::last_wins(core_gguf::kv_str_array(g, "tokenizer.ggml.merges"));
      c.tokenizer_loaded = true;
      if (verbosity > 0) {
        std::fprintf(stderr, "confucius4: BPE tokenizer loaded: %zu tokens, %zu merges\n", c.vocab.size(),
                     c.merge_ranks.size());
      }
    }
  }
  if (verbosity > 0) {
    std::fprintf(stderr, "confucius4: T2S hparams: %dL/%dd/%dh, text_vocab=%d, semantic_vocab=%d\n",
                 static_cast<int>(c.hp.num_layers), static_cast<int>(c.hp.model_dim), static_cast<int>(c.hp.num_heads),
                 static_cast<int>(c.hp.vocab_size), static_cast<int>(c.hp.semantic_vocab_size));
  }
  // Sized before binding, because the loop further down writes c.layers[l] by index for every
  // layer up to num_layers.
  c.layers.assign(c.hp.num_layers, T2sLayer{});
  if (!open_backends(c)) return false;
  if (!core_gguf::load_weights(path, c.main, "confucius4-t2s", c.t2s)) {
    std::fprintf(stderr, "confucius4: failed to load T2S weights\n");
    return false;
  }
  // `m` is a reference to the loaded name map, not a copy. The map is emptied at the end of this
  // function, so any new T2S tensor has to be looked up before that point.
  const Map& m = c.t2s.tensors;
  c.text_embed = look(m, "text_projector.embed.weight");
  const char* proj[4] = {"text_projector.text_projection_fc1.weight", "text_projector.text_projection_fc1.bias",
                         "text_projector.text_projection_fc2.weight", "text_projector.text_projection_fc2.bias"};
  for (int i = 0; i < 4; ++i) c.proj[i] = look(m, proj[i]);
  c.semantic_embed = look(m, "semantic_embedding.weight");
  c.text_pos = look(m, "text_position_embedding.embedding.weight");
  c.semantic_pos = look(m, "semantic_position_embedding.embedding.weight");
  // The position in this list is the slot number in each layer's `t` array. Reordering it changes
  // what each slot means, including slot 2, `attn.c_attn.weight`, which is tested below.
  const char* endings[12] = {"ln_1.weight",        "ln_1.bias",        "attn.c_attn.weight", "attn.c_attn.bias",
                             "attn.c_proj.weight", "attn.c_proj.bias", "ln_2.weight",        "ln_2.bias",
                             "mlp.c_fc.weight",    "mlp.c_fc.bias",    "mlp.c_proj.weight",  "mlp.c_proj.bias"};
  for (uint32_t l = 0; l < c.hp.num_layers; ++l) {
    for (int k = 0; k < 12; ++k) c.layers[l].t[k] = look(m, "transformer.h." + std::to_string(l) + "." + endings[k]);
  }
  const char* out[6] = {"transformer.ln_f.weight", "transformer.ln_f.bias", "final_norm.weight",
                        "final_norm.bias",         "semantic_head.weight",  "semantic_head.bias"};
  for (int i = 0; i < 6; ++i) c.out[i] = look(m, out[i]);
  // Slots 0 to 3 are the weight and bias of the two closing norms, and all four are required.
  if (c.out[0] == nullptr || c.out[1] == nullptr || c.out[2] == nullptr || c.out[3] == nullptr) {
    std::fprintf(stderr, "confucius4: missing transformer.ln_f / final_norm tensors\n");
    return false;
  }
  // Slot 4 is the weight of the semantic head. Its bias in slot 5 is not tested, so a head without
  // a bias is accepted.
  if (c.text_embed == nullptr || c.semantic_embed == nullptr || c.out[4] == nullptr) {
    std::fprintf(stderr, "confucius4: missing critical T2S tensors\n");
    return false;
  }
  // The empty test has to come first, since front() and back() on an empty vector are undefined.
  // The attention input weight of the first and last layers then shows that the file reaches as
  // deep as the header says.
  if (c.layers.empty() || c.layers.front().t[2] == nullptr || c.layers.back().t[2] == nullptr) {
    std::fprintf(stderr, "confucius4: missing transformer layer tensors\n");
    return false;
  }
  if (verbosity > 0) std::fprintf(stderr, "confucius4: T2S loaded %zu tensors OK\n", m.size());
  // Missing speaker encoder tensors do not fail the load; they only leave c.ecapa.bound false and
  // change the message below.
  bind_ecapa(c, m);
  if (verbosity > 0) {
    std::fprintf(stderr, "confucius4: speaker encoder (ECAPA): %s\n", c.ecapa.bound ? "bound" : "MISSING TENSORS");
  }
  // Only the presence of the variable counts, not its text. When it is set, both host tables are
  // left unfilled.
  if (orvikasr_env::value("ORVIKASR_CONFUCIUS4_GRAPH_EMBED") == nullptr) {
    c.semantic_embed_host = floats_of(c.semantic_embed);
    c.semantic_pos_host = floats_of(c.semantic_pos);
    // The cast comes first so that the product is computed as size_t and not in a narrower header
    // type. As an example, 8000 tokens of width 1280 need 10,240,000 floats.
    const size_t want_embed = static_cast<size_t>(c.hp.semantic_vocab_size) * c.hp.model_dim;
    const size_t want_pos = static_cast<size_t>(c.hp.model_dim) * c.hp.max_semantic_seq_lens;
    // The two tables are kept or dropped together. If either has the wrong element count both are
    // cleared, so a reader never finds one filled without the other.
    if (c.semantic_embed_host.size() != want_embed || c.semantic_pos_host.size() != want_pos) {
      c.semantic_embed_host.clear();
      c.semantic_pos_host.clear();
    }
  }
  // Only the lookup by name ends here. The tensor pointers stored in the context above remain in
  // use, so the weights themselves must stay loaded.
  c.t2s.tensors.clear();
  return true;
}

// ------------------------------------------------------------------ S2A

void release_s2a(confucius4_tts_context& c) {
  c.baked_buf.reset();
  c.baked_ctx.reset();
  core_gguf::free_weights(c.s2a);
  std::fill(std::begin(c.s2a_in), std::end(c.s2a_in), nullptr);
  c.campplus = Campplus{};
  c.mel_dim = 0;
  c.n_folded = 0;
  c.s2a_loaded = false;
  c.campplus_bound = false;
}

// Rebuilds each complete weight-norm pair into a new F32 `<w>.weight`.
bool fold_wavenet(confucius4_tts_context& c) {
  Map& m = c.s2a.tensors;
  struct Pair {
    std::string name;
    const ggml_tensor* g;
    const ggml_tensor* v;
    ggml_tensor* w = nullptr;
  };
  std::vector<Pair> pairs;
  size_t n_v = 0;
  for (const std::string& w : wavenet_names(c.s2a_hp.wavenet_num_layers)) {
    const ggml_tensor* v = look(m, w + ".weight_v");
    if (v == nullptr) continue;
    ++n_v;
    const ggml_tensor* g = look(m, w + ".weight_g");
    // The output channels are the last dimension of the kernel: ne[2] for three dimensions,
    // otherwise ne[1]. A kernel of 5 x 192 x 384 has 384 outputs, so its `weight_g` must hold at
    // least 384 values to pass the next test.
    const int64_t n_out = ggml_n_dims(v) >= 3 ? v->ne[2] : v->ne[1];
    // A kernel of more than three dimensions has no folded shape here.
    if (g == nullptr || ggml_nelements(g) < n_out || v->ne[3] != 1) continue;
    pairs.push_back({w + ".weight", g, v});
  }
  // With no `weight_v` at all there is nothing to fold, and the file's tensors are used as they
  // are.
  if (n_v == 0) return true;
  // The last argument is no_alloc, so this context holds only tensor descriptors and the data goes
  // into a backend buffer. The size allows one descriptor per pair, one spare and 64 bytes, so
  // creating further tensors here means raising it.
  ggml_init_params ip{(pairs.size() + 1) * ggml_tensor_overhead() + 64, nullptr, true};
  c.baked_ctx.reset(ggml_init(ip));
  if (!c.baked_ctx) return false;
  for (Pair& p : pairs) {
    p.w = ggml_n_dims(p.v) >= 3
              ? ggml_new_tensor_3d(c.baked_ctx.get(), GGML_TYPE_F32, p.v->ne[0], p.v->ne[1], p.v->ne[2])
              : ggml_new_tensor_2d(c.baked_ctx.get(), GGML_TYPE_F32, p.v->ne[0], p.v->ne[1]);
    ggml_set_name(p.w, p.name.c_str());
  }
  // ggml returns null when a context has no tensors to allocate. Without this test, a file whose
  // pairs were all skipped would be reported as an allocation failure.
  if (!pairs.empty()) {
    c.baked_buf.reset(ggml_backend_alloc_ctx_tensors(c.baked_ctx.get(), c.main));
    if (!c.baked_buf) {
      std::fprintf(stderr, "confucius4: cannot allocate the folded WaveNet weights\n");
      return false;
    }
  }
  for (Pair& p : pairs) {
    const int64_t n_out = p.w->ne[ggml_n_dims(p.v) >= 3 ? 2 : 1];
    std::vector<float> g = floats_of(p.g);
    // Cuts a longer gain tensor down to one gain per output channel; the collecting pass has
    // already ruled out a shorter one.
    g.resize(static_cast<size_t>(n_out));
    std::vector<float> w;
    if (!core_frame::weight_norm(g, floats_of(p.v), n_out, w)) continue;
    ggml_backend_tensor_set(p.w, w.data(), 0, w.size() * sizeof(float));
    // The tensor is entered under its plain `.weight` name only after its data is uploaded, so a
    // lookup cannot return a folded tensor that was never filled. A pair that weight_norm rejects
    // is neither entered nor counted.
    m[p.name] = p.w;
    ++c.n_folded;
  }
  if (c.params.verbosity > 0) std::fprintf(stderr, "confucius4: folded %d WaveNet weight_norm pairs\n", c.n_folded);
  return true;
}

// The six slots are weight, bias, norm weight, norm bias, running mean and running variance. A
// null ending leaves its slot null, which lets one structure serve layers that lack a bias or some
// of the norm tensors.
void bind_tdnn(const Map& m, const std::string& p, const char* const (&e)[6], CamTdnn& t) {
  for (int i = 0; i < 6; ++i) t.t[i] = e[i] == nullptr ? nullptr : look(m, p + e[i]);
}

// The style encoder is optional. It fills every slot it can and then sets `campplus_bound` from a
// few core tensors. The flag starts false because release_s2a has cleared it, so the early return
// below leaves the encoder marked as unbound.
void bind_campplus(confucius4_tts_context& c) {
  const Map& m = c.s2a.tensors;
  const std::string cp = "campplus";
  Campplus& k = c.campplus;
  ggml_tensor* conv1 = look(m, cp + ".head.conv1.weight");
  // The first head convolution serves as the sign that the file carries this encoder at all.
  // Without it the function returns quietly, while an encoder that is there but incomplete gets a
  // message at the end.
  if (conv1 == nullptr) return;
  static const char* const kHeadIn[6] = {".head.conv1.weight",     nullptr,
                                         ".head.bn1.weight",       ".head.bn1.bias",
                                         ".head.bn1.running_mean", ".head.bn1.running_var"};
  static const char* const kHeadOut[6] = {".head.conv2.weight",     nullptr,
                                          ".head.bn2.weight",       ".head.bn2.bias",
                                          ".head.bn2.running_mean", ".head.bn2.running_var"};
  bind_tdnn(m, cp, kHeadIn, k.head_in);
  bind_tdnn(m, cp, kHeadOut, k.head_out);
  static const char* const kRes[18] = {".conv1.weight",
                                       ".conv1.bias",
                                       ".bn1.weight",
                                       ".bn1.bias",
                                       ".bn1.running_mean",
                                       ".bn1.running_var",
                                       ".conv2.weight",
                                       ".conv2.bias",
                                       ".bn2.weight",
                                       ".bn2.bias",
                                       ".bn2.running_mean",
                                       ".bn2.running_var",
                                       ".shortcut.0.weight",
                                       ".shortcut.0.bias",
                                       ".shortcut.1.weight",
                                       ".shortcut.1.bias",
                                       ".shortcut.1.running_mean",
                                       ".shortcut.1.running_var"};
  k.layer1.assign(2, CamResBlock{});
  k.layer2.assign(2, CamResBlock{});
  for (int b = 0; b < 2; ++b) {
    for (int l = 1; l <= 2; ++l) {
      // Picks the layer by `l` and the block by `b`: l = 2 and b = 1 binds names starting with
      // `campplus.head.layer2.1` into k.layer2[1].
      CamResBlock& r = (l == 1 ? k.layer1 : k.layer2)[static_cast<size_t>(b)];
      const std::string p = cp + ".head.layer" + std::to_string(l) + "." + std::to_string(b);
      for (int i = 0; i < 18; ++i) r.t[i] = look(m, p + kRes[i]);
    }
  }
  // Strides are set in code, not read from the file. The first block of each layer gets 2, and the
  // second keeps the default of CamResBlock.
  k.layer1[0].stride = 2;
  k.layer2[0].stride = 2;
  static const char* const kLin[6] = {".linear.weight",
                                      ".linear.bias",
                                      ".nonlinear.batchnorm.weight",
                                      ".nonlinear.batchnorm.bias",
                                      ".nonlinear.batchnorm.running_mean",
                                      ".nonlinear.batchnorm.running_var"};
  bind_tdnn(m, cp + ".xvector.tdnn", kLin, k.xvector_tdnn);
  for (int t = 0; t < 3; ++t) bind_tdnn(m, cp + ".xvector.transit" + std::to_string(t + 1), kLin, k.transit[t]);
  static const char* const kOutBn[6] = {
      nullptr, nullptr, ".batchnorm.weight", ".batchnorm.bias", ".batchnorm.running_mean", ".batchnorm.running_var"};
  bind_tdnn(m, cp + ".xvector.out_nonlinear", kOutBn, k.out_bn);
  // The norm of this layer has running statistics but no learned scale or shift, so slots 2 and 3
  // stay null, as does the bias in slot 1. Code that applies the norm has to accept that.
  static const char* const kDense[6] = {".linear.weight",
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        ".nonlinear.batchnorm.running_mean",
                                        ".nonlinear.batchnorm.running_var"};
  bind_tdnn(m, cp + ".xvector.dense", kDense, k.dense);
  static const char* const kLayer[15] = {".nonlinear1.batchnorm.weight",
                                         ".nonlinear1.batchnorm.bias",
                                         ".nonlinear1.batchnorm.running_mean",
                                         ".nonlinear1.batchnorm.running_var",
                                         ".linear1.weight",
                                         ".linear1.bias",
                                         ".nonlinear2.batchnorm.weight",
                                         ".nonlinear2.batchnorm.bias",
                                         ".nonlinear2.batchnorm.running_mean",
                                         ".nonlinear2.batchnorm.running_var",
                                         ".cam_layer.linear_local.weight",
                                         ".cam_layer.linear1.weight",
                                         ".cam_layer.linear1.bias",
                                         ".cam_layer.linear2.weight",
                                         ".cam_layer.linear2.bias"};
  // The layout is fixed here: 12 + 24 + 16 = 52 dense layers. A layer that the file lacks still
  // gets an entry, with null slots.
  const int32_t counts[3] = {12, 24, 16};
  const int32_t dilations[3] = {1, 2, 2};
  for (int b = 0; b < 3; ++b) {
    CamBlock& blk = k.blocks[b];
    blk.n_layers = counts[b];
    blk.dilation = dilations[b];
    blk.layers.assign(static_cast<size_t>(counts[b]), CamDenseLayer{});
    for (int j = 1; j <= counts[b]; ++j) {
      // Names in the file count from 1 and the arrays from 0, so `block2.tdnnd24` goes to
      // k.blocks[1].layers[23].
      const std::string p = cp + ".xvector.block" + std::to_string(b + 1) + ".tdnnd" + std::to_string(j);
      for (int i = 0; i < 15; ++i) blk.layers[static_cast<size_t>(j - 1)].t[i] = look(m, p + kLayer[i]);
    }
  }
  // Slot 4 of a dense layer is `.linear1.weight`. These three tensors stand for the entry, the
  // first block and the final layer of the network; other slots may be null even when the flag is
  // true.
  c.campplus_bound = k.xvector_tdnn.t[0] != nullptr && k.dense.t[0] != nullptr && k.blocks[0].layers[0].t[4] != nullptr;
  if (c.campplus_bound) {
    if (c.params.verbosity > 0) std::fprintf(stderr, "confucius4: CAMPPlus style encoder bound from S2A GGUF\n");
  } else {
    std::fprintf(stderr, "confucius4: CAMPPlus bind failed (missing core tensors)\n");
  }
}

// Replaces any S2A model already held, and needs c.main from an earlier load. The old model is
// released first, so a failure does not bring it back. Errors before `s2a_loaded` is set can leave
// weights or bound pointers in the context until the next call, so readers should go by that flag
// and not by single pointers.
int32_t set_s2a(confucius4_tts_context& c, const char* path) {
  release_s2a(c);
  // Read into a local first, so c.s2a_hp changes only once every key has been accepted.
  S2aHparams hp;
  {
    gguf_context_ptr meta = core_gguf::open_metadata(path);
    if (!meta) {
      std::fprintf(stderr, "confucius4: cannot open S2A GGUF '%s'\n", path);
      return -1;
    }
    if (!read_s2a_hparams(meta.get(), hp)) return -1;
  }
  c.s2a_hp = hp;
  if (c.params.verbosity > 0) {
    std::fprintf(stderr, "confucius4: S2A hparams: DiT %dL/%dd/%dh, WaveNet %dL, mel=%d\n",
                 static_cast<int>(hp.estimator_depth), static_cast<int>(hp.estimator_hidden_dim),
                 static_cast<int>(hp.estimator_num_heads), static_cast<int>(hp.wavenet_num_layers),
                 static_cast<int>(hp.output_size));
  }
  if (!core_gguf::load_weights(path, c.main, "confucius4-s2a", c.s2a)) {
    std::fprintf(stderr, "confucius4: failed to load S2A weights\n");
    return -1;
  }
  const Map& m = c.s2a.tensors;
  const char* in[6] = {"input_embedding.embedding.weight",
                       "input_embedding.out_project.weight",
                       "input_embedding.out_project.bias",
                       "encoder_proj.weight",
                       "encoder_proj.bias",
                       "prompt_cond"};
  for (int i = 0; i < 6; ++i) c.s2a_in[i] = look(m, in[i]);
  // Required are the token embedding, the encoder projection weight and the prompt conditioning
  // tensor. The output projection in slots 1 and 2 and the encoder projection bias may be absent.
  if (c.s2a_in[0] == nullptr || c.s2a_in[3] == nullptr || c.s2a_in[5] == nullptr) {
    std::fprintf(stderr, "confucius4: missing critical S2A tensors\n");
    return -1;
  }
  c.mel_dim = 0;
  // The width of the actual projection weight takes precedence over the header. A fallback of 0
  // marks a width that cannot be derived, and `output_size` is then used below.
  if (const ggml_tensor* p = look(m, "decoder.estimator.input_embed.proj.weight")) {
    const int32_t mel = mel_width(p->ne[0], hp.estimator_hidden_dim, hp.spk_embed_dim, 0);
    if (mel > 0) {
      c.mel_dim = mel;
      if (c.params.verbosity > 0) {
        std::fprintf(stderr, "confucius4: detected DiT mel_dim=%d from proj weight (proj_in=%d)\n", c.mel_dim,
                     static_cast<int>(p->ne[0]));
      }
    }
  }
  if (c.mel_dim < 1) c.mel_dim = static_cast<int32_t>(hp.output_size);
  if (!fold_wavenet(c)) return -1;
  c.s2a_loaded = true;
  // The count includes the folded weights, since fold_wavenet adds them to the same map.
  if (c.params.verbosity > 0) std::fprintf(stderr, "confucius4: S2A loaded %zu tensors OK\n", c.s2a.tensors.size());
  // Runs last, and its outcome does not affect the return value: a model without a usable style
  // encoder still counts as loaded.
  bind_campplus(c);
  return 0;
}

}  // namespace

}  // namespace orvikasr::confucius4

extern "C" {

// Only the fields assigned here differ from what frame_params fills in; `value5` keeps the value
// it gets there.
confucius4_tts_params confucius4_tts_default_params(void) {
  auto p = orvikasr::core_frame::frame_params<confucius4_tts_params>(false, 0);
  p.value1 = 0.8f;
  p.value2 = 0.8f;
  p.value3 = 30;
  p.value4 = 10.0f;
  p.value6 = 25;
  p.value7 = 0.7f;
  return p;
}

// A null or empty path is turned down before any context is made. A context returned from here
// belongs to the caller and is released with confucius4_tts_free.
confucius4_tts_context* confucius4_tts_init_from_file(const char* path, confucius4_tts_params params) {
  if (path == nullptr || path[0] == '\0') return nullptr;
  return orvikasr::core_frame::init_with_params(path, "confucius4", params, orvikasr::confucius4::load,
                                                confucius4_tts_free);
}

// Null arguments are rejected before set_s2a runs, so such a call leaves the current S2A model in
// place. Running out of memory is turned into -1 here, because an exception must not pass into C
// callers.
int32_t confucius4_tts_set_s2a_path(confucius4_tts_context* ctx, const char* path) {
  if (ctx == nullptr || path == nullptr) return -1;
  try {
    return orvikasr::confucius4::set_s2a(*ctx, path);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "confucius4: out of memory while loading '%s'\n", path);
    return -1;
  }
}

int32_t confucius4_tts_set_vocoder_path(confucius4_tts_context* ctx, const char* path) {
  if (ctx == nullptr || path == nullptr) return -1;
  // The old vocoder goes before the new one is opened, so the two are not held at once. If opening
  // fails, the context is left with no vocoder.
  ctx->vocoder.reset();
  orvikasr::family::OpenArgs args;
  args.model_path = path;
  args.n_threads = ctx->params.n_threads;
  args.use_gpu = ctx->params.use_gpu;
  ctx->vocoder =
      orvikasr::family::open_part(orvikasr::family::Slot::indextts, orvikasr::family::PartKind::kVocoder, args);
  if (!ctx->vocoder) {
    std::fprintf(stderr, "confucius4: failed to load BigVGAN vocoder '%s'\n", path);
    return -1;
  }
  if (ctx->params.verbosity > 0) std::fprintf(stderr, "confucius4: BigVGAN vocoder loaded OK\n");
  return 0;
}

// Follows the same replace-then-open order as the vocoder, but takes the feature encoder of the
// sidon family and also passes the verbosity on. After a failure `w2v` is null, even if an encoder
// was loaded before.
int32_t confucius4_tts_set_w2v_path(confucius4_tts_context* ctx, const char* path) {
  if (ctx == nullptr || path == nullptr) return -1;
  ctx->w2v.reset();
  orvikasr::family::OpenArgs args;
  args.model_path = path;
  args.n_threads = ctx->params.n_threads;
  args.verbosity = ctx->params.verbosity;
  args.use_gpu = ctx->params.use_gpu;
  ctx->w2v =
      orvikasr::family::open_part(orvikasr::family::Slot::sidon, orvikasr::family::PartKind::kFeatureEncoder, args);
  if (!ctx->w2v) {
    std::fprintf(stderr, "confucius4: failed to load w2v-BERT GGUF '%s'\n", path);
    return -1;
  }
  if (ctx->params.verbosity > 0) {
    std::fprintf(stderr, "confucius4: w2v-BERT encoder loaded (native T2S conditioning)\n");
  }
  return 0;
}

// Deleting null does nothing, so a null context is accepted. Otherwise the destructors of the
// members release what the context owns, including the side models.
void confucius4_tts_free(confucius4_tts_context* ctx) { delete ctx; }

}  // extern "C"
