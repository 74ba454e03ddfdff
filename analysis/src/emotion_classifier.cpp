/*
 * Classifies the emotion of a span of audio by running an encoder session and a small linear head
 * on its output. load reads the head's tensors and labels, then opens the session on the same
 * file. classify averages the encoder's frames, applies the head and takes a softmax. Calls share
 * the one session, which a mutex protects; the rest of the work uses local data.
 */
#include "emotion_classifier.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "gguf_file.hpp"
#include "orvikasr.h"

namespace brelvo::analysis {

Result<std::unique_ptr<EmotionClassifier>> EmotionClassifier::load(const std::string& path, int threads) {
  BRELVO_TRY(GgufFile f, GgufFile::open(path));
  BRELVO_TRY(std::uint32_t width, f.u32("wav2vec2.vocab_size", 1, 1 << 16));
  BRELVO_TRY(auto labels, f.str_array("emotion.labels"));
  // The label count also fixes the class dimension of the head's tensors, so it is checked before
  // they are read.
  if (labels.empty() || labels.size() > 64) return err("emotion.labels must name 1 to 64 classes");
  const auto classes = static_cast<int64_t>(labels.size());
  std::unique_ptr<EmotionClassifier> c(new EmotionClassifier());
  BRELVO_TRY(c->weight_, f.tensor("emotion.classifier.weight", {width, classes}));
  BRELVO_TRY(c->bias_, f.tensor("emotion.classifier.bias", {classes}));
  c->width_ = static_cast<int>(width);
  c->labels_ = std::move(labels);
  orvikasr_session_params params{1, threads, 0, 0, 1, -1};
  c->session_ = orvikasr_session_open_with_params(path.c_str(), "wav2vec2", &params);
  if (!c->session_) return err(fmt::format("the wav2vec2 encoder of {} did not load (see the log)", path));
  return c;
}

EmotionClassifier::~EmotionClassifier() { orvikasr_session_close(session_); }

Result<EmotionScores> EmotionClassifier::classify(std::span<const float> samples) {
  int32_t frames = 0, vocab = 0, pad = 0;
  float frame_dur = 0.0f;
  float* logits = nullptr;
  {
    // The lock covers the encoder call alone. The logits are a copy that this method must free, so
    // pooling can run unlocked.
    std::lock_guard lock(mu_);
    logits = orvikasr_session_wav2vec2_logits_copy(session_, samples.data(), static_cast<int32_t>(samples.size()),
                                                   &frames, &vocab, &pad, &frame_dur);
  }
  if (!logits || frames <= 0) {
    std::free(logits);
    return err(fmt::format("a span of {} samples is too short for the emotion encoder", samples.size()));
  }
  // The loops below step through the logits by width_, so a different frame width would misplace
  // values.
  if (vocab != width_) {
    std::free(logits);
    return err(fmt::format("the encoder gives {} values per frame, the classifier takes {}", vocab, width_));
  }
  std::vector<double> pooled(static_cast<size_t>(width_), 0.0);
  for (int32_t t = 0; t < frames; ++t)
    for (int i = 0; i < width_; ++i) pooled[i] += logits[static_cast<size_t>(t) * width_ + i];
  std::free(logits);
  for (double& v : pooled) v /= frames;
  const size_t classes = labels_.size();
  std::vector<double> z(classes);
  for (size_t k = 0; k < classes; ++k) {
    double s = bias_[k];
    for (int i = 0; i < width_; ++i) s += static_cast<double>(weight_[k * width_ + i]) * pooled[i];
    z[k] = s;
  }
  // Shifting by the maximum keeps exp from overflowing without changing the ratios.
  const double mx = *std::max_element(z.begin(), z.end());
  double sum = 0.0;
  for (double& v : z) sum += (v = std::exp(v - mx));
  EmotionScores out;
  for (double v : z) out.probabilities.push_back(static_cast<float>(v / sum));
  // On a tie the class listed first wins.
  out.best = static_cast<size_t>(std::max_element(out.probabilities.begin(), out.probabilities.end()) -
                                 out.probabilities.begin());
  // One NaN logit spreads through the mean and the sum into the probabilities, so it ends as an
  // error here and not as a label.
  for (float p : out.probabilities) {
    if (!std::isfinite(p)) return err("the emotion classifier gave a value that is not finite");
  }
  return out;
}

}  // namespace brelvo::analysis
