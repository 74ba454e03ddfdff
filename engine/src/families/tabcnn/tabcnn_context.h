// The TabCNN context as the loader fills it, and the tuning parser.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/files/loader_frame.h"
#include "families/tabcnn/tabcnn.h"
#include "families/tabcnn/tabcnn_cqt.h"
#include "ggml-cpp.h"

namespace orvikasr::tabcnn {

struct Hparams {
  uint32_t sample_rate = 22050;
  uint32_t hop_length = 512;
  uint32_t n_bins = 192;
  uint32_t bins_per_octave = 24;
  uint32_t frame_width = 9;
  float fmin_hz = 32.703197f;
  float db_floor = 80.0f;
  uint32_t num_strings = 6;
  uint32_t num_classes = 21;
  uint32_t silent_class = 20;
};

// The MIDI note of an open-string name ("E2" 40, "Bb2" 46, "F#3" 54), -1
// when the name is not a pitch.
int32_t parse_pitch(const std::string& name);
// The key table: every hyper-parameter with the range the front end and
// the head support.
const std::vector<orvikasr::core_frame::KeyRow<Hparams>>& key_table();

// One entry per string: the names in order, -1 for strings without one.
std::vector<int32_t> parse_tuning(const std::vector<std::string>& names, uint32_t num_strings);

}  // namespace orvikasr::tabcnn

struct tabcnn_context {
  int32_t n_threads = 4;
  bool debug = false;
  orvikasr::core_frame::FrameCore frame;  // backends and the weights with their name map
  orvikasr::tabcnn::Hparams hp;
  std::vector<int32_t> tuning;
  // conv0..2 weight/bias, dense0 weight/bias, head weight/bias.
  std::array<ggml_tensor*, 10> tensors{};
  std::vector<orvikasr::core_cqt::Kernel> kernels;
};
