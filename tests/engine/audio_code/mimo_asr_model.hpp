// A tiny MiMo ASR model for the tests: a byte-level vocabulary and a decoder
// that writes a planned chain of tokens.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "core/text/bpe.h"
#include "engine/kit/successor_chain.hpp"

namespace mimo_asr_test {

using orvikasr_testkit::GgufModel;
using orvikasr_testkit::SuccessorChain;

constexpr int64_t kHidden = 128;  // one 128-wide head
constexpr int64_t kInDim = 8;

constexpr int64_t kGroup = 4;

// The vocabulary: the 256 byte-encoder characters, a few merged words, then
// the special tokens.
struct Vocab {
  std::vector<std::string> tokens;
  std::vector<std::string> merges;
  int32_t id(const std::string& s) const {
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (tokens[i] == s) return static_cast<int32_t>(i);
    }
    return -1;
  }
  int32_t byte(char c) const {
    std::string s;
    orvikasr::core_bpe::append_utf8(s,
                                    static_cast<uint32_t>(orvikasr::core_bpe::byte_encoder()[static_cast<uint8_t>(c)]));
    return id(s);
  }
};

Vocab make_vocab();

// A recogniser whose decoder follows `plan` from the prompt's last token.
GgufModel mimo_model(const Vocab& v, const std::vector<int32_t>& plan, uint32_t seed = 5);

}  // namespace mimo_asr_test
