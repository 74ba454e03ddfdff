// HTDemucs loader: hyper-parameters, the three gates, one backend, the
// optional U-Net and transformer tensors, the source names and the window.
#include "families/htdemucs/htdemucs.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/files/key_checks.h"
#include "core/files/loader_frame.h"
#include "core/runtime/env.h"
#include "families/htdemucs/htdemucs_context.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr::htdemucs {

namespace {

// Turns a GGUF file into an htdemucs_context whose layers hold resolved tensor pointers instead of
// names. load() works in a fixed order: metadata keys, gates, backend, weights, binding, window; a
// failed check returns false at once. The suffix tables fix which slot of a layer's t array a
// tensor lands in, and later code depends on those numbers. Two variables live outside the context
// and are shared by all loads: the GPU source that load() reads and the gates it resolved last.
Gates g_gates;
ggml_backend_t (*g_gpu_source)() = nullptr;

// Slots 0-1 hold the convolution, 2-3 the first norm, 4-5 the rewrite. bind_encoder tests slots 0,
// 2 and 4 by number, so reordering this list changes what its flags mean.
constexpr const char* kEncSuffix[8] = {".conv.weight",    ".conv.bias",    ".norm1.weight", ".norm1.bias",
                                       ".rewrite.weight", ".rewrite.bias", ".norm2.weight", ".norm2.bias"};
// Convolution and rewrite keep the slots they have in the encoder table, but the norms trade
// places: norm2 sits in 2-3 and norm1 in 6-7.
constexpr const char* kDecSuffix[8] = {".conv_tr.weight", ".conv_tr.bias", ".norm2.weight", ".norm2.bias",
                                       ".rewrite.weight", ".rewrite.bias", ".norm1.weight", ".norm1.bias"};
// Slots are consecutive although the numbers in the names are not: .3.weight is slot 4 and
// .6.scale is slot 8.
constexpr const char* kDconvSuffix[9] = {".0.weight", ".0.bias", ".1.weight", ".1.bias", ".3.weight",
                                         ".3.bias",   ".4.weight", ".4.bias", ".6.scale"};
// Matched by index with c.globals, whose size drives the loop in load(), so both must keep the
// same length and order.
constexpr const char* kGlobals[13] = {
    "freq_emb.embedding.weight",        "channel_upsampler.weight",        "channel_upsampler.bias",
    "channel_downsampler.weight",       "channel_downsampler.bias",        "channel_upsampler_t.weight",
    "channel_upsampler_t.bias",         "channel_downsampler_t.weight",    "channel_downsampler_t.bias",
    "crosstransformer.norm_in.weight",  "crosstransformer.norm_in.bias",   "crosstransformer.norm_in_t.weight",
    "crosstransformer.norm_in_t.bias"};
constexpr const char* kSelfGroup[16] = {
    ".self_attn.in_proj_weight", ".self_attn.in_proj_bias", ".self_attn.out_proj.weight", ".self_attn.out_proj.bias",
    ".norm1.weight",             ".norm1.bias",             ".norm2.weight",              ".norm2.bias",
    ".linear1.weight",           ".linear1.bias",           ".linear2.weight",            ".linear2.bias",
    ".gamma_1.scale",            ".gamma_2.scale",          ".norm_out.weight",           ".norm_out.bias"};
// The extra norm3 pair shifts what follows by two against kSelfGroup: .linear1.weight is slot 10
// here and 8 there, .gamma_1.scale 14 and 12. Code that indexes a layer's t must look at its cross
// flag first.
constexpr const char* kCrossGroup[18] = {
    ".cross_attn.in_proj_weight", ".cross_attn.in_proj_bias", ".cross_attn.out_proj.weight",
    ".cross_attn.out_proj.bias",  ".norm1.weight",            ".norm1.bias",
    ".norm2.weight",              ".norm2.bias",              ".norm3.weight",
    ".norm3.bias",                ".linear1.weight",          ".linear1.bias",
    ".linear2.weight",            ".linear2.bias",            ".gamma_1.scale",
    ".gamma_2.scale",             ".norm_out.weight",         ".norm_out.bias"};

// Null means the file has no such tensor, which the binders accept. Works only until load() clears
// the name map.
ggml_tensor* find(const htdemucs_context& c, const std::string& name) {
  return core_gguf::try_get(c.weights.tensors, name.c_str());
}

// The first weight of sub-layer 0 decides for the whole branch: without it `out` stays empty, with
// it `out` gets dconv_depth entries, in which single tensors may still be null.
void bind_dconv(const htdemucs_context& c, const std::string& prefix, std::vector<DconvEntry>& out) {
  if (find(c, prefix + ".dconv.layers.0.0.weight") == nullptr) return;
  out.resize(c.hp.dconv_depth);
  for (uint32_t j = 0; j < c.hp.dconv_depth; ++j) {
    const std::string p = prefix + ".dconv.layers." + std::to_string(j);
    for (size_t k = 0; k < 9; ++k) out[j].t[k] = find(c, p + kDconvSuffix[k]);
  }
}

EncoderLayer bind_encoder(const htdemucs_context& c, const std::string& prefix, bool freq_allowed) {
  EncoderLayer l;
  for (size_t k = 0; k < 8; ++k) l.t[k] = find(c, prefix + kEncSuffix[k]);
  l.empty = l.t[2] == nullptr && l.t[4] == nullptr;
  // ggml_n_dims ignores trailing dimensions of size 1, so a kernel counts as 4-D only when its
  // last ggml dimension exceeds 1. The time-branch stacks pass freq_allowed as false and never get
  // this flag.
  l.freq = freq_allowed && l.t[0] != nullptr && ggml_n_dims(l.t[0]) == 4;
  l.has_norm = l.t[2] != nullptr;
  bind_dconv(c, prefix, l.dconv);
  return l;
}

DecoderLayer bind_decoder(const htdemucs_context& c, const std::string& prefix, bool freq_allowed, bool last) {
  DecoderLayer l;
  for (size_t k = 0; k < 8; ++k) l.t[k] = find(c, prefix + kDecSuffix[k]);
  // Unlike in the encoder, a missing rewrite alone marks the layer empty; the norm is not
  // consulted.
  l.empty = l.t[4] == nullptr;
  l.freq = freq_allowed && l.t[0] != nullptr && ggml_n_dims(l.t[0]) == 4;
  l.last = last;
  bind_dconv(c, prefix, l.dconv);
  return l;
}

// The flags are unsigned integers in the files, on when not zero.
bool read_flags(const gguf_context* g, Hparams& h) {
  bool ok = true;
  for (const auto& [key, flag] : {std::pair<const char*, bool*>{"htdemucs.cac", &h.cac},
                                  {"htdemucs.has_rewrite", &h.has_rewrite},
                                  {"htdemucs.has_freq_emb", &h.has_freq_emb}}) {
    // Goes through an integer seeded with the flag's current value, because the range check works
    // on uint32_t; the full range is accepted, so 2 also means on.
    uint32_t v = *flag ? 1 : 0;
    // The call stands left of && so that the remaining keys are still checked after one has
    // failed.
    ok = core_gguf::kv_ranged(g, key, 0, UINT32_MAX, v, "htdemucs") && ok;
    *flag = v != 0;
  }
  return ok;
}

// On false the context may be partly filled, for example with a backend but no weights, so
// whatever releases it must cope with that.
bool load(htdemucs_context& c, const char* path) {
  {
    // The block limits the metadata's lifetime: it is released before the weights are loaded,
    // which open the file again by path.
    gguf_context_ptr g = core_gguf::open_metadata(path);
    if (!g) {
      std::fprintf(stderr, "htdemucs: failed to open %s\n", path);
      return false;
    }
    // The counts that size loops and tables: a file's value alone must not
    // make the load run for hours or ask for unbounded memory.
    if (!core_frame::read_keys(g.get(), key_table(), c.hp, "htdemucs")) return false;
    if (!read_flags(g.get(), c.hp)) return false;
  }
  const Hparams& h = c.hp;
  std::fprintf(stderr,
               "htdemucs: loaded hparams: depth=%d, channels=%d, nfft=%d, samplerate=%d, segment=%.1f, t_layers=%d\n",
               static_cast<int>(h.depth), static_cast<int>(h.channels), static_cast<int>(h.nfft),
               static_cast<int>(h.samplerate), static_cast<double>(h.segment), static_cast<int>(h.t_layers));

  GateInputs in;
  in.use_gpu = c.params.use_gpu;
  in.env_gpu = orvikasr_env::value("ORVIKASR_HTDEMUCS_GPU");
  in.env_fused = orvikasr_env::value("ORVIKASR_HTDEMUCS_FUSED");
  in.env_ggml = orvikasr_env::value("ORVIKASR_HTDEMUCS_GGML");
  // Opened before the gates are resolved, since they depend on whether a GPU backend really
  // exists. The smart pointer releases it if it is not moved into the context.
  ggml_backend_ptr gpu(core_gates::gate_gpu(in, g_gpu_source));
  const bool real_gpu = gpu != nullptr;
  g_gates = resolve_gates(in, real_gpu);
  std::fprintf(stderr, "htdemucs: gates graph=%d fused=%d gpu=%d (real_gpu_present=%d)\n", g_gates.graph ? 1 : 0,
               g_gates.fused ? 1 : 0, g_gates.gpu ? 1 : 0, real_gpu ? 1 : 0);
  if (g_gates.graph && g_gates.gpu) {
    c.backend = std::move(gpu);
    c.on_gpu = true;
  } else {
    // Reached also when a GPU was opened but the graph or GPU gate is off; it is given back before
    // the CPU backend is created, so the context owns exactly one backend.
    gpu.reset();
    c.backend.reset(ggml_backend_cpu_init());
    if (!c.backend) {
      std::fprintf(stderr, "htdemucs: failed to init CPU backend\n");
      return false;
    }
  }
  std::fprintf(stderr, "htdemucs: backend = %s\n", ggml_backend_name(c.backend.get()));

  if (!core_gguf::load_weights(path, c.backend.get(), "htdemucs", c.weights)) {
    std::fprintf(stderr, "htdemucs: failed to load weights from %s\n", path);
    return false;
  }
  std::fprintf(stderr, "htdemucs: loaded %zu tensors\n", c.weights.tensors.size());
  // Every stack and the transformer may be partial, but the U-Net begins
  // with the first encoder convolution: a file without it is no model of
  // this family, whatever its depth says. Every tensor is a weight, read as
  // floats.
  if (core_gguf::require(c.weights.tensors, "encoder.0.conv.weight", "htdemucs") == nullptr) return false;
  if (!core_frame::all_typed(c.weights.tensors, core_gguf::TensorUse::kHostFloats, "htdemucs")) return false;

  int32_t count = 0;
  // An entry is pushed even when its tensors are missing, so encoder[i] always matches
  // "encoder.i"; only entries with a convolution are counted.
  for (uint32_t i = 0; i < h.depth; ++i) {
    c.encoder.push_back(bind_encoder(c, "encoder." + std::to_string(i), true));
    if (c.encoder.back().t[0] != nullptr) ++count;
  }
  // The time branch ends at the first gap instead: with tencoder.0, .1 and .3 in the file, two
  // layers are bound and .3 is ignored.
  for (uint32_t i = 0; i < h.depth; ++i) {
    const std::string p = "tencoder." + std::to_string(i);
    if (find(c, p + ".conv.weight") == nullptr) break;
    c.tencoder.push_back(bind_encoder(c, p, false));
    ++count;
  }
  for (uint32_t i = 0; i < h.depth; ++i) {
    c.decoder.push_back(bind_decoder(c, "decoder." + std::to_string(i), true, i + 1 == h.depth));
    if (c.decoder.back().t[0] != nullptr) ++count;
  }
  for (uint32_t i = 0; i < h.depth; ++i) {
    const std::string p = "tdecoder." + std::to_string(i);
    if (find(c, p + ".conv_tr.weight") == nullptr) break;
    c.tdecoder.push_back(bind_decoder(c, p, false, i == 0));
    ++count;
  }
  for (size_t k = 0; k < c.globals.size(); ++k) c.globals[k] = find(c, kGlobals[k]);
  c.layers.resize(h.t_layers);
  c.layers_t.resize(h.t_layers);
  for (uint32_t k = 0; k < h.t_layers; ++k) {
    // With parity 0, layers 0, 2, 4 are self-attention and 1, 3, 5 cross-attention; parity 1 swaps
    // them. Both streams use the same kind at the same index.
    const bool cross = (k % 2) != h.t_classic_parity;
    for (auto* stream : {&c.layers, &c.layers_t}) {
      TransformerLayer& l = (*stream)[k];
      l.cross = cross;
      const std::string p = std::string(stream == &c.layers ? "crosstransformer.layers." : "crosstransformer.layers_t.") +
                            std::to_string(k);
      if (cross) {
        for (const char* s : kCrossGroup) l.t.push_back(find(c, p + s));
      } else {
        for (const char* s : kSelfGroup) l.t.push_back(find(c, p + s));
      }
    }
  }
  // Counts the four convolution stacks, not the transformer: 6 encoder, 5 tencoder, 6 decoder and
  // 5 tdecoder layers give 22.
  c.bound_layers = count;
  std::fprintf(stderr, "htdemucs: bound %d enc/dec layers, %d tenc, %d tdec, %d transformer layers\n", count,
               static_cast<int>(c.tencoder.size()), static_cast<int>(c.tdecoder.size()), static_cast<int>(h.t_layers));

  // From here on find() returns null for every name, so any new binding has to come before this
  // line.
  c.weights.tensors.clear();
  c.sources = {"drums", "bass", "other", "vocals"};
  c.window.resize(h.nfft);
  const float kTwoPi = 6.283185307179586f;
  for (uint32_t i = 0; i < h.nfft; ++i) {
    // Periodic Hann window: the divisor is nfft, not nfft - 1, so nfft = 4 gives 0, 0.5, 1, 0.5
    // and the closing zero is left out.
    c.window[i] = 0.5f * (1.0f - std::cos(kTwoPi * static_cast<float>(i) / static_cast<float>(h.nfft)));
  }
  return true;
}

}  // namespace

