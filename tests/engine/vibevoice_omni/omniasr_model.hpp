// Tiny OmniASR models for the tests: the CTC head or the LLM decoder at small
// widths with random weights, or one that plants a token.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"

namespace omniasr_test {

using orvikasr_testkit::GgufModel;

constexpr int32_t kD = 8;

constexpr int32_t kHeads = 2;

constexpr int32_t kFfn = 16;

constexpr int32_t kChannels = 6;

constexpr int32_t kV = 7;

struct Conv {
  int32_t k, s;
};

constexpr Conv kConvs[] = {{10, 5}, {3, 2}, {2, 2}};

// The decoder models take long audio in few frames (1280 samples a frame).
constexpr Conv kLongConvs[] = {{400, 320}, {2, 2}, {2, 2}};

constexpr int32_t kDd = 8;      // decoder width
constexpr int32_t kRows = 8;    // token rows: the vocabulary and the language marker
constexpr int32_t kLangs = 3;   // language rows

inline const std::vector<std::string> kPieces = {"<s>", "<pad>", "</s>", "<unk>", "\xE2\x96\x81hel", "lo", "\xE2\x96\x81world"};

struct Options {
  bool pos_conv = true;
  int32_t pos_k = 4;  // even: the padded convolution gives one frame more
  int32_t pos_p = 4;  // channels per group
  bool biases = true;
  bool post_ln = true;
  int32_t enc_layers = 2;
  bool llm = false;  // the language-model variant
};

GgufModel model(const Options& o = {});

Options llm();

// A head that always picks `id`: no weights, one large bias.
GgufModel planted(int32_t id);

}  // namespace omniasr_test
