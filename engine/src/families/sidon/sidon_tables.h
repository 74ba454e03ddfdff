// The sidon context and its metadata check, for the loader and its tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/blocks/dac_residual_unit.h"
#include "core/files/f32_shadows.h"
#include "core/files/gguf_loader.h"
#include "families/sidon/sidon.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"

namespace orvikasr::sidon {

struct Hparams {
  std::string architecture;
  uint32_t predictor_layers = 8;
  uint32_t hidden_size = 1024;
  uint32_t intermediate_size = 4096;
  uint32_t attention_heads = 16;
  uint32_t conv_kernel = 31;
  uint32_t relative_left = 64;
  uint32_t relative_right = 8;
  uint32_t feature_dim = 160;
  uint32_t mel_bins = 80;
  uint32_t input_sample_rate = 16000;
  uint32_t output_sample_rate = 48000;
  float layer_norm_eps = 1e-5f;
  bool encoder_only = false;
  uint32_t decoder_blocks = 5;
  uint32_t decoder_hop = 960;
  std::array<uint32_t, 5> decoder_rates{8, 5, 4, 3, 2};
};

// Reads every key (a missing one keeps the default): false after a line
// naming each key whose value lies outside what the graphs can hold.
bool read_hparams(const gguf_context* g, Hparams& hp);
// Every check of the metadata table; the decoder's only for a file with one.
bool metadata_ok(const Hparams& hp);

struct DecoderConfig {
  int32_t n_codebooks = 9;
  int32_t codebook_size = 1024;
  int32_t codebook_dim = 8;
  int32_t latent_dim = 1024;
  int32_t decoder_dim = 1536;
  int32_t sample_rate = 44100;
  int32_t hop_length = 512;
  int32_t n_blocks = 4;
  std::array<int32_t, 5> strides{8, 8, 4, 2, 0};
  std::array<int32_t, 6> channels{1536, 768, 384, 192, 96, 0};
  std::array<int32_t, 3> dilations{1, 3, 9};
};

struct PredictorLayer {
  ggml_tensor* ffn1[6] = {};
  ggml_tensor* ffn2[6] = {};
  ggml_tensor* attn[11] = {};
  ggml_tensor* conv[7] = {};
  ggml_tensor* final_norm[2] = {};
};

using ResidualUnit = core_dac::ResidualUnit;

struct DecoderBlock {
  ggml_tensor* alpha = nullptr;
  ggml_tensor* tconv_w = nullptr;
  ggml_tensor* unused = nullptr;
  ggml_tensor* tconv_b = nullptr;
  ResidualUnit units[3];
};

enum class FastConv : int32_t { kOff, kK1F16, kK1, kFull };
// The mode a switch value selects; `unknown` is set for an unrecognised one.
FastConv fastconv_mode(const char* value, const char* decoder_backend_name, bool& unknown);

}  // namespace orvikasr::sidon

struct sidon_context {
  sidon_context_params params{};
  int32_t reserved = 2;
  bool quant_rpe = false;
  orvikasr::sidon::Hparams hp;
  bool tensors_ok = true;
  ggml_tensor* proj[4] = {};  // layer-norm weight, bias, projection weight, bias
  ggml_tensor* window = nullptr;
  ggml_tensor* mel_filters = nullptr;
  std::vector<orvikasr::sidon::PredictorLayer> layers;
  orvikasr::sidon::DecoderConfig decoder;
  ggml_tensor* dec_in_w = nullptr;
  ggml_tensor* dec_in_b = nullptr;
  orvikasr::sidon::DecoderBlock blocks[5];
  ggml_tensor* dec_out[3] = {};  // alpha, conv weight, conv bias
  // Backends first: reverse order frees them last.
  ggml_backend_ptr main;
  ggml_backend_ptr decoder_own;              // null when the decoder shares the main backend
  ggml_backend_t decoder_backend = nullptr;  // decoder_own or main
  bool decoder_backend_shared = false;
  ggml_backend_ptr cpu;
  orvikasr::core_gguf::WeightLoad weights;
  std::vector<float> window_f32;
  std::vector<float> mel_f32;
  orvikasr::core_weights::F32ShadowCache shadow;
  orvikasr::sidon::FastConv fastconv = orvikasr::sidon::FastConv::kOff;
  size_t n_shadow_listed = 0;
  ggml_backend_sched_ptr sched;
  ggml_backend_sched_ptr decoder_sched;
};
