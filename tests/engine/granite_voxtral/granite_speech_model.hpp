// A tiny Granite Speech model for the tests: random encoder and projector, a
// decoder whose weights make it write a successor chain after the prompt.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "engine/kit/successor_chain.hpp"

namespace granite_speech_test {

using orvikasr_testkit::GgufModel;
using orvikasr_testkit::SuccessorChain;

constexpr int64_t kEncD = 8, kEncHeads = 2, kEncHd = 4, kEncFf = 16, kInner = 8, kKernel = 3, kCtcV = 5;

constexpr int64_t kProjD = 8, kProjFf = 16, kWindow = 4, kDown = 2;

constexpr int64_t kD = 32, kHeads = 2, kKvHeads = 1, kHd = 16, kFf = 32;

constexpr int kEncLayers = 2, kLayers = 2;

constexpr int32_t kEot = 0, kStartRole = 1, kEndRole = 2, kHello = 5, kWorld = 6, kVocab = 64, kAudio = 63;

std::vector<std::string> vocabulary();

inline const std::vector<std::string> kMerges = {"h e", "l l", "he ll", "hell o", "w o", "r l", "wo rl", "worl d",
                                          "\xC4\xA0 world", "u s", "us e", "use r", "\xC4\xA0 y", "\xC4\xA0y o",
                                          "\xC4\xA0yo u", "c a", "ca n"};

SuccessorChain default_chain();

struct Shape {
  int64_t context = 4;
  int64_t max_pos = 6;
  std::string cat_layers;
  size_t n_cat = 0;  // the entries it names
};

GgufModel granite_file(const Shape& s = {}, const SuccessorChain& chain = default_chain());

}  // namespace granite_speech_test
