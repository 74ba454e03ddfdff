// Tiny MOSS transcription, diarisation and audio model files for the tests: every
// tensor the loaders bind, at widths of a few units, with a vocabulary that
// reaches the fixed prompt ids. The language models follow a successor
// chain from the prompt's last token (a line break), so greedy decoding
// writes the planned pieces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"

namespace moss_test {

inline constexpr int32_t kVocab = 151680;
inline constexpr int32_t kEos = 151645;
inline constexpr int32_t kLineBreak = 198;
// Pieces the chains write: "hi", " there", " again", " and", " more".
inline constexpr int32_t kPieces[5] = {300, 301, 302, 303, 304};

struct Options {
  // The pieces the decoder writes after the prompt, then the end token.
  std::vector<int32_t> plan = {300, 301};
  ggml_type matrix_type = GGML_TYPE_F32;
  bool nan_head = false;  // every logit NaN
  // Smaller files for the sweeps that write one per edit: fewer token
  // strings (the embedding keeps its rows) and F16 embedding and head.
  bool small_file = false;
  // Layer outputs and norms at full scale (random), for numeric checks of
  // the layer rather than the chain's transcript.
  bool live_llm = false;
  // Audio model: the encoder layers tapped (one entry per tap).
  std::vector<uint32_t> taps = {0, 1, 1};
};

// The vocabulary: byte-level pieces, digits at 15..24 ("0".."9"), the
// planned pieces, and unused entries up to kVocab.
std::vector<std::string> vocabulary(int32_t entries = kVocab);

orvikasr_testkit::GgufModel transcribe_model(const Options& o = {});
orvikasr_testkit::GgufModel diarize_model(const Options& o = {});
// Two encoder layers of width 8 over 16 bands, tap projectors, one decoder layer.
orvikasr_testkit::GgufModel audio_model(const Options& o = {});

}  // namespace moss_test
