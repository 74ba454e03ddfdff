// A tiny VibeVoice ASR model for the tests: small widths, random encoders, a
// decoder whose weights can write a successor chain.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "engine/kit/successor_chain.hpp"

namespace vibevoice_test {

using orvikasr_testkit::GgufModel;
using orvikasr_testkit::SuccessorChain;

constexpr int32_t kD = 8;  // decoder width
constexpr int32_t kRows = 151936;

constexpr int32_t kC = 4;  // encoder channels
const std::vector<int32_t> kRatios = {8, 5, 5, 4, 2, 2};

inline const std::vector<int32_t> kDepths = {0, 0, 1, 0, 0, 0, 1};

// Byte-encoder pieces: "Ġ" is the space, "č" the carriage return.
inline const std::vector<std::string> kPieces = {"!", "a", "b", "\xC4\xA0", "hel", "lo", "\xC4\xA0world", "<|im_end|>",
                                          "ab", "\xC4\xA0" "b", "\xC4\x8D", "<|x", "o", "e"};

struct Options {
  bool streaming = false;
  std::vector<int32_t> chain = {198, 4, 5, 6, 151645};
  bool merges = true;
  bool encoders = true;
  ggml_type ffn_down = GGML_TYPE_F32;  // a block type makes the feed-forward 256 wide
  int32_t max_pos = 0;                 // 0: the default
  bool dense = false;                  // random attention output, feed-forward and head (no chain)
};

void add_encoder(GgufModel& m, const char* prefix, const char* conn, int64_t D);

GgufModel model(const Options& o = {});

Options streaming();

}  // namespace vibevoice_test
