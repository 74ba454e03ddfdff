// Small TitaNet and WeSpeaker model files for the speaker-models suite and
// the published shapes for its benchmark, a speech-like test signal, and
// references of both networks computed in double precision straight from
// the models' definitions (direct DFT, plain loops), independent of the
// engine's code.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/kit/gguf_model.hpp"

namespace speaker_test {

struct TitanetShape {
  int32_t n_mels = 8, n_fft = 512, channels = 16, emb_dim = 192, se_channels = 4, last_se = 8;
  std::vector<int32_t> repeats{1, 2, 1};
  std::vector<int32_t> kernels{3, 5, 1};
  ggml_type type = GGML_TYPE_F32;
  bool se = true;        // squeeze-excitation in every block
  bool residual = true;  // residual branch in every block
};
TitanetShape titanet_published();  // TitaNet-large: 80 mels, 1024 channels, 5 blocks
orvikasr_testkit::GgufModel titanet_model(const TitanetShape& s, uint32_t seed = 7);

struct WespeakerShape {
  int32_t n_mels = 16, embedding_dim = 256, n_fft = 512, win_length = 400, hop_length = 160;
  std::vector<int32_t> widths{4, 8, 8, 8};  // channels of the four stages
  std::vector<int32_t> counts{3, 4, 6, 3};  // blocks per stage (16 in all)
  ggml_type type = GGML_TYPE_F32;
  bool mean_vec = true;
  bool l2 = true;
};
WespeakerShape wespeaker_published();  // ResNet34: 80 mels, 32..256 channels
orvikasr_testkit::GgufModel wespeaker_model(const WespeakerShape& s, uint32_t seed = 11);

// Two tones, a glide and noise; deterministic.
std::vector<float> signal(size_t n, uint32_t seed = 1);

// The embeddings before normalisation, from the model as written (its F32
// values), in double precision.
std::vector<double> titanet_reference(const orvikasr_testkit::GgufModel& m, const TitanetShape& s,
                                      const std::vector<float>& pcm);
// unbiased: the host path's variance estimate; else the population one.
std::vector<double> wespeaker_reference(const orvikasr_testkit::GgufModel& m, const WespeakerShape& s,
                                        const std::vector<float>& pcm, bool unbiased);

std::vector<double> normalised(std::vector<double> v);
double max_diff(const std::vector<float>& a, const std::vector<double>& b);
double dot(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace speaker_test
