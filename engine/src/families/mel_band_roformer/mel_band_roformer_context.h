// The Mel-Band RoFormer context as the loader fills it.
#pragma once

#include <string>
#include <vector>

#include "core/files/loader_frame.h"
#include "core/runtime/separation_gates.h"
#include "families/mel_band_roformer/mel_band_roformer.h"
#include "ggml-cpp.h"

namespace orvikasr::mel_band_roformer {

struct Hparams {
  uint32_t dim = 384;
  uint32_t depth = 6;
  uint32_t heads = 8;
  uint32_t dim_head = 64;
  uint32_t num_bands = 60;
  uint32_t num_stems = 1;
  uint32_t time_transformer_depth = 1;
  uint32_t freq_transformer_depth = 1;
  uint32_t mask_estimator_depth = 2;
  uint32_t stereo = 1;
  uint32_t audio_channels = 2;
  uint32_t sample_rate = 44100;
  uint32_t chunk_size = 0;
  uint32_t stft_n_fft = 2048;
  uint32_t stft_hop_length = 441;
  uint32_t stft_win_length = 2048;
  uint32_t stft_normalized = 0;
};

// The key table: every hyper-parameter with the range the separation
// graphs support.
const std::vector<orvikasr::core_frame::KeyRow<Hparams>>& key_table();

// The stem names of a stem count.
std::vector<std::string> stem_names(int64_t num_stems);
// Where the GPU backend comes from (null: the engine's choice); for tests.
void set_gpu_source(ggml_backend_t (*source)());

}  // namespace orvikasr::mel_band_roformer

struct mel_band_roformer_context {
  orvikasr::mel_band_roformer::Hparams hp;
  mel_band_roformer_params params{};
  ggml_backend_ptr backend;
  orvikasr::core_gguf::WeightLoad weights;
  bool graph = false;
  bool fused = false;
  bool on_gpu = false;
  std::vector<int32_t> freq_indices;
  std::vector<int32_t> num_bands_per_freq;
  std::vector<int32_t> num_freqs_per_band;
  std::vector<int32_t> band_widths;
  std::vector<std::string> stems;
  std::vector<const char*> stem_ptrs;
};
