// The FastPitch context and its vocabulary splitter, for the loader and its
// tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/blocks/hifigan.h"
#include "core/files/loader_frame.h"
#include "families/fastpitch_tts/fastpitch_tts.h"

namespace orvikasr::fastpitch_tts {

struct Hparams {
  uint32_t n_mel_channels = 80, n_speakers = 5, symbols_embedding_dim = 384, max_token_duration = 75;
  uint32_t enc_n_layers = 6, enc_n_heads = 1, enc_d_head = 64, enc_d_inner = 1024;
  uint32_t dec_n_layers = 6, dec_n_heads = 1, dec_d_head = 64, dec_d_inner = 1024;
  uint32_t dur_n_layers = 2, dur_filter_size = 256, dur_kernel_size = 3;
  uint32_t pitch_n_layers = 2, pitch_filter_size = 256, pitch_kernel_size = 3, pitch_embedding_kernel_size = 3;
  uint32_t sample_rate = 22050;
  float pitch_mean = 0.0f, pitch_std = 1.0f;
  std::string tokenizer_vocab;
  uint32_t voc_model_in_dim = 80, voc_upsample_initial_ch = 512, voc_n_dilations = 3;
};

struct Vocabulary {
  std::vector<std::string> symbols;
  std::map<std::string, int32_t> ids;
  int32_t size = 0;
  int32_t pad = 0, blank = -1, space = 0;
};

// The ';'-separated symbol string into the vocabulary: every symbol counts,
// an empty one between two adjacent separators included; a final
// separator adds nothing. The special ids follow "<pad>", "<blank>" and " ".
void split_vocabulary(const std::string& text, Vocabulary& v);

}  // namespace orvikasr::fastpitch_tts

struct fastpitch_tts_context {
  fastpitch_tts_params params{};
  orvikasr::fastpitch_tts::Hparams hp;
  orvikasr::fastpitch_tts::Vocabulary vocab;
  orvikasr::core_hifigan::Config voc;

  orvikasr::core_frame::FrameCore frame;  // backends, the weight set with its name map, the scheduler
  orvikasr::core_frame::UpsampleSet ups;  // one slot per upsampling stage
};
