// Writes the Whisper family's own model files for the tests: the header, a
// mel filterbank, a vocabulary and the weight records of a model of any
// size with seeded random weights, with the means to break each part.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace whisper_test {

struct Dims {
  int32_t n_vocab = 51865;
  int32_t n_audio_ctx = 16;
  int32_t n_audio_state = 64;
  int32_t n_audio_head = 4;
  int32_t n_audio_layer = 2;
  int32_t n_text_ctx = 16;
  int32_t n_text_state = 64;
  int32_t n_text_head = 4;
  int32_t n_text_layer = 2;
  int32_t n_mels = 80;
  int32_t ftype = 0;  // 0: f32 weights, 1: f16, 7: q8_0 (the convolutions f16)
};

struct Tensor {
  std::string name;
  int32_t type = 0;  // 0 f32, 1 f16, 8 q8_0
  std::vector<int32_t> ne;
  std::vector<float> values;
};

struct ModelFile {
  uint32_t magic = 0x67676d6c;
  Dims dims;
  int32_t fb_n_mel = 80;
  int32_t fb_n_fft = 201;
  std::vector<float> filters;
  std::vector<std::string> vocab;  // entry i is token id i
  std::vector<Tensor> tensors;

  // The file's bytes; `offsets` (when given) receives the byte offset where
  // each section starts: header, filterbank, vocabulary, then every tensor
  // record.
  std::vector<uint8_t> bytes(std::vector<size_t>* offsets = nullptr) const;
  void write(const std::filesystem::path& path) const;
};

// Every tensor of a model of these dimensions, in the loader's order, with
// seeded random weights (scale roughly 1/sqrt(width)) and triangular mel
// filters; no vocabulary entries.
ModelFile random_model(const Dims& dims, uint32_t seed = 1);
// The same tensors without values (an empty model for shape tests): the file
// ends after the vocabulary.
ModelFile empty_model(const Dims& dims);

void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

}  // namespace whisper_test
