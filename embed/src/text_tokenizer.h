// The tokenizers of the text models, their vocabulary read from the model
// file ("tokenizer.ggml.*" keys):
//
//   - "wordpiece": BERT's basic split (white space, punctuation, each CJK
//     character apart; ASCII, Latin-1, Greek and Cyrillic capitals lowered
//     when "tokenizer.ggml.lowercase" is true), then greedy longest-match
//     pieces with "##" continuations; a word with no split is the unknown id.
//   - "unigram": SentencePiece's unigram model: white-space runs become one
//     U+2581 and one is put in front, then the split of highest total score
//     (Viterbi); a character no piece covers is the unknown id, scored
//     10 below the lowest piece.
//   - "clip-bpe": CLIP's byte-level BPE: lowered, split into letter runs,
//     single digits and other runs, each word's last symbol marked "</w>",
//     merged by rank ("tokenizer.ggml.merges").
//
// `encode` gives the ids without the begin and end markers.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "embed_internal.h"

namespace orvikembed {

class Tokenizer {
 public:
  enum class Kind { kWordPiece, kUnigram, kClipBpe };

  // Reads and checks the vocabulary; `rows` is the embedding table's row
  // count, which the vocabulary and the marker ids must fit.
  bool load(const ModelFile& f, int64_t rows);
  std::vector<int32_t> encode(const std::string& text) const;

  Kind kind() const { return kind_; }
  int32_t bos() const { return bos_; }
  int32_t eos() const { return eos_; }

 private:
  std::vector<int32_t> wordpiece(const std::string& text) const;
  std::vector<int32_t> unigram(const std::string& text) const;
  std::vector<int32_t> clip_bpe(const std::string& text) const;
  void bpe_word(const std::vector<uint32_t>& word, std::vector<int32_t>& out) const;

  Kind kind_ = Kind::kWordPiece;
  bool lowercase_ = false;
  int32_t bos_ = 0, eos_ = 0, unk_ = 0;
  std::vector<std::string> tokens_;
  std::vector<float> scores_;
  std::unordered_map<std::string, int32_t> ids_;
  std::unordered_map<std::string, int32_t> merges_;  // "left right" -> rank
  size_t max_piece_bytes_ = 0;
  float unk_score_ = 0.0f;
};

}  // namespace orvikembed
