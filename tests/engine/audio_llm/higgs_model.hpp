// A tiny Higgs STT model for the tests: the decoder's weights make it write
// "hello world" after the prompt's last newline; the encoder and projector
// are random.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"

namespace higgs_test {

// Vocabulary: byte-level letters, newline and space, two words and the
// control tokens (whose texts the plain tokeniser must never match).
constexpr int32_t kNewline = 26, kHello = 28, kWorld = 29, kImStart = 40, kImEnd = 41, kAudioBos = 42,
                  kAudioEos = 43, kAudioIn = 44, kPad = 45, kHiggsVocab = 48;
constexpr int64_t kMels = 16, kAudioD = 16, kLlmD = 64, kHiggsHeadDim = 16, kHiggsFf = 32, kPositions = 200;

std::vector<std::string> vocabulary();
orvikasr_testkit::GgufModel higgs_file();

}  // namespace higgs_test
