// A tiny Mini-Omni2 model for the tests: small widths, random weights, a
// decoder whose weights can write a successor chain.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "families/mini_omni2/mini_omni2.h"
#include "engine/kit/successor_chain.hpp"

namespace mini_omni2_test {

using orvikasr_testkit::GgufModel;
using orvikasr_testkit::SuccessorChain;

constexpr int32_t kA = 8;      // audio width
constexpr int32_t kMels = 8;

constexpr int32_t kD = 8;      // decoder width
constexpr int32_t kRows = 181120;

constexpr int32_t kText = 152000;

inline const std::vector<std::string> kPieces = {"<a>", "<b>", "<c>", "<d>", "hel", "lo", "\xC4\xA0world"};

struct Options {
  int32_t audio_layers = 2;
  std::vector<int32_t> chain = {orvikasr::mini_omni2::kTextClose, 4, 5, orvikasr::mini_omni2::kStop};
  bool tied = false;
};

std::vector<float> hann();

GgufModel model(const Options& o = {});

}  // namespace mini_omni2_test
