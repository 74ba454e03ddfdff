// A tiny Gemma 4 E2B model for the tests: a tied embedding whose chain makes
// the decoder write "hello world" after the prompt, or (numeric) working-size
// weights for the reference passes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"

namespace gemma4_e2b_test {

using orvikasr_testkit::GgufModel;

constexpr int32_t kPad = 0, kEos = 1, kBos = 2, kSot = 3, kEot = 4, kAudioSoft = 5, kUserTok = 6, kNl = 7,
                  kAudioOpen = 8, kAudioClose = 9, kModelTok = 10, kHello = 11, kWorld = 12, kVocab = 64;

constexpr int64_t kC = 16, kEncHeads = 2, kD = 32, kHeads = 2, kKvHeads = 1, kLocalHd = 8, kFullHd = 16, kFf = 32;

constexpr int kLayers = 4;

std::vector<std::string> vocabulary();

bool is_full(int il);

// The tied embedding: chain token i is 3^i (u_i + u_(i+1)), so from token i
// its successor scores highest; every other token a one-hot of its own unit.
std::vector<float> chain_embedding(const std::vector<int32_t>& chain);

inline const std::vector<int32_t> kChain = {kNl, kHello, kWorld, kEot};

// `numeric`: post norms and working-size decoder projections (for the
// reference), else the chain's near-zero layer outputs.
GgufModel gemma_file(bool numeric = false, const std::vector<int32_t>& chain = kChain);

}  // namespace gemma4_e2b_test
