// A tiny Hojo ASR model for the tests: random encoder and adapter; with
// `planned` the speech embeddings look like the begin token in the decoder's
// successor chain, so the decoder writes "hello world" after them.
#pragma once

#include <cstdint>

#include "engine/kit/gguf_model.hpp"
#include "engine/kit/successor_chain.hpp"

namespace hojo_test {

// Vocabulary wider than the decoder: byte-level letters, a space, two words,
// fillers and the control tokens.
constexpr int32_t kSpace = 26, kHelloTok = 27, kWorldTok = 28, kBos = 250, kEos = 251, kEot = 252, kVocab = 300;
constexpr int64_t kMels = 20, kEncD = 16, kConvCh = 4, kEncFfn = 24, kProj = 20, kOut = 12;
constexpr int64_t kA = 64, kAdHeads = 2, kKernel = 5, kUnits = 24, kPeRows = 400;
constexpr int64_t kLlmHeads = 2, kHd = 16, kInter = 32;
constexpr int kNfft = 64;

// The decoder's chain: begin, "hello", " world", end.
const orvikasr_testkit::SuccessorChain& chain();
orvikasr_testkit::GgufModel hojo_file(bool planned = true, uint32_t beams = 1);

}  // namespace hojo_test
