// The hFT-Transformer context as the loader fills it.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/files/loader_frame.h"
#include "families/hft_transformer/hft_transformer.h"
#include "ggml-cpp.h"

namespace orvikasr::hft_transformer {

struct Hparams {
  uint32_t sample_rate = 16000;
  uint32_t n_fft = 2048;
  uint32_t hop_size = 256;
  uint32_t n_mels = 256;
  float fmin = 0.0f;
  float fmax = 8000.0f;
  float mel_eps = 1e-8f;
  uint32_t n_frame = 128;
  uint32_t n_margin = 32;
  uint32_t classes_num = 88;
  uint32_t begin_note = 21;
  uint32_t hidden = 256;
  uint32_t n_heads = 4;
  uint32_t pf_dim = 512;
  uint32_t velocity_bins = 128;
  uint32_t enc_layers = 3;
  uint32_t dec_freq_layers = 3;
  uint32_t dec_time_layers = 3;
  float ln_eps = 1e-5f;
  uint32_t front_taps = 65;
  std::string front_end = "fused-conv-tok-embedding";
};

struct Pair {
  ggml_tensor* weight = nullptr;
  ggml_tensor* bias = nullptr;
};
// q, k, v, o.
using Attention = std::array<Pair, 4>;

struct Layer {
  bool has_self = false;
  bool has_cross = false;
  Attention attn{};
  Attention xattn{};
  Pair ff1, ff2, ln;
};

// Whether a tensor is offered to the repacking buffer: a ".weight" that is
// not a layer norm.
bool repack_candidate(const char* name, void* user);
// Where the GPU backend comes from (null: the engine's choice); for tests.
void set_gpu_source(ggml_backend_t (*source)());
// The key table: every hyper-parameter with the range the model supports.
const std::vector<orvikasr::core_frame::KeyRow<Hparams>>& key_table();

}  // namespace orvikasr::hft_transformer

struct hft_transformer_context {
  orvikasr::hft_transformer::Hparams hp;
  hft_transformer_params params{};
  ggml_backend_ptr backend;
  orvikasr::core_gguf::WeightLoad weights;
  int32_t repacked = 0;
  bool repack_load = false;
  orvikasr::hft_transformer::Pair front;
  ggml_tensor* enc_pos_freq = nullptr;
  ggml_tensor* dec_pos_freq = nullptr;
  ggml_tensor* dec_pos_time = nullptr;
  std::vector<orvikasr::hft_transformer::Layer> enc, dec_freq, dec_time;
  std::array<orvikasr::hft_transformer::Pair, 4> heads{};
  ggml_tensor* mel_fb = nullptr;
  ggml_tensor* window_t = nullptr;
  std::vector<float> mel_fb_host;
  std::vector<float> window;
  bool on_gpu = false;
};
