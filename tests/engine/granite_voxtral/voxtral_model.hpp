// A tiny Voxtral model for the tests: a Tekken vocabulary in the file, random
// encoder and adapter, a decoder whose weights make it write a successor chain.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "engine/kit/successor_chain.hpp"

namespace voxtral_test {

using orvikasr_testkit::GgufModel;
using orvikasr_testkit::SuccessorChain;

constexpr int64_t kMels = 8, kEncD = 8, kEncHeads = 2, kEncFf = 16, kMid = 12;

constexpr int64_t kD = 32, kHeads = 2, kKvHeads = 1, kHd = 16, kFf = 32;

constexpr int kLayers = 2;

constexpr int32_t kN = 8;  // specials
const std::vector<std::string> kSpecials = {"<unk>", "<s>", "</s>", "[INST]", "[/INST]", "[BEGIN_AUDIO]",
                                            "[TRANSCRIBE]", "[AUDIO]"};

constexpr int32_t kEos = 2, kTranscribe = 6;

std::vector<std::string> records();

int32_t rank_id(const std::string& s);

inline const int32_t kVocab = kN + static_cast<int32_t>(records().size());

std::vector<float> blob_values(const std::vector<std::string>& recs);

SuccessorChain default_chain();

GgufModel voxtral_file(const SuccessorChain& chain = default_chain());

}  // namespace voxtral_test