// Built once on first use and shared by reference. The upper limits on depth, dconv_depth and
// t_layers bound the binding loops in load(), and nfft bounds the window; t_layers may be 0, which
// leaves both transformer streams empty.
const std::vector<core_frame::KeyRow<Hparams>>& key_table() {
  using core_frame::range;
  using H = Hparams;
  static const std::vector<core_frame::KeyRow<H>> kRows = {
      {"htdemucs.audio_channels", &H::audio_channels, range(1, 16)},
      {"htdemucs.channels", &H::channels, range(1, 4096)},
      {"htdemucs.nfft", &H::nfft, range(2, 65536)},
      {"htdemucs.depth", &H::depth, range(1, 64)},
      {"htdemucs.bottom_channels", &H::bottom_channels, range(0, 65536)},
      {"htdemucs.samplerate", &H::samplerate, range(1000, 384000)},
      {"htdemucs.segment", &H::segment, range(0, 3600)},
      {"htdemucs.kernel_size", &H::kernel_size, range(1, 1024)},
      {"htdemucs.stride", &H::stride, range(1, 1024)},
      {"htdemucs.context", &H::context, range(0, 1024)},
      {"htdemucs.n_sources", &H::n_sources, range(0, 64)},
      {"htdemucs.dconv_depth", &H::dconv_depth, range(0, 64)},
      {"htdemucs.dconv_compress", &H::dconv_compress, range(1, 4096)},
      {"htdemucs.freq_emb_scale", &H::freq_emb_scale, range(-1e6, 1e6)},
      {"htdemucs.t_layers", &H::t_layers, range(0, 1024)},
      {"htdemucs.t_heads", &H::t_heads, range(1, 1024)},
      {"htdemucs.t_max_period", &H::t_max_period, range(0, 1e12)},
      {"htdemucs.t_weight_pos_embed", &H::t_weight_pos_embed, range(-1e6, 1e6)},
      {"htdemucs.t_classic_parity", &H::t_classic_parity},
  };
  return kRows;
}

