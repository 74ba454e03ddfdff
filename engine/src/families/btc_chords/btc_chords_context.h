// The BTC context as the loader fills it, and the chord label schemes.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/files/loader_frame.h"
#include "families/btc_chords/btc_chords.h"
#include "ggml-cpp.h"

namespace orvikasr::btc_vocab {

extern const char* const roots[12];
extern const char* const qualities[14];

}  // namespace orvikasr::btc_vocab

namespace orvikasr::btc {

struct Hparams {
  uint32_t feature_size = 144;
  uint32_t hidden_size = 128;
  uint32_t n_layers = 8;
  uint32_t n_heads = 4;
  uint32_t filter_size = 128;
  uint32_t n_chords = 170;
  uint32_t timestep = 108;
  float norm_mean = 0.0f;
  float norm_std = 1.0f;
  float layer_norm_eps = 1e-6f;
  uint32_t cqt_n_bins = 144;
  uint32_t cqt_bins_per_octave = 24;
  uint32_t cqt_hop_length = 2048;
  uint32_t sample_rate = 22050;
  float inst_len_sec = 10.0f;
};

// attn q/k/v/o, ffn.0 w/b, ffn.1 w/b, norm_mha gamma/beta, norm_ffn gamma/beta.
using Block = std::array<ggml_tensor*, 12>;

struct Layer {
  Block fwd{};
  Block bwd{};
  ggml_tensor* proj_w = nullptr;
  ggml_tensor* proj_b = nullptr;
};

// The labels of `count` indices: the major/minor scheme when count is 25,
// the full scheme otherwise.
std::vector<std::string> labels(uint32_t count);
// The key table: every hyper-parameter with the range the recogniser supports.
const std::vector<orvikasr::core_frame::KeyRow<Hparams>>& key_table();
// Whether a value of ORVIKASR_BTC_MAJ_MIN turns the reduction on.
bool maj_min_on(const char* value);

}  // namespace orvikasr::btc

struct btc_chords_context {
  btc_chords_params params{};
  orvikasr::btc::Hparams hp;
  ggml_backend_ptr backend;
  orvikasr::core_gguf::WeightLoad weights;
  ggml_tensor* embedding_proj = nullptr;
  ggml_tensor* final_norm_gamma = nullptr;
  ggml_tensor* final_norm_beta = nullptr;
  ggml_tensor* output_proj_w = nullptr;
  ggml_tensor* output_proj_b = nullptr;
  std::vector<orvikasr::btc::Layer> layers;
  std::vector<std::string> labels;
  std::vector<const char*> label_ptrs;
};
