// The piano transcription context as the loader fills it.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/files/loader_frame.h"
#include "families/piano_transcription/piano_transcription.h"
#include "ggml-cpp.h"

namespace orvikasr::piano_transcription {

struct Hparams {
  uint32_t sample_rate = 16000;
  uint32_t n_fft = 2048;
  uint32_t hop_size = 160;
  uint32_t n_mels = 229;
  uint32_t fmin = 30;
  uint32_t fmax = 8000;
  uint32_t frames_per_second = 100;
  uint32_t classes_num = 88;
  uint32_t begin_note = 21;
  uint32_t gru_hidden = 256;
  uint32_t fc5_out = 768;
  uint32_t midfeat = 1792;
};

// The key table: every hyper-parameter with the range the front end and
// the networks support.
const std::vector<orvikasr::core_frame::KeyRow<Hparams>>& key_table();

// Every tensor name the loader looks up, in lookup order.
std::vector<std::string> tensor_names();

}  // namespace orvikasr::piano_transcription

struct piano_transcription_context {
  orvikasr::piano_transcription::Hparams hp;
  std::array<int32_t, 4> widths = {48, 64, 96, 128};
  piano_transcription_params params{};
  ggml_backend_ptr backend;
  orvikasr::core_gguf::WeightLoad weights;
  std::vector<std::string> names;     // tensor_names()
  std::vector<ggml_tensor*> tensors;  // one per name, null where absent
  bool stored_filterbank = false;     // the file's melW was used
  std::vector<float> filterbank;      // [n_mels][n_fft / 2 + 1]
  std::vector<float> window;
};
