// Cohere Transcribe model files for the tests: random weights at the given
// widths, or a decoder scripted to write a chain of tokens after the prompt
// whatever the audio.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"

namespace cohere_test {

inline const std::string kMark = "\xE2\x96\x81";

// The suite's vocabulary.
enum Id : int32_t {
  kEot = 0,
  kSpace = 1,
  kEn = 5,
  kFr = 6,
  kDe = 7,
  kNoDiarize = 12,
  kSpkChange = 14,
  kSpk0 = 15,
  kE2 = 31,
  k82 = 32,
  kAC = 33,
  kHello = 34,
  kWorld = 35,
  kStop = 36,
  kLong = 37,  // U+2581 and forty two-byte characters: 83 bytes
  kSpeech = 38,
  kByteA = 39,
  kVocab = 64,
};

struct Opt {
  uint32_t n_mels = 16, d = 16, heads = 2, head_dim = 8, ffn = 24, kernel = 3, enc_layers = 1;
  uint32_t D = 80, dheads = 5, dhead_dim = 16, dffn = 32, dec_layers = 1, max_ctx = 96;
  uint32_t max_clip_s = 35;
  bool languages = true;  // en, fr
  ggml_type dw_type = GGML_TYPE_F32;
  uint32_t seed = 5;
};

std::vector<std::string> vocab();
std::vector<float> uniform(size_t n, float lo, float hi, uint32_t seed);
std::vector<float> zeros(int64_t n);
std::vector<float> ones(int64_t n);
// Random weights everywhere (norm gains near 1, positive variances).
orvikasr_testkit::GgufModel model(const Opt& o);
// A decoder that writes `chain` after the prompt whatever the audio, then
// (with `end`) the end of text.
orvikasr_testkit::GgufModel scripted(const Opt& o, const std::vector<int32_t>& chain, bool end = true);

}  // namespace cohere_test
