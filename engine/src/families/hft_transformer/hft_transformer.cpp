// hFT-Transformer loader: hyper-parameters and their checks, one probed
// backend, the repacking load on the CPU, the tensors and the host copies.
#include "families/hft_transformer/hft_transformer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/files/loader_frame.h"
#include "core/runtime/backend_probe.h"
#include "core/runtime/env.h"
#include "core/runtime/gpu_backend.h"
#include "families/hft_transformer/hft_transformer_context.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr::hft_transformer {

namespace {

ggml_backend_t (*g_gpu_source)() = nullptr;

bool is_cpu_backend(ggml_backend_t b) {
  ggml_backend_dev_t dev = ggml_backend_get_device(b);
  return dev == nullptr || ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU;
}

bool pair(const hft_transformer_context& c, const std::string& p, Pair& out) {
  out.weight = core_gguf::require(c.weights.tensors, (p + ".weight").c_str(), "hft");
  out.bias = core_gguf::require(c.weights.tensors, (p + ".bias").c_str(), "hft");
  return out.weight != nullptr && out.bias != nullptr;
}

bool attention(const hft_transformer_context& c, const std::string& p, Attention& a) {
  static const char* const kParts[4] = {".q", ".k", ".v", ".o"};
  for (size_t k = 0; k < 4; ++k) {
    if (!pair(c, p + kParts[k], a[k])) return false;
  }
  return true;
}

bool layer_tail(const hft_transformer_context& c, const std::string& p, Layer& l) {
  return pair(c, p + ".ff1", l.ff1) && pair(c, p + ".ff2", l.ff2) && pair(c, p + ".ln", l.ln);
}

std::vector<float> host_copy(const ggml_tensor* t) {
  std::vector<float> out;
  if (!core_frame::read_floats(t, out, "hft")) out.assign(static_cast<size_t>(ggml_nelements(t)), 0.0f);
  return out;
}

bool bind(hft_transformer_context& c) {
  bool ok = pair(c, "hft.encoder.front", c.front);
  c.enc_pos_freq = core_gguf::require(c.weights.tensors, "hft.encoder.pos_freq", "hft");
  c.dec_pos_freq = core_gguf::require(c.weights.tensors, "hft.decoder.pos_freq", "hft");
  c.dec_pos_time = core_gguf::require(c.weights.tensors, "hft.decoder.pos_time", "hft");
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

bool load(hft_transformer_context& c, const char* path) {
  std::vector<ggml_type> types;
  {
    gguf_context_ptr g = core_gguf::open_metadata(path);
    if (!g) return false;
    Hparams& h = c.hp;
    using core_gguf::kv_f32;
    using core_gguf::kv_u32;
    h.sample_rate = kv_u32(g.get(), "hft.sample_rate", h.sample_rate);
    h.n_fft = kv_u32(g.get(), "hft.n_fft", h.n_fft);
    h.hop_size = kv_u32(g.get(), "hft.hop_size", h.hop_size);
    h.n_mels = kv_u32(g.get(), "hft.n_mels", h.n_mels);
    h.fmin = kv_f32(g.get(), "hft.fmin", h.fmin);
    h.fmax = kv_f32(g.get(), "hft.fmax", h.fmax);
    h.mel_eps = kv_f32(g.get(), "hft.mel_eps", h.mel_eps);
    h.n_frame = kv_u32(g.get(), "hft.n_frame", h.n_frame);
    h.n_margin = kv_u32(g.get(), "hft.n_margin", h.n_margin);
    h.classes_num = kv_u32(g.get(), "hft.classes_num", h.classes_num);
    h.begin_note = kv_u32(g.get(), "hft.begin_note", h.begin_note);
    h.hidden = kv_u32(g.get(), "hft.hidden", h.hidden);
    h.n_heads = kv_u32(g.get(), "hft.n_heads", h.n_heads);
    h.pf_dim = kv_u32(g.get(), "hft.pf_dim", h.pf_dim);
    h.velocity_bins = kv_u32(g.get(), "hft.velocity_bins", h.velocity_bins);
    h.enc_layers = kv_u32(g.get(), "hft.enc_layers", h.enc_layers);
    h.dec_freq_layers = kv_u32(g.get(), "hft.dec_freq_layers", h.dec_freq_layers);
    h.dec_time_layers = kv_u32(g.get(), "hft.dec_time_layers", h.dec_time_layers);
    h.ln_eps = kv_f32(g.get(), "hft.ln_eps", h.ln_eps);
    h.front_taps = kv_u32(g.get(), "hft.front_taps", h.front_taps);
    h.front_end = core_gguf::kv_str(g.get(), "hft.front_end", h.front_end.c_str());
    for (int64_t i = 0; i < gguf_get_n_tensors(g.get()); ++i) {
      const ggml_type t = gguf_get_tensor_type(g.get(), i);
      if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
    }
  }
  const Hparams& h = c.hp;
  if (h.front_end != "fused-conv-tok-embedding") {
    std::fprintf(stderr, "hft: GGUF declares front end '%s'; this runtime implements the fused one\n",
                 h.front_end.c_str());
    return false;
  }
  if (h.front_taps != 2 * h.n_margin + 1) {
    std::fprintf(stderr, "hft: front_taps %u does not match 2*n_margin+1 = %u\n", h.front_taps, 2 * h.n_margin + 1);
    return false;
  }
  if (h.n_heads == 0 ? h.hidden != 0 : h.hidden % h.n_heads != 0) {
    std::fprintf(stderr, "hft: hidden %u is not divisible by n_heads %u\n", h.hidden, h.n_heads);
    return false;
  }
  bool no_gpu = orvikasr_env::value("ORVIKASR_HFT_NO_GPU") != nullptr;
  if (!no_gpu && orvikasr_env::value("HFT_NO_GPU") != nullptr) {
    orvikasr_env::warn_deprecated("HFT_NO_GPU", "ORVIKASR_HFT_NO_GPU");
    no_gpu = true;
  }
  if (!no_gpu && c.params.use_gpu) {
    c.backend.reset(g_gpu_source != nullptr ? g_gpu_source() : orvikasr_init_gpu_backend());
  }
  if (!c.backend) {
    c.backend.reset(ggml_backend_cpu_init());
    if (!c.backend) {
      std::fprintf(stderr, "hft: no ggml backend could be initialised\n");
      return false;
    }
  }
  if (!is_cpu_backend(c.backend.get()) &&
      !orvikasr_backend_supports_mul_mat(c.backend.get(), types.data(), types.size())) {
    c.backend.reset(ggml_backend_cpu_init());
    if (!c.backend) return false;
  }
  c.on_gpu = !is_cpu_backend(c.backend.get());
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr, "hft: backend = %s (%s)\n", ggml_backend_name(c.backend.get()), c.on_gpu ? "GPU" : "CPU");
  }
  if (c.on_gpu) {
    if (!core_gguf::load_weights(path, c.backend.get(), "hft", c.weights)) return false;
  } else {
    c.repack_load = true;
    if (!core_gguf::load_weights_repack(path, c.backend.get(), repack_candidate, nullptr, "hft", c.weights,
                                        &c.repacked)) {
      return false;
    }
  }
  if (!bind(c)) return false;
  c.mel_fb = core_gguf::try_get(c.weights.tensors, "hft.mel_fb");
  c.window_t = core_gguf::try_get(c.weights.tensors, "hft.window");
  if (c.mel_fb == nullptr) {
    std::fprintf(stderr, "hft: GGUF has no hft.mel_fb — reconvert with models/convert-hft-transformer-to-gguf\n");
    return false;
  }
  c.mel_fb_host = host_copy(c.mel_fb);
  const int64_t expected = static_cast<int64_t>(h.n_mels) * (h.n_fft / 2 + 1);
  if (static_cast<int64_t>(c.mel_fb_host.size()) != expected) {
    std::fprintf(stderr, "hft: mel_fb is %zu floats, expected %d\n", c.mel_fb_host.size(), static_cast<int>(expected));
    return false;
  }
  if (c.window_t != nullptr) {
    c.window = host_copy(c.window_t);
  } else {
    c.window.resize(h.n_fft);
    for (uint32_t i = 0; i < h.n_fft; ++i) {
      c.window[i] = 0.5f - 0.5f * std::cos(6.2831855f * static_cast<float>(i) / static_cast<float>(h.n_fft));
    }
  }
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr, "hft: loaded model (%u mels, %u classes, hop %u, %u+%u+%u layers, dim %u)\n", h.n_mels,
                 h.classes_num, h.hop_size, h.enc_layers, h.dec_freq_layers, h.dec_time_layers, h.hidden);
  }
  c.weights.tensors.clear();
  return true;
}

}  // namespace

