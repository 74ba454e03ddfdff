// Word-piece tokenization as BERT-style text models use it: the
// pre-tokenizer (controls dropped, white space splits, every CJK ideograph
// and punctuation mark a word of its own, each word lower-cased and
// stripped of its accents through a fold table generated from the Unicode
// database at build time), and the greedy longest-match word-piece search
// with its two ways of handling a word that no piece covers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/text/utf8.h"
#include <vector>

namespace orvikasr::core_wordpiece {

using PieceMap = std::unordered_map<std::string, int32_t>;

// The byte length a UTF-8 lead byte announces (a stray continuation byte
// or an invalid byte counts 1).
size_t utf8_length(unsigned char lead);
// The code point at `i` (advanced past it); a malformed sequence gives
// U+FFFD and advances one byte.
uint32_t next_code_point(const std::string& s, size_t& i);
using core_utf8::append_utf8;

// Character classes of the pre-tokenizer.
bool is_whitespace(uint32_t cp);
bool is_control(uint32_t cp);
bool is_punctuation(uint32_t cp);
bool is_cjk(uint32_t cp);

// A code point folded: lower case, canonical decomposition without
// non-spacing marks (zero, one or several code points appended). Hangul
// syllables are decomposed into their jamo.
void fold_code_point(uint32_t cp, std::string& out);
std::string normalize_word(const std::string& word);

// The words of a text as written (not yet normalised).
std::vector<std::string> pretokenize(const std::string& text);
// Runs between space, tab, line feed and carriage return.
std::vector<std::string> split_plain(const std::string& text);
// ASCII letters lower-cased, every other byte unchanged.
std::string ascii_lower(std::string s);

enum class Unmatched {
  kPerCharacter,  // the word's pieces are dropped; one id (or the unknown id) per character
  kUnknownTail,   // the pieces found so far stay; one unknown id ends the word
};

// Appends the ids of one word (and their piece texts when `pieces` is given);
// returns how many were appended.
int32_t encode_word(const PieceMap& map, const std::string& word, int32_t unk_id, Unmatched mode,
                    std::vector<int32_t>& ids, std::vector<std::string>* pieces = nullptr);

}  // namespace orvikasr::core_wordpiece
