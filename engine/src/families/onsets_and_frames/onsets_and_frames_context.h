// The Onsets and Frames context as the loader fills it.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/files/loader_frame.h"
#include "families/onsets_and_frames/onsets_and_frames.h"
#include "ggml-cpp.h"

namespace orvikasr::onsets_and_frames {

struct Hparams {
  uint32_t sample_rate = 16000;
  uint32_t n_fft = 2048;
  uint32_t hop_size = 512;
  uint32_t n_mels = 229;
  float fmin = 30.0f;
  float fmax = 8000.0f;
  uint32_t classes_num = 88;
  uint32_t begin_note = 21;
  uint32_t lstm_hidden = 384;
  uint32_t fc_out = 768;
  uint32_t midfeat = 5472;
  std::string lstm_gate_order = "iofc";
};

// conv0..2 weight/bias, fc weight/bias.
struct Acoustic {
  std::array<ggml_tensor*, 8> t{};
};
struct Direction {
  ggml_tensor* W = nullptr;
  ggml_tensor* R = nullptr;
  ggml_tensor* b = nullptr;
  std::vector<float> R_host, b_host;
};
struct Lstm {
  Direction fwd, rev;
  int32_t input_width = 0;
};
struct Head {
  ggml_tensor* weight = nullptr;
  ggml_tensor* bias = nullptr;
};

// Where the GPU backend comes from (null: the engine's choice); for tests.
void set_gpu_source(ggml_backend_t (*source)());
// The key table: every hyper-parameter with the range the model supports.
const std::vector<orvikasr::core_frame::KeyRow<Hparams>>& key_table();
// Host floats of a tensor: F32 as stored, other types through their
// to-float routine; a type without one leaves zeros after a line.
std::vector<float> host_copy(const ggml_tensor* t);

}  // namespace orvikasr::onsets_and_frames

struct onsets_and_frames_context {
  orvikasr::onsets_and_frames::Hparams hp;
  onsets_and_frames_params params{};
  ggml_backend_ptr backend;
  orvikasr::core_gguf::WeightLoad weights;
  std::array<orvikasr::onsets_and_frames::Acoustic, 4> acoustic{};
  std::array<orvikasr::onsets_and_frames::Lstm, 3> lstm{};
  std::array<orvikasr::onsets_and_frames::Head, 5> heads{};
  ggml_tensor* mel_fb = nullptr;
  ggml_tensor* window_t = nullptr;
  std::vector<float> mel_fb_host;
  std::vector<float> window;
  bool on_gpu = false;
};
