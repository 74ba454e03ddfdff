// SentencePiece-style tokenization over a piece map with unigram scores:
//
// - the punctuation restorers' form: the words of a text, each preceded by
//   "▁" and joined, segmented by a Viterbi search over byte positions (a
//   character no piece covers costs 10000 and becomes the unknown id), with
//   the greedy longest-match forms for vocabularies without scores;
// - the description encoders' form (`encode_unigram`, `encode_bpe`): blanks
//   turned into "▁" behind a leading "▁", pieces of at most 64 bytes, an
//   unknown character costing 100 with runs of unknown ids merged, or
//   score-ordered pair merges; and the fallback search over a vocabulary
//   list that ends with the vocabulary's end id.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvikasr::core_spm {

using PieceMap = std::unordered_map<std::string, int32_t>;

inline constexpr const char* kWordMark = "\xE2\x96\x81";  // U+2581

// The `n` bytes of a piece with each whole word mark as one space; every
// other byte (an incomplete mark's too) is kept. Empty for a null piece.
std::string marks_to_spaces(const char* bytes, size_t n);
inline std::string marks_to_spaces(const std::string& s) { return marks_to_spaces(s.data(), s.size()); }

struct Vocab {
  const PieceMap* map = nullptr;
  const std::vector<float>* scores = nullptr;  // may be empty
  int32_t unk_id = 0;
  int32_t max_piece_bytes = 0;  // 0: no limit
};

// Every word (runs between space, tab, line feed, carriage return) preceded
// by "▁", concatenated.
std::string join_words(const std::string& text);

// Unigram Viterbi over `s`. False when the end stays unreachable or the
// path back is broken; `ids` is then left empty.
bool viterbi(const Vocab& v, const std::string& s, std::vector<int32_t>& ids);
// Greedy longest match per "▁"-word; a word whose next character matches
// nothing gets the unknown id and its rest is dropped.
std::vector<int32_t> greedy_words(const Vocab& v, const std::string& text);
// Greedy longest match over the whole string (ids below 0 never match); an
// unmatched character gives the unknown id and is skipped.
std::vector<int32_t> greedy_string(const Vocab& v, const std::string& s);

// The description encoders' normalisation: "▁" + text with each space, tab
// and line feed replaced by "▁".
std::string normalize(const std::string& text);
std::vector<int32_t> encode_unigram(const PieceMap& map, const std::vector<float>& scores, int32_t unk_id,
                                    const std::string& text);
std::vector<int32_t> encode_bpe(const PieceMap& map, const std::vector<float>& scores, int32_t unk_id,
                                const std::string& text);
// The fallback search: " " + text, greedy (no scores) or Viterbi (unknown
// bytes cost 100), then `end_id`; nothing for an empty map.
std::vector<int32_t> encode_fallback(const PieceMap& map, const std::vector<float>& scores, int32_t end_id,
                                     int32_t unk_id, const std::string& text);

}  // namespace orvikasr::core_spm
