// The Basic Pitch context as the loader fills it.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/files/loader_frame.h"
#include "families/basic_pitch/basic_pitch.h"
#include "ggml-cpp.h"

namespace orvikasr::basic_pitch {

struct Hparams {
  uint32_t sample_rate = 22050;
  uint32_t fft_hop = 256;
  uint32_t audio_n_samples = 43844;
  uint32_t annot_n_frames = 172;
  uint32_t annotations_fps = 86;
  uint32_t overlapping_frames = 30;
  uint32_t midi_offset = 21;
  uint32_t n_freq_bins_notes = 88;
  uint32_t n_freq_bins_contours = 264;
  uint32_t contours_bins_per_semitone = 3;
  uint32_t cqt_n_bins = 309;
  uint32_t cqt_bins_per_octave = 36;
  uint32_t cqt_n_octaves = 9;
  uint32_t cqt_n_filters = 36;
  uint32_t cqt_n_fft = 256;
  uint32_t cqt_hop = 256;
  float cqt_fmin = 27.5f;
  float cqt_bn_scale = 2.480741f;
  float cqt_bn_shift = -0.8769183f;
  float norm_log_eps = 1e-10f;
  uint32_t n_harmonics = 8;
};

struct ConvLayer {
  std::vector<float> weight, bias;
  int32_t out = 0, in = 0, kh = 0, kw = 0;
};

// The key table: every hyper-parameter with the range the front end and
// the heads support.
const std::vector<orvikasr::core_frame::KeyRow<Hparams>>& key_table();

// The shifts stored in a file: rounded halves away from zero; an empty list
// keeps the built-in shifts.
std::vector<int32_t> harmonic_shifts(const std::vector<float>& stored);

}  // namespace orvikasr::basic_pitch

struct basic_pitch_context {
  orvikasr::basic_pitch::Hparams hp;
  std::vector<int32_t> shifts;
  basic_pitch_params params{};
  ggml_backend_ptr backend;
  orvikasr::core_gguf::WeightLoad weights;
  std::vector<float> kernel_real, kernel_imag, lowpass, sqrt_lengths;
  std::array<orvikasr::basic_pitch::ConvLayer, 6> layers{};
};
