// Model files for the qwen3-asr suite and its benchmark: the reference model
// whose weights and numpy outputs live in fixtures/reference.bin, and a tiny
// Qwen3-ASR file with a byte-level vocabulary whose decoder follows a
// successor chain (it always writes the planned transcript), in the standard
// and the raon-speech variant.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"

namespace qwen3_asr_test {

struct Array {
  std::vector<int64_t> dims;  // ggml order
  std::vector<float> values;
};

// fixtures/reference.bin; empty when it cannot be read.
const std::map<std::string, Array>& reference();

// The reference model. With `tower_keys` the file also carries the mel keys
// under "qwen3asr.audio.", so that the audio tower accepts it; without them
// the tower refuses the file (it assumes 128 mel bands) and the family runs
// its own front end and encoder.
orvikasr_testkit::GgufModel reference_model(bool tower_keys);

struct TinyOptions {
  ggml_type matrix_type = GGML_TYPE_F32;  // decoder and encoder matrices
  bool raon = false;
  // Pieces of the planned transcript (byte-level form, vocabulary entries).
  std::vector<std::string> transcript = {"\xC4\xA0hello", "\xC4\xA0world"};
  uint32_t conv_channels = 8;  // the encoder stem's (32 and more: whole 8-bit blocks)
};

struct TinyModel {
  orvikasr_testkit::GgufModel gguf;
  std::vector<std::string> vocab;
  int32_t id(const std::string& text) const;  // -1 when absent
};

inline constexpr int32_t kTinyDecoderWidth = 320;

TinyModel tiny_model(const TinyOptions& options = {});

// The shapes of the published 0.6B model with random weights (benchmark).
orvikasr_testkit::GgufModel full_size_model(ggml_type matrix_type);

// Largest |a - b| (infinity when the sizes differ) and largest |a|.
double max_abs_diff(const float* a, const std::vector<float>& b, size_t n);
double max_abs(const std::vector<float>& v);

}  // namespace qwen3_asr_test
