// The speaker-emotion classifier: a wav2vec2-base encoder (the engine's
// wav2vec2 family, opened through its C interface) whose output head is the
// classifier's projector, the mean of the projected frames, a linear layer to
// the classes and a softmax.
//
// GGUF layout: a wav2vec2 file of the engine's layout in which lm_head is the
// projector (wav2vec2.vocab_size = its width), plus emotion.classifier.weight
// [width, classes], emotion.classifier.bias [classes] and the class names
// emotion.labels (e.g. "neu", "hap", "ang", "sad").
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

struct orvikasr_session;

namespace brelvo::analysis {

struct EmotionScores {
  std::vector<float> probabilities;  // one per class, summing to 1
  std::size_t best = 0;
};

class EmotionClassifier {
 public:
  static Result<std::unique_ptr<EmotionClassifier>> load(const std::string& path, int threads);
  ~EmotionClassifier();

  const std::vector<std::string>& labels() const { return labels_; }
  // The class probabilities of one span of 16 kHz samples; an error when the
  // span is shorter than the encoder's receptive field.
  Result<EmotionScores> classify(std::span<const float> samples);

 private:
  EmotionClassifier() = default;
  orvikasr_session* session_ = nullptr;
  std::mutex mu_;  // the session serves one call at a time
  int width_ = 0;
  std::vector<float> weight_, bias_;  // classes x width, classes
  std::vector<std::string> labels_;
};

}  // namespace brelvo::analysis
