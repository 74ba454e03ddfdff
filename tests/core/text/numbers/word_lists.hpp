// Word lists for the number tests: one word a second, half a second long.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "models/transcripts/transcript.hpp"

namespace brelvo::testkit {

inline std::vector<transcript::WordTimestamp> make_words(std::initializer_list<const char*> texts,
                                                         float confidence = 0.8f) {
  std::vector<transcript::WordTimestamp> out;
  double t = 0;
  for (const char* w : texts) {
    out.push_back({w, t, t + 0.5, confidence});
    t += 1;
  }
  return out;
}

inline std::vector<std::string> texts(const std::vector<transcript::WordTimestamp>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(w.word);
  return out;
}

}  // namespace brelvo::testkit
