// The SpeechT5 context, for the loader and its tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/files/f32_shadows.h"
#include "core/files/loader_frame.h"
#include "families/speecht5_tts/speecht5_tts.h"

namespace orvikasr::speecht5_tts {

struct Hparams {
  uint32_t hidden_size = 768, num_mel_bins = 80, encoder_layers = 12, decoder_layers = 6;
  uint32_t encoder_attention_heads = 12, decoder_attention_heads = 12, encoder_ffn_dim = 3072, decoder_ffn_dim = 3072;
  uint32_t vocab_size = 81, reduction_factor = 2, prenet_layers = 2, prenet_units = 256, postnet_layers = 5;
  uint32_t postnet_units = 256, postnet_kernel = 5, speaker_embedding_dim = 512, max_text_positions = 450;
  uint32_t max_speech_positions = 4000, encoder_max_relative_position = 160;
  float layer_norm_eps = 1e-5f;
  uint32_t voc_model_in_dim = 80, voc_upsample_initial_channel = 512;
  float voc_leaky_relu_slope = 0.1f;
  bool voc_normalize_before = true;
};

}  // namespace orvikasr::speecht5_tts

struct speecht5_tts_context {
  int32_t n_threads = 4, verbosity = 1;
  float param_f32_0 = 0.5f;
  int32_t max_len = 0;
  orvikasr::speecht5_tts::Hparams hp;
  std::vector<std::string> vocab;
  std::map<std::string, int32_t> token_ids;
  // Fixed vocoder layout.
  std::vector<int32_t> upsample_rates = {4, 4, 4, 4}, upsample_kernels = {8, 8, 8, 8};
  std::vector<int32_t> resblock_kernels = {3, 7, 11};
  std::vector<std::vector<int32_t>> resblock_dilations = {{1, 3, 5}, {1, 3, 5}, {1, 3, 5}};
  size_t fastconv_entries = 0;  // entries of the vocoder convolution list, absent ones included

  orvikasr::core_frame::FrameCore frame;  // the main backend and a separate CPU backend
  orvikasr::core_frame::UpsampleSet ups;  // one slot per upsampling stage
  orvikasr::core_weights::F32ShadowCache shadow;
};
