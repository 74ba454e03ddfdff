// A tiny Voxtral Realtime 4B model for the tests: random weights at small widths
// with a Tekken vocabulary whose pieces 5 and 6 spell " hello world".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"

namespace voxtral4b_test {

using orvikasr_testkit::GgufModel;

constexpr int64_t kEncD = 8, kEncHeads = 2, kEncFf = 16, kAdapter = 16;

constexpr int64_t kD = 32, kHeads = 2, kKvHeads = 1, kHd = 16, kFf = 32, kAda = 4;

constexpr int kEncLayers = 2, kLayers = 2, kWindow = 16;

constexpr int32_t kSpecials = 1000, kPieces = 40, kVocab = kSpecials + kPieces, kEnd = 2;

// Pieces 5 and 6 spell " hello world".
std::vector<std::string> pieces();

std::vector<float> blob(const std::vector<std::string>& recs);

// The output head is the embedding itself, so a successor chain cannot set
// the next token; directions in two units do: with every block's output
// near zero the hidden state points along the last token's embedding, and
// the prompt's padding (1, 0) picks "hello" (3, 1), which picks "world"
// (2, 5), which picks the end (-4, 8). Other tokens embed as zeros.
std::vector<float> embedding();

GgufModel stream_file(uint32_t seed = 77);

}  // namespace voxtral4b_test
