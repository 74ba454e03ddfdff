// The HTDemucs context as the loader fills it, and the gate rules as pure
// functions of the switches, for the separation run and the tests.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/files/loader_frame.h"
#include "core/runtime/separation_gates.h"
#include "families/htdemucs/htdemucs.h"
#include "ggml-cpp.h"

namespace orvikasr::htdemucs {

struct Hparams {
  uint32_t audio_channels = 2;
  uint32_t channels = 48;
  uint32_t nfft = 4096;
  uint32_t depth = 4;
  uint32_t bottom_channels = 512;
  uint32_t samplerate = 44100;
  float segment = 7.8f;
  bool cac = true;
  uint32_t kernel_size = 8;
  uint32_t stride = 4;
  uint32_t context = 1;
  uint32_t n_sources = 4;
  uint32_t dconv_depth = 2;
  uint32_t dconv_compress = 8;
  bool has_rewrite = true;
  bool has_freq_emb = true;
  float freq_emb_scale = 0.2f;
  uint32_t t_layers = 5;
  uint32_t t_heads = 8;
  float t_max_period = 10000.0f;
  float t_weight_pos_embed = 1.0f;
  uint32_t t_classic_parity = 0;
};

// One residual branch of a dconv block: .0, .1, .3, .4 weight/bias, .6.scale.
struct DconvEntry {
  std::array<ggml_tensor*, 9> t{};
};

// Encoder stacks: conv, norm1, rewrite, norm2 (weight, bias each).
struct EncoderLayer {
  std::array<ggml_tensor*, 8> t{};
  bool empty = true;
  bool freq = false;
  bool has_norm = false;
  std::vector<DconvEntry> dconv;
};

// Decoder stacks: conv_tr, norm2, rewrite, norm1 (weight, bias each).
struct DecoderLayer {
  std::array<ggml_tensor*, 8> t{};
  bool empty = true;
  bool freq = false;
  bool last = false;  // the end of its stack
  std::vector<DconvEntry> dconv;
};

// A cross-transformer layer: the self-attention group (16 tensors) or the
// cross-attention group (18 tensors), in their name order.
struct TransformerLayer {
  bool cross = false;
  std::vector<ggml_tensor*> t;
};

using core_gates::Gates;
using core_gates::GateInputs;
using core_gates::resolve_gates;
using core_gates::want_gpu;

// The key table: every hyper-parameter with the range the separation
// graphs support.
const std::vector<orvikasr::core_frame::KeyRow<Hparams>>& key_table();

// The record the last init wrote.
Gates last_gates();
// Where the GPU backend comes from (null: the engine's choice); for tests.
void set_gpu_source(ggml_backend_t (*source)());

}  // namespace orvikasr::htdemucs

struct htdemucs_context {
  htdemucs_params params{};
  orvikasr::htdemucs::Hparams hp;
  ggml_backend_ptr backend;
  bool on_gpu = false;
  orvikasr::core_gguf::WeightLoad weights;
  std::vector<orvikasr::htdemucs::EncoderLayer> encoder, tencoder;
  std::vector<orvikasr::htdemucs::DecoderLayer> decoder, tdecoder;
  std::array<ggml_tensor*, 13> globals{};
  std::vector<orvikasr::htdemucs::TransformerLayer> layers, layers_t;
  int32_t bound_layers = 0;
  std::vector<std::string> sources;
  std::vector<float> window;
};