bool repack_candidate(const char* name, void* /*user*/) {
  if (name == nullptr) return false;
  const size_t n = std::strlen(name);
  return n >= 7 && std::strcmp(name + n - 7, ".weight") == 0 && std::strstr(name, ".ln.") == nullptr;
}

void set_gpu_source(ggml_backend_t (*source)()) { g_gpu_source = source; }

}  // namespace orvikasr::hft_transformer

extern "C" {

hft_transformer_params hft_transformer_default_params(void) {
  return hft_transformer_params{4, 1, false, 0.5f, 0.5f, 0.5f, true, 0};
}

hft_transformer_context* hft_transformer_init_from_file(const char* path, const hft_transformer_params* params) {
  if (path == nullptr) return nullptr;
  auto* c = new (std::nothrow) hft_transformer_context();
  if (c == nullptr) return nullptr;
  c->params = params != nullptr ? *params : hft_transformer_default_params();
  bool ok = false;
  try {
    ok = orvikasr::hft_transformer::load(*c, path);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "hft: out of memory while loading '%s'\n", path);
  }
  if (!ok) {
    hft_transformer_free(c);
    return nullptr;
  }
  return c;
}

void hft_transformer_free(hft_transformer_context* ctx) {
  if (ctx == nullptr) return;
  orvikasr::core_gguf::free_weights(ctx->weights);
  ctx->backend.reset();
  delete ctx;
}

}  // extern "C"
