// The BananaMind context, for the loader and its tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/blocks/hifigan.h"
#include "core/files/f32_shadows.h"
#include "core/files/loader_frame.h"
#include "families/bananamind_tts/bananamind_tts.h"

namespace orvikasr::bananamind_tts {

struct Hparams {
  uint32_t hidden_size = 256, decoder_dim = 512, attention_dim = 128, n_mels = 80, reduction_factor = 4;
  uint32_t encoder_conv_layers = 3, location_channels = 32, location_kernel_size = 31, postnet_channels = 512;
  uint32_t postnet_layers = 5, sample_rate = 22050, max_decoder_steps = 1200;
  float stop_threshold = 0.55f;
  uint32_t attention_window = 12, vocab_size = 39;
  float mel_mean = 0.0f, mel_std = 1.0f, mel_min = -12.0f, mel_max = 8.0f;
  std::string ampersand_replacement = " and ";
  uint32_t voc_initial_channels = 256;
  float voc_leaky_relu_slope = 0.1f;
  uint32_t voc_n_dilations = 3;
};

struct Tokenizer {
  std::vector<std::string> tokens;
  std::map<std::string, int32_t> ids;
  int32_t pad = 0, unk = 1, bos = 2, eos = 3;
  std::string ampersand_replacement;
};

// The legacy vocoder switch as read once per process: -1 before the first
// read, then 0 or 1. Tests reset it to read the environment again.
int32_t& legacy_state();

}  // namespace orvikasr::bananamind_tts

struct bananamind_tts_context {
  int32_t n_threads = 4, verbosity = 1;
  orvikasr::bananamind_tts::Hparams hp;
  bool mel_norm = false;
  int32_t param_i32_0 = 256, param_i32_1 = 128;
  orvikasr::core_hifigan::Config voc;
  orvikasr::bananamind_tts::Tokenizer tok;
  size_t fastconv_entries = 0;

  orvikasr::core_frame::FrameCore frame;  // backends, the weight set with its name map, the scheduler
  orvikasr::core_frame::UpsampleSet ups;  // one slot per upsampling stage
  orvikasr::core_weights::F32ShadowCache shadow;
};
