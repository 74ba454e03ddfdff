// hFT-Transformer loader: hyper-parameters and their checks, one probed
// backend, the repacking load on the CPU, the tensors and the host copies.
#include "families/hft_transformer/hft_transformer.h"

#include <cstdio>
#include <cstring>

#include "core/audio/mel.h"
#include "core/files/host_weights.h"
#include "core/files/loader_frame.h"
#include "core/runtime/backend_probe.h"
#include "core/runtime/separation_gates.h"
#include "families/hft_transformer/hft_transformer_context.h"
#include "ggml-backend.h"
#include "gguf.h"

namespace orvikasr::hft_transformer {

namespace {

// Process-wide and read during each load, so a change affects the models opened afterwards and not
// those already loaded.
ggml_backend_t (*g_gpu_source)() = nullptr;

using core_gguf::TensorUse;

// A linear pair (a matrix and its bias), or with `norm` a layer norm's
// scale and shift.
bool pair(const hft_transformer_context& c, const std::string& p, Pair& out, bool norm = false) {
  // A layer norm's scale is multiplied value by value while a linear weight enters a matrix
  // product, so the two are held to different type rules. The bias is looked up even when the
  // weight was not found.
  out.weight = core_frame::require_typed(c.weights.tensors, p + ".weight",
                                         norm ? TensorUse::kElementwise : TensorUse::kMatrix, "hft");
  out.bias = core_frame::require_typed(c.weights.tensors, p + ".bias", TensorUse::kElementwise, "hft");
  return out.weight != nullptr && out.bias != nullptr;
}

// The suffix order fixes the index of each pair in the array, so a[0] is q and a[3] is o. With p
// "hft.enc.0.attn" the first tensor looked up is "hft.enc.0.attn.q.weight".
bool attention(const hft_transformer_context& c, const std::string& p, Attention& a) {
  static const char* const kParts[4] = {".q", ".k", ".v", ".o"};
  for (size_t k = 0; k < 4; ++k) {
    if (!pair(c, p + kParts[k], a[k])) return false;
  }
  return true;
}

bool layer_tail(const hft_transformer_context& c, const std::string& p, Layer& l) {
  return pair(c, p + ".ff1", l.ff1) && pair(c, p + ".ff2", l.ff2) && pair(c, p + ".ln", l.ln, true);
}

std::vector<float> host_copy(const ggml_tensor* t) { return core_host_weights::floats_or_zeros(t, "hft"); }

// Fills the context's tensor pointers by name. The layer counts in c.hp size the vectors and form
// the names, so the hyper-parameters must be read first. A count of 0 is allowed and leaves an
// empty vector. The pointers borrow from c.weights, and after a false return some of them may
// still be null.
bool bind(hft_transformer_context& c) {
  bool ok = pair(c, "hft.encoder.front", c.front);
  c.enc_pos_freq = core_frame::require_typed(c.weights.tensors, "hft.encoder.pos_freq", TensorUse::kMatrix, "hft");
  c.dec_pos_freq = core_frame::require_typed(c.weights.tensors, "hft.decoder.pos_freq", TensorUse::kMatrix, "hft");
  c.dec_pos_time = core_frame::require_typed(c.weights.tensors, "hft.decoder.pos_time", TensorUse::kMatrix, "hft");
  if (!ok || !c.enc_pos_freq || !c.dec_pos_freq || !c.dec_pos_time) return false;
  c.enc.assign(c.hp.enc_layers, Layer{});
  for (uint32_t i = 0; i < c.hp.enc_layers; ++i) {
    const std::string p = "hft.enc." + std::to_string(i);
    c.enc[i].has_self = true;
    if (!attention(c, p + ".attn", c.enc[i].attn) || !layer_tail(c, p, c.enc[i])) return false;
  }
  c.dec_freq.assign(c.hp.dec_freq_layers, Layer{});
  for (uint32_t i = 0; i < c.hp.dec_freq_layers; ++i) {
    const std::string p = "hft.decfreq." + std::to_string(i);
    Layer& l = c.dec_freq[i];
    // Layer 0 has no self-attention, so its ".attn" tensors are not asked for. With 3 layers only
    // layers 1 and 2 need them, and requiring them for layer 0 would reject a file that rightly
    // lacks them.
    l.has_self = i > 0;
    l.has_cross = true;
    if (l.has_self && !attention(c, p + ".attn", l.attn)) return false;
    if (!attention(c, p + ".xattn", l.xattn) || !layer_tail(c, p, l)) return false;
  }
  c.dec_time.assign(c.hp.dec_time_layers, Layer{});
  for (uint32_t i = 0; i < c.hp.dec_time_layers; ++i) {
    const std::string p = "hft.dectime." + std::to_string(i);
    c.dec_time[i].has_self = true;
    if (!attention(c, p + ".attn", c.dec_time[i].attn) || !layer_tail(c, p, c.dec_time[i])) return false;
  }
  static const char* const kHeads[4] = {"hft.head.onset", "hft.head.offset", "hft.head.mpe", "hft.head.velocity"};
  for (size_t k = 0; k < 4; ++k) {
    if (!pair(c, kHeads[k], c.heads[k])) return false;
  }
  return true;
}

// Runs from the cheap checks to the costly steps: metadata and hyper-parameters, then the backend,
// the weights, the bindings and the host copies. A false return leaves whatever was acquired in c,
// for the context's owner to release.
bool load(hft_transformer_context& c, const char* path) {
  std::vector<ggml_type> types;
  {
    // The metadata is needed just for the keys and the tensor types. The scope closes it before
    // the weights are loaded from the path again.
    gguf_context_ptr g = core_gguf::open_metadata(path);
    if (!g) return false;
    if (!core_frame::read_keys(g.get(), key_table(), c.hp, "hft")) return false;
    types = core_probe::file_types(g.get());
  }
  const Hparams& h = c.hp;
  if (h.front_end != "fused-conv-tok-embedding") {
    std::fprintf(stderr, "hft: GGUF declares front end '%s'; this runtime implements the fused one\n",
                 h.front_end.c_str());
    return false;
  }
  // The taps must cover the margin on both sides and the frame itself: a margin of 32 gives 65.
  // The largest margin in the key table, 65536, gives 131073, which is also the upper limit for
  // front_taps.
  if (h.front_taps != 2 * h.n_margin + 1) {
    std::fprintf(stderr, "hft: front_taps %u does not match 2*n_margin+1 = %u\n", h.front_taps, 2 * h.n_margin + 1);
    return false;
  }
  // Zero heads are handled first because the remainder would divide by zero; they pass only with a
  // width of 0. A width of 256 with 4 heads passes, 258 with 4 does not.
  if (h.n_heads == 0 ? h.hidden != 0 : h.hidden % h.n_heads != 0) {
    std::fprintf(stderr, "hft: hidden %u is not divisible by n_heads %u\n", h.hidden, h.n_heads);
    return false;
  }
  c.backend.reset(core_probe::probed_backend(c.params.use_gpu, "ORVIKASR_HFT_NO_GPU", "HFT_NO_GPU", types,
                                             g_gpu_source, "hft"));
  if (!c.backend) return false;
  c.on_gpu = !core_gates::is_cpu_backend(c.backend.get());
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr, "hft: backend = %s (%s)\n", ggml_backend_name(c.backend.get()), c.on_gpu ? "GPU" : "CPU");
  }
  if (c.on_gpu) {
    if (!core_gguf::load_weights(path, c.backend.get(), "hft", c.weights)) return false;
  } else {
    c.repack_load = true;
    // The repacking load is for the CPU backend alone. repack_candidate chooses the tensors and
    // needs no user pointer, hence the null.
    if (!core_gguf::load_weights_repack(path, c.backend.get(), repack_candidate, nullptr, "hft", c.weights,
                                        &c.repacked)) {
      return false;
    }
  }
  if (!bind(c)) return false;
  // These two lookups may come back null without failing by themselves: the filter bank is then
  // refused with its own message, and the window is computed instead.
  c.mel_fb = core_gguf::try_get(c.weights.tensors, "hft.mel_fb");
  c.window_t = core_gguf::try_get(c.weights.tensors, "hft.window");
  if (c.mel_fb == nullptr) {
    std::fprintf(stderr, "hft: GGUF has no hft.mel_fb — reconvert with models/convert-hft-transformer-to-gguf\n");
    return false;
  }
  c.mel_fb_host = host_copy(c.mel_fb);
  // One weight for each mel band and frequency bin: 256 bands with an n_fft of 2048 make 256 *
  // 1025 = 262400 floats.
  const int64_t expected = static_cast<int64_t>(h.n_mels) * (h.n_fft / 2 + 1);
  if (static_cast<int64_t>(c.mel_fb_host.size()) != expected) {
    std::fprintf(stderr, "hft: mel_fb is %zu floats, expected %d\n", c.mel_fb_host.size(), static_cast<int>(expected));
    return false;
  }
  if (c.window_t != nullptr) {
    c.window = host_copy(c.window_t);
  } else {
    c.window = core_mel::periodic_hann(h.n_fft);
  }
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr, "hft: loaded model (%u mels, %u classes, hop %u, %u+%u+%u layers, dim %u)\n", h.n_mels,
                 h.classes_num, h.hop_size, h.enc_layers, h.dec_freq_layers, h.dec_time_layers, h.hidden);
  }
  // The name map serves lookups alone, so it is cleared after the last of them. The context goes
  // on using the tensor pointers it has already taken.
  c.weights.tensors.clear();
  return true;
}

}  // namespace

