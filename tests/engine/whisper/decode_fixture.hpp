// A small named vocabulary for the decoding tests: 30 text tokens, the
// special tokens, one token per language and 1501 timestamps (optionally
// followed by speaker tokens), as a hand-filled context or as a model file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "families/whisper/whisper_impl.h"
#include "whisper_file.hpp"

namespace decode_test {

struct Ids {
  int32_t eot = 30, sot = 31, translate = 0, transcribe = 0, solm = 0, prev = 0, nosp = 0, nots = 0, beg = 0, spk = 0,
          n_vocab = 0;
  int32_t text(int i) const { return i; }
  int32_t ts(int k) const { return beg + k; }
};

// Text tokens: " hello", " world", "a", "b", " ", ",", " -", " '", "(", " (",
// "ab", "c", " x", "x", " hello,", then "t15".."t29".
std::vector<std::string> vocab_texts(int n_speakers, Ids& ids);

// A context holding only the vocabulary (no weights), for the rule tables.
struct VocabOnly {
  whisper_context ctx;
  whisper_state state;
  Ids ids;
  explicit VocabOnly(int n_speakers = 0, int n_audio_ctx = 1500);
  // Puts `row` as the decoder's logits row 0.
  void set_row(const std::vector<float>& row);
};

whisper_test::Dims tiny_dims(int n_vocab);
// A random model with the vocabulary.
whisper_test::ModelFile tiny_model(int n_speakers, Ids& ids);

}  // namespace decode_test
