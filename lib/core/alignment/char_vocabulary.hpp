// The records the aligner exchanges with the alignment model resources: a
// character vocabulary and one block's CTC logits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace brelvo::alignment {

// One Unicode character to its token index in the model's output classes.
using CharVocabulary = std::unordered_map<char32_t, std::uint32_t>;

// T frames by V classes, frame-major (frame t holds values [t*V, t*V+V)).
struct Wav2vec2Logits {
  std::vector<float> values;
  std::size_t frames = 0;
  std::size_t classes = 0;
  std::uint32_t blank = 0;
  float frame_duration = 0.0f;  // seconds per frame
};

}  // namespace brelvo::alignment
