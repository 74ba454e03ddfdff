// The Beat This context as the loader fills it.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/files/loader_frame.h"
#include "families/beat_this/beat_this.h"
#include "ggml-cpp.h"

namespace orvikasr::beat_this {

struct Hparams {
  uint32_t sample_rate = 22050;
  uint32_t n_fft = 1024;
  uint32_t hop_length = 441;
  uint32_t mel_bins = 128;
  float log_multiplier = 1000.0f;
};

// The key table: every spectrogram setting with the range the front end supports.
const std::vector<orvikasr::core_frame::KeyRow<Hparams>>& key_table();

// norm.gamma, to_qkv.weight, to_gates.weight, to_gates.bias, to_out.0.weight.
struct Attention {
  std::array<ggml_tensor*, 5> t{};
  int32_t heads = 0;
  int32_t head_dim = 32;
};
// net.0.gamma, net.1.weight, net.1.bias, net.4.weight, net.4.bias.
struct FeedForward {
  std::array<ggml_tensor*, 5> t{};
};

struct FrontBlock {
  Attention attn_f;
  FeedForward ff_f;
  Attention attn_t;
  FeedForward ff_t;
  ggml_tensor* conv_w = nullptr;
  ggml_tensor* conv_b = nullptr;
};

struct Layer {
  Attention attn;
  FeedForward ff;
};

}  // namespace orvikasr::beat_this

struct beat_this_context {
  int32_t n_threads = 4;
  bool debug = false;
  ggml_backend_ptr backend;
  orvikasr::core_gguf::WeightLoad weights;
  orvikasr::beat_this::Hparams hp;
  std::vector<float> filterbank;
  int32_t fb_rows = 0;
  std::vector<float> window;
  std::array<ggml_tensor*, 4> stem{};  // bn1d scale, offset, conv2d weight, bias
  std::array<orvikasr::beat_this::FrontBlock, 3> blocks{};
  // frontend.linear weight/bias, final norm, head weight/bias.
  std::array<ggml_tensor*, 5> tail{};
  std::array<orvikasr::beat_this::Layer, 6> layers{};
};
