// BTC loader: hyper-parameters, one backend, the block tensors of every
// layer and the chord labels.
#include "families/btc_chords/btc_chords.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/runtime/env.h"
#include "core/runtime/gpu_backend.h"
#include "families/btc_chords/btc_chords_context.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr::btc_vocab {

const char* const roots[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
const char* const qualities[14] = {"min",  "maj",  "dim",  "aug",  "min6",  "maj6", "min7",
                                   "minmaj7", "maj7", "7", "dim7", "hdim7", "sus2", "sus4"};

}  // namespace orvikasr::btc_vocab

namespace orvikasr::btc {

namespace {

// Read once per process: -1 until then.
int32_t g_maj_min = -1;

constexpr const char* kBlockSuffix[12] = {".attn.q.weight", ".attn.k.weight", ".attn.v.weight", ".attn.o.weight",
                                          ".ffn.0.weight",  ".ffn.0.bias",    ".ffn.1.weight",  ".ffn.1.bias",
                                          ".norm_mha.gamma", ".norm_mha.beta", ".norm_ffn.gamma", ".norm_ffn.beta"};

// The block's tensors; false when q, ffn.0 or norm_mha gamma is missing.
bool bind_block(const std::map<std::string, ggml_tensor*>& map, const std::string& prefix, Block& b) {
  for (size_t k = 0; k < 12; ++k) b[k] = core_gguf::try_get(map, (prefix + kBlockSuffix[k]).c_str());
  return b[0] != nullptr && b[4] != nullptr && b[8] != nullptr;
}

bool load(btc_chords_context& c, const char* path) {
  {
    gguf_context_ptr g = core_gguf::open_metadata(path);
    if (!g) {
      std::fprintf(stderr, "btc: failed to read metadata from %s\n", path);
      return false;
    }
    Hparams& h = c.hp;
    using core_gguf::kv_f32;
    using core_gguf::kv_u32;
    h.feature_size = kv_u32(g.get(), "btc.feature_size", h.feature_size);
    h.hidden_size = kv_u32(g.get(), "btc.hidden_size", h.hidden_size);
    h.n_layers = kv_u32(g.get(), "btc.n_layers", h.n_layers);
    h.n_heads = kv_u32(g.get(), "btc.n_heads", h.n_heads);
    h.filter_size = kv_u32(g.get(), "btc.filter_size", h.filter_size);
    h.n_chords = kv_u32(g.get(), "btc.n_chords", h.n_chords);
    h.timestep = kv_u32(g.get(), "btc.timestep", h.timestep);
    h.norm_mean = kv_f32(g.get(), "btc.norm_mean", h.norm_mean);
    h.norm_std = kv_f32(g.get(), "btc.norm_std", h.norm_std);
    h.layer_norm_eps = kv_f32(g.get(), "btc.layer_norm_eps", h.layer_norm_eps);
    h.cqt_n_bins = kv_u32(g.get(), "btc.cqt_n_bins", h.cqt_n_bins);
    h.cqt_bins_per_octave = kv_u32(g.get(), "btc.cqt_bins_per_octave", h.cqt_bins_per_octave);
    h.cqt_hop_length = kv_u32(g.get(), "btc.cqt_hop_length", h.cqt_hop_length);
    h.sample_rate = kv_u32(g.get(), "btc.sample_rate", h.sample_rate);
    h.inst_len_sec = kv_f32(g.get(), "btc.inst_len_sec", h.inst_len_sec);
  }
  if (c.params.use_gpu) c.backend.reset(orvikasr_init_gpu_backend());
  if (!c.backend) c.backend.reset(ggml_backend_cpu_init());
  if (!c.backend) {
    std::fprintf(stderr, "btc: failed to init CPU backend\n");
    return false;
  }
  if (!core_gguf::load_weights(path, c.backend.get(), "btc", c.weights)) {
    std::fprintf(stderr, "btc: failed to load weights from %s\n", path);
    return false;
  }
  const auto& map = c.weights.tensors;
  c.embedding_proj = core_gguf::try_get(map, "embedding_proj.weight");
  c.final_norm_gamma = core_gguf::try_get(map, "final_norm.gamma");
  c.final_norm_beta = core_gguf::try_get(map, "final_norm.beta");
  c.output_proj_w = core_gguf::try_get(map, "output.proj.weight");
  c.output_proj_b = core_gguf::try_get(map, "output.proj.bias");
  if (c.embedding_proj == nullptr || c.output_proj_w == nullptr) {
    std::fprintf(stderr, "btc: missing tensors in %s\n", path);
    return false;
  }
  c.layers.assign(c.hp.n_layers, Layer{});
  for (uint32_t n = 0; n < c.hp.n_layers; ++n) {
    const std::string p = "layers." + std::to_string(n);
    Layer& l = c.layers[n];
    bool ok = bind_block(map, p + ".fwd", l.fwd) && bind_block(map, p + ".bwd", l.bwd);
    if (ok) {
      l.proj_w = core_gguf::try_get(map, (p + ".proj.weight").c_str());
      ok = l.proj_w != nullptr;
      l.proj_b = core_gguf::try_get(map, (p + ".proj.bias").c_str());
    }
    if (!ok) {
      std::fprintf(stderr, "btc: missing tensors in %s\n", path);
      return false;
    }
  }
  uint32_t count = c.hp.n_chords;
  const char* suffix = "";
  if (c.hp.n_chords > 25) {
    if (g_maj_min < 0) g_maj_min = maj_min_on(orvikasr_env::value("ORVIKASR_BTC_MAJ_MIN")) ? 1 : 0;
    if (g_maj_min == 1) {
      count = 25;
      suffix = " (reduced to 25 maj/min)";
    }
  }
  c.labels = labels(count);
  c.label_ptrs.clear();
  for (const std::string& s : c.labels) c.label_ptrs.push_back(s.c_str());
  std::fprintf(stderr, "btc: %d chords%s, %d layers, backend %s\n", static_cast<int>(c.hp.n_chords), suffix,
               static_cast<int>(c.hp.n_layers), ggml_backend_name(c.backend.get()));
  return true;
}

}  // namespace

bool maj_min_on(const char* value) {
  if (value == nullptr) return false;
  return std::strtol(value, nullptr, 10) != 0;
}

std::vector<std::string> labels(uint32_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (count == 25) {
      if (i >= 24) {
        out.emplace_back("N");
      } else {
        out.emplace_back(std::string(btc_vocab::roots[i / 2]) + (i % 2 == 1 ? ":min" : ""));
      }
    } else if (i < 168) {
      const uint32_t q = i % 14;
      const std::string root = btc_vocab::roots[i / 14];
      out.push_back(q == 1 ? root : root + ":" + btc_vocab::qualities[q]);
    } else {
      out.emplace_back(i == 169 ? "N" : "X");
    }
  }
  return out;
}

}  // namespace orvikasr::btc

extern "C" {

btc_chords_params btc_chords_default_params(void) { return btc_chords_params{0, true, 0}; }

btc_chords_context* btc_chords_init_from_file(const char* path, btc_chords_params params) {
  if (path == nullptr) return nullptr;
  auto* c = new (std::nothrow) btc_chords_context();
  if (c == nullptr) return nullptr;
  c->params = params;
  bool ok = false;
  try {
    ok = orvikasr::btc::load(*c, path);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "btc: out of memory while loading '%s'\n", path);
  }
  if (!ok) {
    btc_chords_free(c);
    return nullptr;
  }
  return c;
}

void btc_chords_free(btc_chords_context* ctx) {
  if (ctx == nullptr) return;
  orvikasr::core_gguf::free_weights(ctx->weights);
  ctx->backend.reset();
  delete ctx;
}

}  // extern "C"
