// A tiny Kyutai STT model for the tests: the codec at small widths and a
// language model whose text stream follows a plan.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "engine/kit/successor_chain.hpp"

namespace kyutai_stt_test {

using orvikasr_testkit::GgufModel;
using orvikasr_testkit::SuccessorChain;

constexpr int64_t kC0 = 4;    // convolution channels
constexpr int64_t kC = 8;     // codec transformer width
constexpr int64_t kF = 16;    // its feed-forward width
constexpr int64_t kCdim = 4;  // codebook width
constexpr int64_t kCodes = 16;

constexpr int64_t kD = 64;  // LM width: two heads of 32 (whole Q8_0 blocks)
constexpr int64_t kH = 32;  // gated feed-forward half
constexpr uint32_t kTextCard = 12;

constexpr uint32_t kCard = 16;

constexpr uint32_t kNq = 3;  // 1 semantic + 2 acoustic streams
constexpr int32_t kInitial = static_cast<int32_t>(kTextCard);

constexpr int32_t kSamplesPerFrame16k = 1280;  // 1920 at 24 kHz

const std::vector<std::string>& pieces();

struct LmPlan {
  bool chain = true;              // a successor chain; false: random weights throughout
  std::vector<int32_t> sequence;  // the chain from the initial token
  int32_t probe_unit = -1;        // >= 0: stream 0's `probe_code` lights this unit
  int32_t probe_code = -1;
  int32_t probe_token = 7;
};

void conv(GgufModel& m, const std::string& name, int64_t k, int64_t cin, int64_t cout);

GgufModel kyutai_model(const LmPlan& plan = {true, {kInitial, 1, 3, 2, 4, 5}}, uint32_t lm_layers = 1, uint32_t seed = 11);

}  // namespace kyutai_stt_test