// Describes the latest load that got as far as the gates, even if it failed afterwards; a file
// refused for its keys leaves the earlier value.
Gates last_gates() { return g_gates; }

// Read at the moment load() resolves the gates, so it must be set before the init call it should
// affect, and it stays in force for later ones.
void set_gpu_source(ggml_backend_t (*source)()) { g_gpu_source = source; }

}  // namespace orvikasr::htdemucs

extern "C" {

htdemucs_params htdemucs_default_params(void) { return htdemucs_params{0, false}; }

htdemucs_context* htdemucs_init_from_file(const char* path, htdemucs_params params) {
  // The parameters are stored through the callback because load() takes no params argument and
  // reads use_gpu from the context.
  return orvikasr::core_frame::init_from_file<htdemucs_context>(
      path, "htdemucs", [&](htdemucs_context& c) { c.params = params; }, orvikasr::htdemucs::load, htdemucs_free);
}

void htdemucs_free(htdemucs_context* ctx) { orvikasr::core_frame::free_one_backend(ctx); }

// Accepts null. The arrays and the struct must come from new[] and new, and n_stems must equal the
// number of entries in stems, since each one is deleted here.
void htdemucs_result_free(htdemucs_result* result) {
  if (result == nullptr) return;
  if (result->stems != nullptr) {
    for (int32_t i = 0; i < result->n_stems; ++i) delete[] result->stems[i];
  }
  delete[] result->stems;
  delete[] result->lengths;
  delete result;
}

}  // extern "C"
