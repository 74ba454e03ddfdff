// A tiny GLM-ASR model for the tests: random encoder and adapter, a decoder
// whose weights make it write a successor chain after the prompt.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "engine/kit/successor_chain.hpp"

namespace glm_asr_test {

using orvikasr_testkit::GgufModel;
using orvikasr_testkit::SuccessorChain;

constexpr int32_t kVocab = 59264, kLineBreak = 10, kHello = 100, kWorld = 101, kEnd = 59246, kUser = 59253,
                  kAudio = 59260, kAudioBegin = 59261, kAudioEnd = 59262, kAssistant = 59254;

constexpr int64_t kMels = 16, kEncD = 16, kEncHeads = 2, kD = 32, kHeads = 2, kKvHeads = 1, kHd = 16, kFf = 32;

constexpr int kLayers = 2;

std::vector<std::string> vocabulary();

inline const std::vector<std::string> kMerges = {"h e", "l l",   "he ll",  "hell o",        "w o",
                                          "r l", "wo rl", "worl d", "\xC4\xA0 world"};

SuccessorChain default_chain();

// `pieces`: how many vocabulary pieces the file lists (the rest stay empty).
GgufModel glm_file(const SuccessorChain& chain = default_chain(), bool merges = true, size_t pieces = kVocab);

}  // namespace glm_asr_test