const std::vector<core_frame::KeyRow<Hparams>>& key_table() {
  using core_frame::range;
  using H = Hparams;
  // Built once on first use. hidden and n_heads may each be 0 here because load judges them
  // together, and front_end has no range because load compares it with the one supported value.
  static const std::vector<core_frame::KeyRow<H>> kRows = {
      {"hft.sample_rate", &H::sample_rate, range(1000, 384000)},
      {"hft.n_fft", &H::n_fft, range(2, 65536)},
      {"hft.hop_size", &H::hop_size, range(1, 65536)},
      {"hft.n_mels", &H::n_mels, range(1, 4096)},
      {"hft.fmin", &H::fmin, range(0, 192000)},
      {"hft.fmax", &H::fmax, range(0, 192000)},
      {"hft.mel_eps", &H::mel_eps, range(0, 1)},
      {"hft.n_frame", &H::n_frame, range(1, 65536)},
      {"hft.n_margin", &H::n_margin, range(0, 65536)},
      {"hft.classes_num", &H::classes_num, range(1, 1024)},
      {"hft.begin_note", &H::begin_note, range(0, 127)},
      {"hft.hidden", &H::hidden, range(0, 65536)},
      {"hft.n_heads", &H::n_heads, range(0, 1024)},
      {"hft.pf_dim", &H::pf_dim, range(1, 262144)},
      {"hft.velocity_bins", &H::velocity_bins, range(1, 1024)},
      {"hft.enc_layers", &H::enc_layers, range(0, 1024)},
      {"hft.dec_freq_layers", &H::dec_freq_layers, range(0, 1024)},
      {"hft.dec_time_layers", &H::dec_time_layers, range(0, 1024)},
      {"hft.ln_eps", &H::ln_eps, range(0, 1)},
      {"hft.front_taps", &H::front_taps, range(1, 131073)},
      {"hft.front_end", &H::front_end},
  };
  return kRows;
}

