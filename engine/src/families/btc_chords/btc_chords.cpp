// BTC loader: hyper-parameters, one backend, the block tensors of every
// layer and the chord labels.
#include "families/btc_chords/btc_chords.h"

#include <cstdio>
#include <cstdlib>

#include "core/files/loader_frame.h"
#include "core/runtime/env.h"
#include "families/btc_chords/btc_chords_context.h"
#include "ggml-backend.h"
#include "gguf.h"

namespace orvikasr::btc_vocab {

// Turns a BTC model file into a ready context. The load goes in a fixed order: metadata keys are
// checked against their ranges, a backend is created, the weights are loaded onto it, and tensors
// are then looked up by name and type for the globals and for both directions of each layer. Last
// come the chord labels, built from the root and quality names here. A failed step prints a line
// and returns false to the shared init helper, which is also given the free function.
const char* const roots[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
const char* const qualities[14] = {"min",  "maj",  "dim",  "aug",  "min6",  "maj6", "min7",
                                   "minmaj7", "maj7", "7", "dim7", "hdim7", "sus2", "sus4"};

}  // namespace orvikasr::btc_vocab

namespace orvikasr::btc {

namespace {

// Read once per process: -1 until then.
int32_t g_maj_min = -1;

// The order is the index order of Block: bind_block stores suffix k in slot k and tests slots 0, 4
// and 8 by number, so moving an entry means changing those tests too.
constexpr const char* kBlockSuffix[12] = {".attn.q.weight", ".attn.k.weight", ".attn.v.weight", ".attn.o.weight",
                                          ".ffn.0.weight",  ".ffn.0.bias",    ".ffn.1.weight",  ".ffn.1.bias",
                                          ".norm_mha.gamma", ".norm_mha.beta", ".norm_ffn.gamma", ".norm_ffn.beta"};

using core_gguf::TensorUse;

// A tensor found must be stored in a type its use takes (else a line naming
// it, and false).
bool find(const std::map<std::string, ggml_tensor*>& map, const std::string& name, TensorUse use, ggml_tensor*& slot) {
  // A missing tensor leaves the slot null and still returns true; only a wrong type returns false.
  // Callers must therefore test the slots they cannot do without.
  slot = core_gguf::try_get(map, name.c_str());
  if (slot != nullptr && !core_gguf::check_tensor_type(slot, use, "btc")) {
    slot = nullptr;
    return false;
  }
  return true;
}

// The block's tensors; false when q, ffn.0 or norm_mha gamma is missing, or
// a tensor has a type the block cannot take.
bool bind_block(const std::map<std::string, ggml_tensor*>& map, const std::string& prefix, Block& b) {
  bool typed = true;
  for (size_t k = 0; k < 12; ++k) {
    // q, k, v, o and the two feed-forward matrices; biases and norms beside them.
    const bool matrix = k < 4 || k == 4 || k == 6;
    // The lookup stands left of the && so that it runs for all twelve tensors even after a bad
    // type, and each bad one gets its own line.
    typed = find(map, prefix + kBlockSuffix[k], matrix ? TensorUse::kMatrix : TensorUse::kElementwise, b[k]) && typed;
  }
  return typed && b[0] != nullptr && b[4] != nullptr && b[8] != nullptr;
}

bool load(btc_chords_context& c, const char* path) {
  {
    // The inner scope releases the metadata context once the keys are read, before the weights are
    // loaded.
    gguf_context_ptr g = core_gguf::open_metadata(path);
    if (!g) {
      std::fprintf(stderr, "btc: failed to read metadata from %s\n", path);
      return false;
    }
    if (!core_frame::read_keys(g.get(), key_table(), c.hp, "btc")) return false;
  }
  // The backend has to exist first, because load_weights below is handed it.
  c.backend.reset(core_frame::one_backend(c.params.use_gpu, 0));
  if (!c.backend) {
    std::fprintf(stderr, "btc: failed to init CPU backend\n");
    return false;
  }
  if (!core_gguf::load_weights(path, c.backend.get(), "btc", c.weights)) {
    std::fprintf(stderr, "btc: failed to load weights from %s\n", path);
    return false;
  }
  const auto& map = c.weights.tensors;
  bool typed = find(map, "embedding_proj.weight", TensorUse::kMatrix, c.embedding_proj);
  typed = find(map, "final_norm.gamma", TensorUse::kElementwise, c.final_norm_gamma) && typed;
  typed = find(map, "final_norm.beta", TensorUse::kElementwise, c.final_norm_beta) && typed;
  typed = find(map, "output.proj.weight", TensorUse::kMatrix, c.output_proj_w) && typed;
  typed = find(map, "output.proj.bias", TensorUse::kElementwise, c.output_proj_b) && typed;
  // Only the two projection weights are required here. The final norm's gamma and beta and the
  // output bias may be absent and then stay null, so code using them must check.
  if (!typed || c.embedding_proj == nullptr || c.output_proj_w == nullptr) {
    std::fprintf(stderr, "btc: missing tensors in %s\n", path);
    return false;
  }
  c.layers.assign(c.hp.n_layers, Layer{});
  for (uint32_t n = 0; n < c.hp.n_layers; ++n) {
    const std::string p = "layers." + std::to_string(n);
    Layer& l = c.layers[n];
    bool ok = bind_block(map, p + ".fwd", l.fwd) && bind_block(map, p + ".bwd", l.bwd);
    if (ok) {
      ok = find(map, p + ".proj.weight", TensorUse::kMatrix, l.proj_w) && l.proj_w != nullptr;
      // With the lookup first, a bias of the wrong type is still reported when the projection
      // weight has already failed. An absent bias is accepted and stays null.
      ok = find(map, p + ".proj.bias", TensorUse::kElementwise, l.proj_b) && ok;
    }
    if (!ok) {
      std::fprintf(stderr, "btc: missing tensors in %s\n", path);
      return false;
    }
  }
  uint32_t count = c.hp.n_chords;
  const char* suffix = "";
  // A model with 25 chords or fewer skips the switch and leaves the variable unread. For larger
  // ones the first load fixes the answer for the process, so later changes to the variable have no
  // effect. Only the label count drops to 25; hp.n_chords keeps the file's value.
  if (c.hp.n_chords > 25) {
    if (g_maj_min < 0) g_maj_min = maj_min_on(orvikasr_env::value("ORVIKASR_BTC_MAJ_MIN")) ? 1 : 0;
    if (g_maj_min == 1) {
      count = 25;
      suffix = " (reduced to 25 maj/min)";
    }
  }
  c.labels = labels(count);
  c.label_ptrs.clear();
  // These pointers refer to the strings inside c.labels, so they are taken only once that vector
  // is complete. Changing c.labels later means rebuilding them.
  for (const std::string& s : c.labels) c.label_ptrs.push_back(s.c_str());
  std::fprintf(stderr, "btc: %d chords%s, %d layers, backend %s\n", static_cast<int>(c.hp.n_chords), suffix,
               static_cast<int>(c.hp.n_layers), ggml_backend_name(c.backend.get()));
  return true;
}

}  // namespace

const std::vector<core_frame::KeyRow<Hparams>>& key_table() {
  using core_frame::range;
  using H = Hparams;
  // A range covers just its own key; relations between keys, such as hidden_size against n_heads,
  // are not tested by these rows.
  static const std::vector<core_frame::KeyRow<H>> kRows = {
      {"btc.feature_size", &H::feature_size, range(1, 65536)},
      {"btc.hidden_size", &H::hidden_size, range(1, 65536)},
      {"btc.n_layers", &H::n_layers, range(0, 1024)},
      {"btc.n_heads", &H::n_heads, range(1, 1024)},
      {"btc.filter_size", &H::filter_size, range(1, 65536)},
      {"btc.n_chords", &H::n_chords, range(1, 65536)},
      {"btc.timestep", &H::timestep, range(1, 65536)},
      {"btc.norm_mean", &H::norm_mean, range(-1e9, 1e9)},
      {"btc.norm_std", &H::norm_std, range(-1e9, 1e9)},
      {"btc.layer_norm_eps", &H::layer_norm_eps, range(0, 1)},
      {"btc.cqt_n_bins", &H::cqt_n_bins, range(1, 4096)},
      {"btc.cqt_bins_per_octave", &H::cqt_bins_per_octave, range(1, 96)},
      {"btc.cqt_hop_length", &H::cqt_hop_length, range(1, 65536)},
      {"btc.sample_rate", &H::sample_rate, range(1000, 384000)},
      {"btc.inst_len_sec", &H::inst_len_sec, range(0, 3600)},
  };
  return kRows;
}

bool maj_min_on(const char* value) {
  if (value == nullptr) return false;
  // Parsing stops at the first non-digit, so "0", an empty value and "yes" all give false, while
  // "1", "2" and "-1" give true.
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
        // Each root takes two indices, major then minor: 2 gives "C#" and 3 gives "C#:min". Index
        // 24 is "N".
        out.emplace_back(std::string(btc_vocab::roots[i / 2]) + (i % 2 == 1 ? ":min" : ""));
      }
    } else if (i < 168) {
      // Twelve roots times fourteen qualities fill indices 0 to 167. Index 14 gives "C#:min",
      // while 15 has quality 1, major, and is written as plain "C#". After them 168 is "X", 169 is
      // "N", and anything higher is "X" again.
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
  // load reads c.params.use_gpu when choosing the backend, so the parameters are handed over in a
  // setup callback rather than stored after init returns.
  return orvikasr::core_frame::init_from_file<btc_chords_context>(
      path, "btc", [&](btc_chords_context& c) { c.params = params; }, orvikasr::btc::load, btc_chords_free);
}

void btc_chords_free(btc_chords_context* ctx) { orvikasr::core_frame::free_one_backend(ctx); }

}  // extern "C"
