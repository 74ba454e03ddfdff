// The F5-TTS loader: the keys and the vocabulary, the weights bound through
// `require` (a file lacking any of them is refused after the binding), the
// vocoder branch, the host float copies, the scheduler, the HiFi-GAN
// upsampling matrices and the effective sampling settings.
#include <cstdio>

#include "core/files/gguf_loader.h"
#include "core/files/host_weights.h"
#include "core/files/key_table.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/env.h"
#include "families/f5_tts/f5_tts_tables.h"
#include "gguf.h"

namespace orvikasr::f5_tts {

// The position in each of these lists is the slot number that bind_model and host_copies use, so
// reordering a list moves tensors between slots. For block 0, "grn_gamma" is looked up as
// "f5.text_blk.0.grn_gamma" and lands in text_blocks[0][8].
const char* const kTextBlock[10] = {"dw.weight",    "dw.bias",      "norm.weight",    "norm.bias", "pw_up.weight",
                                    "pw_up.bias",   "pw_down.weight", "pw_down.bias", "grn_gamma", "grn_beta"};
const char* const kDitBlock[14] = {"adaln.weight",  "adaln.bias",  "attn_q.weight", "attn_q.bias",   "attn_k.weight",
                                   "attn_k.bias",   "attn_v.weight", "attn_v.bias", "attn_o.weight", "attn_o.bias",
                                   "ffn_up.weight", "ffn_up.bias", "ffn_down.weight", "ffn_down.bias"};
// The first eight suffixes equal those of kTextBlock; slot 8 is layer_scale here but grn_gamma
// there.
const char* const kVocBlock[9] = {"dw.weight",    "dw.bias",      "norm.weight",    "norm.bias",  "pw_up.weight",
                                  "pw_up.bias",   "pw_down.weight", "pw_down.bias", "layer_scale"};

namespace {

constexpr const char* kTag = "f5_tts";
using Map = std::map<std::string, ggml_tensor*>;

void read_metadata(const gguf_context* g, f5_tts_context& c) {
  Hparams& h = c.hp;
  // Each row ties a file key to the Hparams member it fills, so a new setting needs both a field
  // and a row. The table is built on the first load and shared by later ones, which works because
  // it holds member pointers and no address inside a particular context.
  static const std::vector<core_keys::Key<Hparams>> keys = {
      {"f5.dim", &Hparams::dim},
      {"f5.depth", &Hparams::depth},
      {"f5.heads", &Hparams::heads},
      {"f5.dim_head", &Hparams::dim_head},
      {"f5.ff_mult", &Hparams::ff_mult},
      {"f5.text_dim", &Hparams::text_dim},
      {"f5.text_num_embeds", &Hparams::text_num_embeds},
      {"f5.conv_layers", &Hparams::conv_layers},
      {"f5.mel_dim", &Hparams::mel_dim},
      {"f5.sample_rate", &Hparams::sample_rate},
      {"f5.hop_length", &Hparams::hop_length},
      {"f5.win_length", &Hparams::win_length},
      {"f5.n_fft", &Hparams::n_fft},
      {"f5.ode_steps", &Hparams::ode_steps},
      {"f5.cfg_strength", &Hparams::cfg_strength},
      {"f5.sway_sampling_coef", &Hparams::sway_sampling_coef},
      {"f5.voc_dim", &Hparams::voc_dim},
      {"f5.voc_intermediate_dim", &Hparams::voc_intermediate_dim},
      {"f5.voc_num_layers", &Hparams::voc_num_layers},
      {"f5.voc_n_fft", &Hparams::voc_n_fft},
      {"f5.voc_hop_length", &Hparams::voc_hop_length},
      {"f5.vocoder", &Hparams::vocoder},
      {"f5.mel_spec_type", &Hparams::mel_spec_type},
      {"f5.mel_center", &Hparams::mel_center},
  };
  core_keys::read(g, keys, h);
  c.vocab = core_gguf::kv_str_array(g, "f5.vocab");
  // The index in the list is the token id. If a string occurs twice, the later index wins: at 3
  // and 7 it maps to 7, while vocab still holds both.
  for (size_t i = 0; i < c.vocab.size(); ++i) c.vocab_ids[c.vocab[i]] = static_cast<int32_t>(i);
}

// Has to pass before bind_model, which sizes its vectors with these counts: cast to size_t, a
// negative count would become an enormous length. 0 is accepted and gives no blocks, 256 is the
// last value accepted, and 257 is refused. The vocoder count is checked whichever vocoder the file
// names.
bool counts_fit(const Hparams& h) {
  struct C {
    const char* key;
    int32_t v;
  };
  const C counts[] = {{"f5.conv_layers", h.conv_layers}, {"f5.depth", h.depth}, {"f5.voc_num_layers", h.voc_num_layers}};
  for (const C& k : counts) {
    if (k.v < 0 || k.v > kMaxBlocks) {
      std::fprintf(stderr, "f5_tts: %s = %d is outside [0, %d]\n", k.key, k.v, kMaxBlocks);
      return false;
    }
  }
  return true;
}

// The copy rule: F32 as is, another type through its row conversion; a type
// without one leaves zeros after a message.
Host host_copy(const ggml_tensor* t) {
  if (!core_host_weights::converts_to_float(t->type)) {
    std::fprintf(stderr, "f5_tts: unsupported tensor type %d for '%s'\n", static_cast<int>(t->type), t->name);
  }
  return core_host_weights::tensor_floats(t);
}

// Binds every name of the lists; true when all were found.
bool bind_model(f5_tts_context& c, const Map& m) {
  bool all = true;
  // The lookup comes before the update of `all`, so one missing tensor does not stop the remaining
  // names from being looked up; the failure is only reported through the return value.
  auto req = [&](const std::string& n) {
    ggml_tensor* t = core_gguf::require(m, n.c_str(), kTag);
    all = all && t != nullptr;
    return t;
  };
  const Hparams& h = c.hp;
  c.text_emb = req("f5.text_emb.weight");
  c.text_blocks.assign(static_cast<size_t>(h.conv_layers), {});
  for (int32_t b = 0; b < h.conv_layers; ++b) {
    for (int k = 0; k < 10; ++k) c.text_blocks[b][k] = req("f5.text_blk." + std::to_string(b) + "." + kTextBlock[k]);
  }
  // host_copies reads this order by number: slots 4 and 5 are the input projection and 6 to 9 the
  // two position convolutions.
  const char* g[10] = {"f5.time_mlp_0.weight", "f5.time_mlp_0.bias", "f5.time_mlp_1.weight", "f5.time_mlp_1.bias",
                       "f5.input_proj.weight", "f5.input_proj.bias", "f5.conv_pos_0.weight", "f5.conv_pos_0.bias",
                       "f5.conv_pos_1.weight", "f5.conv_pos_1.bias"};
  for (int i = 0; i < 10; ++i) c.globals[i] = req(g[i]);
  c.blocks.assign(static_cast<size_t>(h.depth), {});
  for (int32_t l = 0; l < h.depth; ++l) {
    for (int k = 0; k < 14; ++k) c.blocks[l][k] = req("f5.blk." + std::to_string(l) + "." + kDitBlock[k]);
  }
  const char* f[5] = {"f5.final_adaln.weight", "f5.final_adaln.bias", "f5.final_proj.weight", "f5.final_proj.bias",
                      "f5.rotary_inv_freq"};
  for (int i = 0; i < 5; ++i) c.finals[i] = req(f[i]);
  if (h.vocoder == "vocos") {
    const char* vg[4] = {"voc.embed.weight", "voc.embed.bias", "voc.norm.weight", "voc.norm.bias"};
    for (int i = 0; i < 4; ++i) c.voc_globals[i] = req(vg[i]);
    c.voc_blocks.assign(static_cast<size_t>(h.voc_num_layers), {});
    for (int32_t l = 0; l < h.voc_num_layers; ++l) {
      for (int k = 0; k < 9; ++k) c.voc_blocks[l][k] = req("voc.blk." + std::to_string(l) + "." + kVocBlock[k]);
    }
    const char* vf[4] = {"voc.final_norm.weight", "voc.final_norm.bias", "voc.head.weight", "voc.head.bias"};
    for (int i = 0; i < 4; ++i) c.voc_finals[i] = req(vf[i]);
  } else if (h.vocoder == "hifigan") {
    // The device tensors are recorded either way; the switch only adds float copies of them on the
    // host.
    const bool host = orvikasr_env::get_flag("ORVIKASR_F5_HIFIGAN_CPU", nullptr);
    // These tensors are collected by prefix and not through `req`, so an absent one does not fail
    // the binding; it is simply not in voc_tensors. rfind with position 0 tests the start of the
    // name only.
    for (const auto& [name, t] : m) {
      if (name.rfind("voc.", 0) != 0) continue;
      c.voc_tensors[name] = t;
      if (host) c.voc_host[name] = host_copy(t);
    }
    ggml_tensor* fb = req("f5.mel_fb");
    ggml_tensor* win = req("f5.mel_window");
    // Unlike host_copies, this runs before the binding result has been checked, and host_copy
    // dereferences its argument, hence the null tests.
    if (fb != nullptr) c.mel_fb = host_copy(fb);
    if (win != nullptr) c.mel_window = host_copy(win);
  }
  return all;
}

// Needs a complete binding, since host_copy reads through each pointer without a null test. The
// copies keep the slot numbers of the tensors: conv_pos[2] comes from globals[8], the weight of
// conv_pos_1.
void host_copies(f5_tts_context& c) {
  c.input_proj_w = host_copy(c.globals[4]);
  c.input_proj_b = host_copy(c.globals[5]);
  for (int i = 0; i < 4; ++i) c.conv_pos[i] = host_copy(c.globals[6 + i]);
  c.text_emb_host = host_copy(c.text_emb);
  c.text_blocks_host.assign(c.text_blocks.size(), {});
  for (size_t b = 0; b < c.text_blocks.size(); ++b) {
    for (int k = 0; k < 10; ++k) c.text_blocks_host[b][k] = host_copy(c.text_blocks[b][k]);
  }
  // For HiFi-GAN the vocoder slots read below were never bound; its copies are made in bind_model.
  if (c.hp.vocoder != "vocos") return;
  for (int i = 0; i < 4; ++i) c.voc_host_globals[i] = host_copy(c.voc_globals[i]);
  c.voc_blocks_host.assign(c.voc_blocks.size(), {});
  for (size_t b = 0; b < c.voc_blocks.size(); ++b) {
    for (int k = 0; k < 9; ++k) c.voc_blocks_host[b][k] = host_copy(c.voc_blocks[b][k]);
  }
  for (int i = 0; i < 4; ++i) c.voc_host_finals[i] = host_copy(c.voc_finals[i]);
}

// Runs the load in a fixed order: backends, metadata, count check, weights, binding, host copies,
// scheduler, vocoder setup. Each step uses what the earlier ones left in the context, and the
// first failure returns false with the context partly filled.
bool load(f5_tts_context& c, const char* path, const f5_tts_params& p) {
  core_frame::FrameSetup setup;
  setup.tag = kTag;
  if (!c.frame.open_backends(setup, p.n_threads, p.use_gpu)) return false;
  c.frame.set_threads(p.n_threads);
  if (c.verbosity > 0 && c.frame.main != c.frame.cpu.get()) {
    std::fprintf(stderr, "f5_tts: using GPU backend: %s\n", ggml_backend_name(c.frame.main));
  }
  {
    // The inner scope releases the metadata before the weights are loaded, so whatever is needed
    // later has to be copied into the context by read_metadata.
    gguf_context_ptr g = core_gguf::open_metadata(path);
    if (!g) {
      std::fprintf(stderr, "f5_tts: failed to load model: %s\n", path);
      return false;
    }
    read_metadata(g.get(), c);
  }
  const Hparams& h = c.hp;
  if (c.verbosity > 0) {
    std::fprintf(stderr, "f5_tts: dim=%d depth=%d heads=%d ff_mult=%d text_dim=%d mel=%d sr=%d\n", h.dim, h.depth,
                 h.heads, h.ff_mult, h.text_dim, h.mel_dim, h.sample_rate);
    std::fprintf(stderr, "f5_tts: vocab=%zu voc_dim=%d voc_layers=%d\n", c.vocab.size(), h.voc_dim, h.voc_num_layers);
  }
  if (!counts_fit(h)) return false;
  if (!core_gguf::load_weights(path, c.frame.main, kTag, c.frame.weights)) {
    std::fprintf(stderr, "f5_tts: failed to load model: %s\n", path);
    return false;
  }
  if (!core_host_weights::no_empty_tensor(c.frame.weights.tensors, kTag)) return false;
  const bool bound = bind_model(c, c.frame.weights.tensors);
  // Only the name lookup goes; the tensors stay, reached through the bound slots. From here on a
  // tensor can be found by name only in voc_tensors, which bind_model filled for HiFi-GAN.
  c.frame.weights.tensors.clear();
  // Every copy below reads a bound tensor: a file lacking one is refused.
  if (!bound) {
    std::fprintf(stderr, "f5_tts: tensor binding failed\n");
    return false;
  }
  host_copies(c);
  // The ggml scheduler expects the CPU backend last. Without a GPU both entries are the same
  // backend, so the count drops to 1 and it is not registered twice.
  ggml_backend_t list[2] = {c.frame.main, c.frame.cpu.get()};
  c.frame.sched.reset(
      orvikasr::core_sched::new_sched(list, nullptr, c.frame.main == c.frame.cpu.get() ? 1 : 2, 32768, kTag));
  if (!c.frame.sched) {
    std::fprintf(stderr, "f5_tts: failed to create backend scheduler\n");
    return false;
  }
  if (h.vocoder == "hifigan") {
    c.hifigan = core_hifigan::Config{};
    c.hifigan.mel_channels = h.mel_dim;
    c.hifigan_set = true;
    std::vector<const ggml_tensor*> slots;
    for (size_t i = 0; i < c.hifigan.upsample_rates.size(); ++i) {
      auto it = c.voc_tensors.find("voc.ups." + std::to_string(i) + ".weight");
      // A missing weight still takes its place as null, which keeps slot i in step with
      // upsample_rates[i]: without "voc.ups.1.weight", stage 2 stays at index 2.
      slots.push_back(it == c.voc_tensors.end() ? nullptr : it->second);
    }
    c.ups.build_slots(slots, c.frame.main, kTag);
  }
  c.ode_steps = p.ode_steps > 0 ? p.ode_steps : h.ode_steps;
  c.cfg_strength = p.cfg_strength > 0.0f ? p.cfg_strength : h.cfg_strength;
  // Compared with != 0 and not > 0 as above, because negative values are meaningful here: the
  // default is -1.0. A caller therefore cannot ask for exactly 0, which selects the file's value.
  c.sway_sampling_coef = p.sway_sampling_coef != 0.0f ? p.sway_sampling_coef : h.sway_sampling_coef;
  if (c.verbosity > 0) {
    std::fprintf(stderr, "f5_tts: loaded %s  ode=%d cfg=%.1f sway=%.1f seed=%d\n", path, c.ode_steps,
                 static_cast<double>(c.cfg_strength), static_cast<double>(c.sway_sampling_coef), c.seed);
  }
  return true;
}

}  // namespace

}  // namespace orvikasr::f5_tts

extern "C" {

f5_tts_params f5_tts_default_params(void) {
  auto p = orvikasr::core_frame::frame_params<f5_tts_params>(false);
  p.seed = 42;
  p.param_f32_0 = 1.0f;
  return p;
}

f5_tts_context* f5_tts_init_from_file(const char* path, f5_tts_params params) {
  return orvikasr::core_frame::init_from_file<f5_tts_context>(
      path, "f5_tts",
      [&](f5_tts_context& c) {
        // These fields have to be set before load runs, since load reads the verbosity from the
        // context to decide what it prints.
        c.n_threads = params.n_threads;
        c.verbosity = params.verbosity;
        c.seed = params.seed;
        c.param_f32_0 = params.param_f32_0;
      },
      [&](f5_tts_context& c, const char* p) { return orvikasr::f5_tts::load(c, p, params); }, f5_tts_free);
}

// Deleting null does nothing, so a null context is accepted; the members release their own
// resources in reverse order of declaration.
void f5_tts_free(f5_tts_context* ctx) { delete ctx; }

}  // extern "C"
