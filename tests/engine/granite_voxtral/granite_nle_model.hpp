// A tiny Granite Speech NLE model for the tests: random weights at small widths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"

namespace granite_nle_test {

using orvikasr_testkit::GgufModel;

constexpr int64_t kEncD = 8, kEncHeads = 2, kEncHd = 4, kEncFf = 16, kInner = 8, kKernel = 3, kCtcV = 5;

constexpr int64_t kHidden = 8, kProjFf = 16, kBlock = 4, kDown = 2;

constexpr int64_t kD = 32, kHeads = 2, kKvHeads = 1, kHd = 16, kFf = 32;

constexpr int kEncLayers = 2, kLayers = 2;

constexpr int32_t kVocab = 64, kEos = 0;

std::vector<std::string> vocabulary();

struct Shape {
  int64_t context = 4;
  int64_t max_pos = 6;
  std::string taps = "1,-1";
  size_t n_taps = 2;
};

// The norms carry their given values; everything else is random.
GgufModel nle_file(const Shape& s = {}, uint32_t seed = 91);

}  // namespace granite_nle_test