bool repack_candidate(const char* name, void* /*user*/) {
  if (name == nullptr) return false;
  const size_t n = std::strlen(name);
  // The length test keeps name + n - 7 from pointing before the string. "hft.enc.0.ff1.weight"
  // qualifies, "hft.enc.0.ln.weight" is excluded by ".ln.", and "hft.encoder.pos_freq" fails on
  // its ending.
  return n >= 7 && std::strcmp(name + n - 7, ".weight") == 0 && std::strstr(name, ".ln.") == nullptr;
}

void set_gpu_source(ggml_backend_t (*source)()) { g_gpu_source = source; }

}  // namespace orvikasr::hft_transformer

extern "C" {

hft_transformer_params hft_transformer_default_params(void) {
  // The values are positional and follow the order of the struct's fields, so a field added in the
  // middle needs its value added at the same place.
  return hft_transformer_params{4, 1, false, 0.5f, 0.5f, 0.5f, true, 0};
}

// Null params select the defaults. They have to be in the context before load, which reads use_gpu
// and verbosity.
hft_transformer_context* hft_transformer_init_from_file(const char* path, const hft_transformer_params* params) {
  return orvikasr::core_frame::init_from_file<hft_transformer_context>(
      path, "hft",
      [&](hft_transformer_context& c) { c.params = params != nullptr ? *params : hft_transformer_default_params(); },
      orvikasr::hft_transformer::load, hft_transformer_free);
}

void hft_transformer_free(hft_transformer_context* ctx) { orvikasr::core_frame::free_one_backend(ctx); }

}  // extern "C"
