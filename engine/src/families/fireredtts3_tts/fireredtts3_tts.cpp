// The FireRedTTS3 loader: the "frt." keys, a newline-separated tokenizer (a
// file without one is refused before any weight is read), every weight on
// the main backend and a binding pass that names each missing tensor and
// binds a group of layers only while nothing before it is missing.
#include <cstdio>
#include <cstring>

#include "core/files/key_checks.h"
#include "core/files/loader_frame.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/gpu_backend.h"
#include "families/fireredtts3_tts/fireredtts3_tts_tables.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr::fireredtts3 {

// Cuts at each '\n' and keeps empty lines, because an element's index is its line position and
// dropping a blank would shift all later ones. The result has at least one element: "a\nb" gives
// {"a", "b"}, "a\n" gives {"a", ""} and an empty string gives {""}. A '\r' before the break stays
// in the line.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t nl = s.find('\n', at);
    out.push_back(s.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

namespace {

using Map = std::map<std::string, ggml_tensor*>;

// The position of an ending is its slot in LlmLayer::t, so slot 4 holds ".q_norm.weight". The
// language model and the three ReDAE stacks are bound through this table; reordering it moves
// tensors to other slots without any message.
const char* const kLlm[11] = {".q.weight",         ".k.weight",        ".v.weight",    ".o.weight",
                              ".q_norm.weight",    ".k_norm.weight",   ".attn_norm.weight",
                              ".ffn_norm.weight",  ".gate.weight",     ".up.weight",   ".down.weight"};
// Slot numbers of Block::t, picked through kCommon and kDit. Together those two lists name each of
// the 21 slots once, so a new ending needs a place in one of them to be bound.
const char* const kBlock[21] = {".norm1.weight", ".norm2.weight", ".norm3.weight",    ".q.weight",      ".q.bias",
                                ".k.weight",     ".k.bias",       ".v.weight",        ".v.bias",        ".o.weight",
                                ".o.bias",       ".ffn_up.weight", ".ffn_up.bias",    ".ffn_down.weight",
                                ".ffn_down.bias", ".adaln.weight", ".adaln.bias",     ".conv0.weight",  ".conv0.bias",
                                ".conv2.weight", ".conv2.bias"};
// The 14 endings every block has, in binding order, then the DiT's 7.
const int kCommon[14] = {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
// Slot 2 is the third norm, 15 and 16 the adaln pair, 17 to 20 the two convolutions. Patch encoder
// blocks are bound without these and keep what Block{} puts there.
const int kDit[7] = {2, 15, 16, 17, 18, 19, 20};

// Clears ok on a miss and never sets it back to true, so one flag can run through a long series of
// calls and still tell at the end whether anything was absent. The null result is stored by the
// callers, so bound slots may be used only after ok has been tested.
ggml_tensor* need(const Map& m, const std::string& name, bool& ok) {
  ggml_tensor* t = core_gguf::try_get(m, name.c_str());
  if (t == nullptr) {
    std::fprintf(stderr, "fireredtts3: missing tensor '%s'\n", name.c_str());
    ok = false;
  }
  return t;
}

// Copies a tensor into host floats through the backend interface, so it also works when the
// weights lie in GPU memory. Only F32 and F16 are converted; for another type the result is false
// and out holds zeros, one per element.
bool read_f32(const ggml_tensor* t, std::vector<float>& out) {
  out.assign(static_cast<size_t>(ggml_nelements(t)), 0.0f);
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
  } else if (t->type == GGML_TYPE_F16) {
    // The backend hands over raw bytes, so halves need a buffer of their own before widening: 6
    // elements arrive as 12 bytes and leave as 24.
    std::vector<ggml_fp16_t> h(out.size());
    ggml_backend_tensor_get(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    for (size_t i = 0; i < h.size(); ++i) out[i] = ggml_fp16_to_fp32(h[i]);
  } else {
    std::fprintf(stderr, "fireredtts3: frt_read_f32 unsupported type %d\n", static_cast<int>(t->type));
    return false;
  }
  return true;
}

// Replaces out with n fresh blocks and fills them by name: prefix "frt.dit.blk", block 3 and slot
// 3 give "frt.dit.blk.3.q.weight". With n = 0 the vector ends up empty and ok is untouched.
void bind_blocks(const Map& m, const std::string& prefix, uint32_t n, bool dit, std::vector<Block>& out, bool& ok) {
  out.assign(n, Block{});
  for (uint32_t i = 0; i < n; ++i) {
    const std::string p = prefix + "." + std::to_string(i);
    for (int e : kCommon) out[i].t[e] = need(m, p + kBlock[e], ok);
    if (dit) {
      for (int e : kDit) out[i].t[e] = need(m, p + kBlock[e], ok);
    }
  }
}

// Same scheme as bind_blocks, but the name has a ".layers." part: prefix "frt.enc" and layer 0
// give "frt.enc.layers.0.q.weight" for slot 0.
void bind_llm_layers(const Map& m, const std::string& prefix, uint32_t n, std::vector<LlmLayer>& out, bool& ok) {
  out.assign(n, LlmLayer{});
  for (uint32_t i = 0; i < n; ++i) {
    for (int e = 0; e < 11; ++e) out[i].t[e] = need(m, prefix + ".layers." + std::to_string(i) + kLlm[e], ok);
  }
}

// Every CAM++ name of the side file, looked up without messages.
void bind_campp(fireredtts3_tts_context& c, const Map& m) {
  // Stores only tensors that were found, so a name missing from the file has no key in c.campp.
  // Code that reads the map must check for the key, as nothing here reports a gap.
  auto look = [&](const std::string& n) {
    if (ggml_tensor* t = core_gguf::try_get(m, n.c_str())) c.campp[n] = t;
  };
  for (const char* e : {".conv1.weight", ".bn1.weight", ".bn1.bias", ".bn1.running_mean", ".bn1.running_var",
                        ".conv2.weight", ".bn2.weight", ".bn2.bias", ".bn2.running_mean", ".bn2.running_var"}) {
    look(std::string("campp.head") + e);
  }
  // Layers count from 1 but the blocks inside them from 0, as in
  // "campp.head.layer1.0.conv1.weight". Two layers of two blocks with 15 endings make 60 lookups.
  for (int l = 1; l <= 2; ++l) {
    for (int k = 0; k < 2; ++k) {
      for (const char* e : {".conv1.weight", ".bn1.weight", ".bn1.bias", ".bn1.running_mean", ".bn1.running_var",
                            ".conv2.weight", ".bn2.weight", ".bn2.bias", ".bn2.running_mean", ".bn2.running_var",
                            ".shortcut.0.weight", ".shortcut.1.weight", ".shortcut.1.bias", ".shortcut.1.running_mean",
                            ".shortcut.1.running_var"}) {
        look("campp.head.layer" + std::to_string(l) + "." + std::to_string(k) + e);
      }
    }
  }
  const char* lbn[6] = {".linear.weight", ".linear.bias", ".nonlinear.batchnorm.weight", ".nonlinear.batchnorm.bias",
                        ".nonlinear.batchnorm.running_mean", ".nonlinear.batchnorm.running_var"};
  for (const char* e : lbn) look(std::string("campp.xvector.tdnn") + e);
  for (int t = 1; t <= 3; ++t) {
    for (const char* e : lbn) look("campp.xvector.transit" + std::to_string(t) + e);
  }
  // The dense layer's batch norm is looked up by its running mean and variance alone, while the
  // output norm also has a weight and a bias.
  for (const char* e : {".xvector.out_nonlinear.batchnorm.weight", ".xvector.out_nonlinear.batchnorm.bias",
                        ".xvector.out_nonlinear.batchnorm.running_mean", ".xvector.out_nonlinear.batchnorm.running_var",
                        ".xvector.dense.linear.weight", ".xvector.dense.linear.bias",
                        ".xvector.dense.nonlinear.batchnorm.running_mean",
                        ".xvector.dense.nonlinear.batchnorm.running_var"}) {
    look(std::string("campp") + e);
  }
  // Layers in each of the three blocks. Block and layer names count from 1, hence counts[b - 1];
  // the last layer is "block3.tdnnd16". The 52 layers with 14 endings each make 728 lookups.
  const int counts[3] = {12, 24, 16};
  for (int b = 1; b <= 3; ++b) {
    for (int l = 1; l <= counts[b - 1]; ++l) {
      for (const char* e : {".nonlinear1.batchnorm.weight", ".nonlinear1.batchnorm.bias",
                            ".nonlinear1.batchnorm.running_mean", ".nonlinear1.batchnorm.running_var",
                            ".linear1.weight", ".nonlinear2.batchnorm.weight", ".nonlinear2.batchnorm.bias",
                            ".nonlinear2.batchnorm.running_mean", ".nonlinear2.batchnorm.running_var",
                            ".cam_layer.linear_local.weight", ".cam_layer.linear1.weight", ".cam_layer.linear1.bias",
                            ".cam_layer.linear2.weight", ".cam_layer.linear2.bias"}) {
        look("campp.xvector.block" + std::to_string(b) + ".tdnnd" + std::to_string(l) + e);
      }
    }
  }
  // Says that the lookup pass has run, not that each name was found.
  c.campp_bound = true;
}

// Fills a fresh context in a fixed order: parameters, backends, metadata, weights, binding,
// scheduler. Binding depends on the layer counts from the metadata and on the loaded tensor map,
// so these stages cannot be swapped. False at any stage means the context is not ready for use.
bool load(fireredtts3_tts_context& c, const char* path) {
  fireredtts3_tts_context_params& p = c.params;
  // Out-of-range values stand for "use the default". A guidance scale of 0 is kept, since only
  // negatives are replaced, whereas a temperature of 0 cannot be requested: it becomes 0.5.
  if (p.seed == 0) p.seed = 1234;
  if (p.n_steps < 1) p.n_steps = 10;
  if (p.guidance_scale < 0.0f) p.guidance_scale = 2.0f;
  if (p.temperature <= 0.0f) p.temperature = 0.5f;
  if (p.max_patches < 1) p.max_patches = 400;
  const int32_t threads = core_frame::frame_threads(p.n_threads);
  c.main.reset(p.use_gpu ? orvikasr_init_gpu_backend() : ggml_backend_cpu_init());
  // A GPU backend that cannot be created is replaced by the CPU without a message, so use_gpu is a
  // wish and not a guarantee.
  if (!c.main) c.main.reset(ggml_backend_cpu_init());
  c.cpu.reset(ggml_backend_cpu_init());
  // The thread setter accepts only CPU backends, so a GPU main backend has to be skipped. When
  // main is a CPU backend too, both objects get the same count.
  for (ggml_backend_t b : {c.main.get(), c.cpu.get()}) {
    if (b != nullptr && ggml_backend_is_cpu(b)) ggml_backend_cpu_set_n_threads(b, threads);
  }
  if (!c.main) return false;
  {
    gguf_context_ptr meta = core_gguf::open_metadata(path);
    if (!meta) {
      std::fprintf(stderr, "fireredtts3: cannot read %s\n", path);
      return false;
    }
    const gguf_context* g = meta.get();
    Hparams& h = c.hp;
    const std::pair<const char*, uint32_t Hparams::*> u[] = {
        {"frt.llm.n_layers", &Hparams::llm_layers},     {"frt.llm.hidden_size", &Hparams::llm_hidden},
        {"frt.llm.n_heads", &Hparams::llm_heads},       {"frt.llm.n_kv_heads", &Hparams::llm_kv_heads},
        {"frt.llm.head_dim", &Hparams::llm_head_dim},   {"frt.penc.n_layers", &Hparams::penc_layers},
        {"frt.penc.hidden_size", &Hparams::penc_hidden}, {"frt.penc.n_heads", &Hparams::penc_heads},
        {"frt.dit.n_layers", &Hparams::dit_layers},     {"frt.dit.hidden_size", &Hparams::dit_hidden},
        {"frt.dit.n_heads", &Hparams::dit_heads},       {"frt.redae_dim", &Hparams::redae_dim},
        {"frt.spk_dim", &Hparams::spk_dim},             {"frt.patch_size", &Hparams::patch_size},
        {"frt.n_history_patches", &Hparams::n_history},
    };
    // Counts that size the binding up to 1024 layers, widths and the rest
    // up to 65536; a value outside is refused by name, never cut.
    for (const auto& [key, member] : u) {
      // The limit follows from the spelling of the key: "frt.dit.n_layers" is held to 1024,
      // "frt.dit.n_heads" to 65536. A new layer count must contain "n_layers" to get the tighter
      // limit. Zero passes, and the group then binds no layers.
      const bool layers = std::strstr(key, "n_layers") != nullptr;
      if (!core_gguf::kv_ranged(g, key, 0, layers ? 1024 : 65536, h.*member, "fireredtts3")) return false;
    }
    h.llm_rope_theta = core_gguf::kv_f32(g, "frt.llm.rope_theta", h.llm_rope_theta);
    h.llm_eps = core_gguf::kv_f32(g, "frt.llm.rms_norm_eps", h.llm_eps);
    const std::string tokens = core_gguf::kv_str(g, "frt.tokenizer.tokens", "");
    if (tokens.empty()) {
      std::fprintf(stderr, "fireredtts3: GGUF has no tokenizer\n");
      return false;
    }
    c.vocab = split_lines(tokens);
    c.token_ids = core_frame::first_wins(c.vocab);
    const std::string merges = core_gguf::kv_str(g, "frt.tokenizer.merges", "");
    // The test for empty matters because split_lines returns one empty element for an empty
    // string, which would otherwise be passed on as a merge.
    if (!merges.empty()) c.merge_ranks = core_frame::first_wins(split_lines(merges));
    c.sot = 0;
    c.eot = 0;
    if (!core_gguf::kv_ranged(g, "frt.token.sot", 0, INT32_MAX, c.sot, "fireredtts3") ||
        !core_gguf::kv_ranged(g, "frt.token.eot", 0, INT32_MAX, c.eot, "fireredtts3")) {
      return false;
    }
    c.prompt_text = core_gguf::kv_str(g, "frt.dprompt.text", "");
    c.prompt_language = core_gguf::kv_str(g, "frt.dprompt.language", "English");
  }
  if (!core_gguf::load_weights(path, c.main.get(), "fireredtts3", c.weights)) return false;
  const Map& m = c.weights.tensors;
  bool ok = true;
  c.tok_emb = need(m, "frt.llm.tok_emb.weight", ok);
  // The key check let ids up to INT32_MAX through; only now is the embedding tensor there to check
  // them against. With a null tensor this is skipped, as ok is already false and the load fails
  // further down.
  if (c.tok_emb != nullptr &&
      !core_gguf::check_token_ids(c.tok_emb, "fireredtts3", {{"frt.token.sot", c.sot}, {"frt.token.eot", c.eot}})) {
    return false;
  }
  c.llm_norm = need(m, "frt.llm.norm.weight", ok);
  // Without this gate one early gap could be followed by 11 messages per layer, 264 for a model of
  // 24 layers. It also means that a report may be incomplete: gaps in a skipped group show up only
  // after the earlier ones are filled.
  if (ok) {
    c.llm_layers.assign(c.hp.llm_layers, LlmLayer{});
    for (uint32_t i = 0; i < c.hp.llm_layers; ++i) {
      for (int e = 0; e < 11; ++e) c.llm_layers[i].t[e] = need(m, "frt.llm.layers." + std::to_string(i) + kLlm[e], ok);
    }
  }
  const char* a[7] = {"frt.spk_proj_llm.weight", "frt.spk_proj_llm.bias", "frt.spk_proj_dit.weight",
                      "frt.spk_proj_dit.bias",   "frt.penc.cls_tok",      "frt.penc.in_proj.weight",
                      "frt.penc.in_proj.bias"};
  // Runs even when ok is already false, so single tensors are still named after a gap. The index
  // is the slot in singles_a: 0 to 3 are the speaker projections, 4 the class token, 5 and 6 the
  // input projection.
  for (int i = 0; i < 7; ++i) c.singles_a[i] = need(m, a[i], ok);
  if (ok) bind_blocks(m, "frt.penc.blk", c.hp.penc_layers, false, c.penc_blocks, ok);
  const char* b[9] = {"frt.penc.out_norm.weight", "frt.penc.out_proj.weight", "frt.penc.out_proj.bias",
                      "frt.dit.in_proj.weight",   "frt.dit.in_proj.bias",     "frt.dit.time_mlp0.weight",
                      "frt.dit.time_mlp0.bias",   "frt.dit.time_mlp2.weight", "frt.dit.time_mlp2.bias"};
  for (int i = 0; i < 9; ++i) c.singles_b[i] = need(m, b[i], ok);
  if (ok) bind_blocks(m, "frt.dit.blk", c.hp.dit_layers, true, c.dit_blocks, ok);
  const char* d[8] = {"frt.dit.final_adaln.weight", "frt.dit.final_adaln.bias", "frt.dit.final_proj.weight",
                      "frt.dit.final_proj.bias",    "frt.dit_head.weight",      "frt.dit_head.bias",
                      "frt.stop_head.weight",       "frt.stop_head.bias"};
  for (int i = 0; i < 8; ++i) c.singles_c[i] = need(m, d[i], ok);
  // Slots 6 and 7 are the stop head, copied to host memory so that it can be evaluated without a
  // backend graph. The null test is needed because ok is not examined until all the names have
  // been tried. Only the first bias element is kept.
  if (c.singles_c[6] != nullptr && c.singles_c[7] != nullptr) {
    read_f32(c.singles_c[6], c.stop_w);
    std::vector<float> bias;
    read_f32(c.singles_c[7], bias);
    c.stop_b = bias.empty() ? 0.0f : bias[0];
  }
  // The default prompt is optional and its absence leaves ok alone. The frame count is ne[1], so
  // each frame is a run of ne[0] consecutive floats: a 64 by 50 tensor gives 3200 floats and 50
  // frames. The speaker embedding is looked up only when there are latents.
  if (const ggml_tensor* lat = core_gguf::try_get(m, "frt.dprompt.latents")) {
    read_f32(lat, c.prompt_latents);
    c.prompt_frames = static_cast<int32_t>(lat->ne[1]);
    if (const ggml_tensor* spk = core_gguf::try_get(m, "frt.dprompt.spk_emb")) read_f32(spk, c.prompt_spk);
  }
  if (!ok) return false;
  // The main backend comes first because ggml's scheduler prefers earlier entries, and it expects
  // a CPU backend last. If the separate CPU backend could not be created, the list shrinks to the
  // main one.
  ggml_backend_t list[2] = {c.main.get(), c.cpu.get()};
  const int n = c.cpu && c.cpu.get() != c.main.get() ? 2 : 1;
  c.sched.reset(orvikasr::core_sched::new_sched(list, nullptr, n, 16384, "fireredtts3"));
  if (!c.sched) return false;
  // Room for the descriptors of 16384 tensors and a graph of that many nodes without gradients;
  // tensor data is not counted. The limit is the one given to the scheduler above, so the three
  // figures should change together.
  c.compute_meta.assign(ggml_tensor_overhead() * 16384 + ggml_graph_overhead_custom(16384, false), 0);
  if (p.verbosity > 0) {
    std::fprintf(stderr, "fireredtts3: core loaded (llm %dL d=%d, penc %dL, dit %dL, vocab %zu, default prompt %s)\n",
                 static_cast<int>(c.hp.llm_layers), static_cast<int>(c.hp.llm_hidden),
                 static_cast<int>(c.hp.penc_layers), static_cast<int>(c.hp.dit_layers), c.vocab.size(),
                 c.prompt_frames > 0 ? "baked" : "absent");
  }
  return true;
}

}  // namespace

}  // namespace orvikasr::fireredtts3

extern "C" {

// The negative scale marks "not set", because 0 is a value the loader accepts. Left alone, it
// becomes 2.0 on opening.
fireredtts3_tts_context_params fireredtts3_tts_context_default_params(void) {
  auto p = orvikasr::core_frame::frame_params<fireredtts3_tts_context_params>(false);
  p.guidance_scale = -1.0f;
  return p;
}

fireredtts3_tts_context* fireredtts3_tts_init_from_file(const char* path, fireredtts3_tts_context_params params) {
  // An empty path is treated like a null one: the result is null and nothing is printed.
  if (path == nullptr || path[0] == '\0') return nullptr;
  return orvikasr::core_frame::init_with_params(path, "fireredtts3", params, orvikasr::fireredtts3::load,
                                                fireredtts3_tts_free);
}

// Checks the metadata, loads the weights onto the main backend, then binds. A file refused before
// its weights are loaded leaves the context open to another attempt; once they are loaded, the
// context is taken.
int32_t fireredtts3_tts_set_redae_path(fireredtts3_tts_context* ctx, const char* path) {
  using namespace orvikasr;
  using namespace orvikasr::fireredtts3;
  if (ctx == nullptr || path == nullptr) return 1;
  fireredtts3_tts_context& c = *ctx;
  // The bound layers hold pointers to tensors owned by c.redae, so its contents must not be
  // exchanged while those pointers are in use.
  if (c.redae_attached) {
    std::fprintf(stderr, "fireredtts3: redae already loaded\n");
    return 1;
  }
  {
    gguf_context_ptr meta = core_gguf::open_metadata(path);
    if (!meta) {
      std::fprintf(stderr, "fireredtts3: cannot read %s\n", path);
      return 1;
    }
    RedaeHparams& h = c.rhp;
    // The layer counts select tensors (1024 at most); the widths are the
    // tensors' own, compared with them once bound.
    const struct {
      const char* key;
      uint32_t RedaeHparams::*member;
      int64_t hi;
    } u[] = {
        {"frt.audio_patch_size", &RedaeHparams::audio_patch, 1 << 20},
        {"frt.sample_rate", &RedaeHparams::sample_rate, 1 << 20},
        {"frt.enc.n_layers", &RedaeHparams::enc_layers, 1024},
        {"frt.dec.n_layers", &RedaeHparams::dec_layers, 1024},
        {"frt.encds.n_layers", &RedaeHparams::encds_layers, 1024},
        {"frt.enc.hidden_size", &RedaeHparams::hidden, 1 << 20},
        {"frt.enc.n_heads", &RedaeHparams::heads, 1 << 20},
        {"frt.enc.n_kv_heads", &RedaeHparams::kv_heads, 1 << 20},
        {"frt.enc.sliding_window", &RedaeHparams::sliding_window, 1 << 20},
        {"frt.enc.extra_downsample_rate", &RedaeHparams::extra_downsample, 1 << 20},
        {"frt.redae.head_dim", &RedaeHparams::head_dim, 1 << 20},
    };
    bool keys_ok = true;
    for (const auto& r : u) {
      // The call stands to the left of && so that it runs for each key even after a failure, and
      // one attempt reports all the bad keys. Swapping the operands would stop the checks at the
      // first.
      keys_ok = core_gguf::kv_ranged(meta.get(), r.key, 0, r.hi, h.*r.member, "fireredtts3") && keys_ok;
    }
    if (!keys_ok) return 1;
    h.rope_theta = core_gguf::kv_f32(meta.get(), "frt.redae.rope_theta", h.rope_theta);
    h.eps = core_gguf::kv_f32(meta.get(), "frt.redae.rms_norm_eps", h.eps);
    if (!core_gguf::check_float_range("fireredtts3", "frt.redae.rope_theta", h.rope_theta, 0.0f, false, 1e12f) ||
        !core_gguf::check_float_range("fireredtts3", "frt.redae.rms_norm_eps", h.eps, 0.0f, false, 1.0f)) {
      return 1;
    }
  }
  if (!core_gguf::load_weights(path, c.main.get(), "fireredtts3:redae", c.redae)) return 1;
  // Set before binding, so a missing tensor below still counts as the one attachment and a later
  // call returns 1.
  c.redae_attached = true;
  const auto& m = c.redae.tensors;
  bool ok = true;
  // The 14 slots are filled in file-name groups: 0 to 3 encoder input, 4 encoder norm, 5 the class
  // token, 6 to 10 from mid, 11 to 13 from out. The offsets 6 and 11 depend on the array lengths
  // before them.
  ggml_tensor** s = c.redae_singles;
  const char* in[4] = {"frt.enc.in_proj0.weight", "frt.enc.in_proj0.bias", "frt.enc.in_proj1.weight",
                       "frt.enc.in_proj1.bias"};
  for (int i = 0; i < 4; ++i) s[i] = need(m, in[i], ok);
  if (ok) bind_llm_layers(m, "frt.enc", c.rhp.enc_layers, c.enc_layers, ok);
  s[4] = need(m, "frt.enc.norm.weight", ok);
  s[5] = need(m, "frt.encds.cls_tok", ok);
  if (ok) bind_llm_layers(m, "frt.encds", c.rhp.encds_layers, c.encds_layers, ok);
  const char* mid[5] = {"frt.encds.norm.weight", "frt.enc.out_proj.weight", "frt.enc.out_proj.bias",
                        "frt.dec.in_proj.weight", "frt.dec.in_proj.bias"};
  for (int i = 0; i < 5; ++i) s[6 + i] = need(m, mid[i], ok);
  if (ok) bind_llm_layers(m, "frt.dec", c.rhp.dec_layers, c.dec_layers, ok);
  const char* out[3] = {"frt.dec.norm.weight", "frt.dec.istft_out.weight", "frt.dec.istft_out.bias"};
  for (int i = 0; i < 3; ++i) s[11 + i] = need(m, out[i], ok);
  // Optional: without this tensor c.istft_window keeps its earlier contents and the attachment
  // still succeeds.
  if (const ggml_tensor* w = core_gguf::try_get(m, "frt.dec.istft_window")) read_f32(w, c.istft_window);
  // This one tensor decides whether the file is taken to carry the speaker encoder. Without it the
  // whole pass is skipped and campp_bound is not set.
  if (core_gguf::try_get(m, "campp.head.conv1.weight") != nullptr) bind_campp(c, m);
  if (!ok) {
    std::fprintf(stderr, "fireredtts3: redae bind failed\n");
    return 1;
  }
  if (c.params.verbosity > 0) {
    std::fprintf(stderr, "fireredtts3: redae loaded (enc %dL + ds %dL, dec %dL, d=%d, sw=%d, campp=%d)\n",
                 static_cast<int>(c.rhp.enc_layers), static_cast<int>(c.rhp.encds_layers),
                 static_cast<int>(c.rhp.dec_layers), static_cast<int>(c.rhp.hidden),
                 static_cast<int>(c.rhp.sliding_window), c.campp_bound ? 1 : 0);
  }
  return 0;
}

// Deleting a null pointer does nothing, so a null context is accepted.
void fireredtts3_tts_free(fireredtts3_tts_context* ctx) { delete ctx; }

}  // extern "C"
