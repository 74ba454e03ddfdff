// Face model files made by hand for tests that need predictable faces: a
// detector that finds bright squares on a dark picture (its score is the
// brightness of each 8 × 8 cell; every box is 2·kBoxHalf pixels wide around
// its anchor), and a recogniser whose embedding is a fixed projection of the
// 14 × 14 cell means of the aligned crop (equal crops, equal embeddings).
#pragma once

#include <filesystem>

#include "engine/kit/gguf_model.hpp"

namespace embed_test {

inline constexpr float kBoxHalf = 112.0f;  // detector pixels
inline constexpr int kHandmadeEmbedding = 8;

orvikasr_testkit::GgufModel handmade_detector();
orvikasr_testkit::GgufModel handmade_recognizer();
bool write_handmade_detector(const std::filesystem::path& path);
bool write_handmade_recognizer(const std::filesystem::path& path);

}  // namespace embed_test
