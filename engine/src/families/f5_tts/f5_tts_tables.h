// The F5-TTS context, for the loader and its tests.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/blocks/hifigan.h"
#include "core/files/loader_frame.h"
#include "families/f5_tts/f5_tts.h"

namespace orvikasr::f5_tts {

struct Hparams {
  int32_t dim = 1024, depth = 22, heads = 16, dim_head = 64, ff_mult = 2, text_dim = 512, text_num_embeds = 2546;
  int32_t conv_layers = 4, mel_dim = 100, sample_rate = 24000, hop_length = 256, win_length = 1024, n_fft = 1024;
  int32_t ode_steps = 32;
  float cfg_strength = 2.0f, sway_sampling_coef = -1.0f;
  int32_t voc_dim = 512, voc_intermediate_dim = 1536, voc_num_layers = 8, voc_n_fft = 1024, voc_hop_length = 256;
  std::string vocoder = "vocos", mel_spec_type = "vocos";
  bool mel_center = true;
};

using Host = std::vector<float>;
// The suffixes of a text block, a transformer block and a Vocos block.
extern const char* const kTextBlock[10];
extern const char* const kDitBlock[14];
extern const char* const kVocBlock[9];
// The most blocks a count may ask for.
inline constexpr int32_t kMaxBlocks = 256;

}  // namespace orvikasr::f5_tts

struct f5_tts_context {
  int32_t n_threads = 4, verbosity = 1, seed = 42;
  float param_f32_0 = 1.0f;
  int32_t ode_steps = 0;
  float cfg_strength = 0, sway_sampling_coef = 0;
  int32_t conv_pos_kernel = 31, conv_pos_groups = 16;
  orvikasr::f5_tts::Hparams hp;
  std::vector<std::string> vocab;
  std::map<std::string, int32_t> vocab_ids;

  orvikasr::core_frame::FrameCore frame;  // backends, the weights (the name map is dropped after binding)
  ggml_tensor* text_emb = nullptr;
  std::vector<std::array<ggml_tensor*, 10>> text_blocks;
  ggml_tensor* globals[10] = {};  // time_mlp_0 w/b, time_mlp_1 w/b, input_proj w/b, conv_pos_0 w/b, conv_pos_1 w/b
  std::vector<std::array<ggml_tensor*, 14>> blocks;
  ggml_tensor* finals[5] = {};  // final_adaln w/b, final_proj w/b, rotary_inv_freq
  ggml_tensor* voc_globals[4] = {};  // embed w/b, norm w/b
  std::vector<std::array<ggml_tensor*, 9>> voc_blocks;
  ggml_tensor* voc_finals[4] = {};  // final_norm w/b, head w/b

  orvikasr::f5_tts::Host input_proj_w, input_proj_b, conv_pos[4], text_emb_host;
  std::vector<std::array<orvikasr::f5_tts::Host, 10>> text_blocks_host;
  orvikasr::f5_tts::Host voc_host_globals[4];
  std::vector<std::array<orvikasr::f5_tts::Host, 9>> voc_blocks_host;
  orvikasr::f5_tts::Host voc_host_finals[4];

  std::map<std::string, ggml_tensor*> voc_tensors;  // HiFi-GAN: every "voc." tensor
  std::map<std::string, orvikasr::f5_tts::Host> voc_host;  // HiFi-GAN host copies when asked for
  orvikasr::f5_tts::Host mel_fb, mel_window;
  orvikasr::core_hifigan::Config hifigan;
  bool hifigan_set = false;
  orvikasr::core_frame::UpsampleSet ups;
};
