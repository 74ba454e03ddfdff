// Small model files and audio for the audio-analysis suite: the audio tagger
// at 527 classes with narrow layers, the emotion classifier on a narrow
// wav2vec2 encoder, both with random weights (or a planned head bias), and
// espeak-ng speech with a tone burst as a 16-bit WAV.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"

namespace analysis_test {

struct TaggerShape {
  int n_mels = 32, patch = 16, embed = 32, heads = 4, ffn = 64, layers = 2, time_patches = 8;
};
// `head_bias`: class index -> bias; every other class gets `other_bias`
// (no entry at all keeps the random bias).
orvikasr_testkit::GgufModel tagger_model(const TaggerShape& s = {}, const std::map<int, float>& head_bias = {},
                                         float other_bias = 0.0f);

inline const std::vector<std::string> kEmotionLabels = {"neu", "hap", "ang", "sad"};
// `planned`: the class whose bias is +8 (the others -8); -1 keeps random.
orvikasr_testkit::GgufModel emotion_model(int planned = -1);

// "hello world" said by espeak-ng, then a 1 kHz tone burst, at 16 kHz.
std::vector<float> speech_with_tone(const std::filesystem::path& work);
void write_wav16(const std::filesystem::path& path, const std::vector<float>& pcm, int rate = 16000);

// The numpy pass of reference_models.py ("tagger" or "emotion").
std::vector<float> reference(const std::string& kind, const std::filesystem::path& model,
                             const std::vector<float>& pcm, const std::filesystem::path& work);

}  // namespace analysis_test
