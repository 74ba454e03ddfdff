// A tiny Ark ASR model for the tests: the decoder writes "hello world" after
// the assistant token through its tied head; the encoder and adapter are
// random.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"

namespace ark_test {

constexpr int32_t kArkHello = 28, kArkWorld = 29, kArkUser = 40, kArkBoa = 41, kArkEoa = 42, kArkAssistant = 43,
                  kArkAudio = 44, kArkEos = 45, kArkVocab = 48;
constexpr int64_t kArkMels = 16, kArkEncD = 16, kArkD = 64;

// The vocabulary of ark_file(): letters, the two marks, "hello", " world"
// and the control pieces.
std::vector<std::string> ark_vocabulary();

orvikasr_testkit::GgufModel ark_file();

}  // namespace ark_test
