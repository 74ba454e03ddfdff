// Inverse text normalisation ("一千二百" → "1200") by a pair of finite-state
// grammars: a tagger that reads the text into tokens and a verbalizer that
// writes the tokens out. The grammars are WeText's, one folder per language:
// <fsts>/<zh|en|ja>/itn/{tagger,verbalizer}.fst, over byte labels.
//
// normalize(text):
//   1. the text, as a linear byte acceptor, is composed with the tagger and
//      the shortest path read off as the tagged text, for example
//      `char { value: "这" } cardinal { integer: "1200" }`;
//   2. the tagged text is parsed into tokens (a name and quoted members) and
//      each token's members are put in the order the verbalizer expects
//      (`reorder_token`);
//   3. the tokens, written back in the same form, are composed with the
//      verbalizer and the shortest path is the written text, cut of its
//      outer white space.
//
// Only inverse normalisation is done, and none of the optional rewrites
// (traditional to simplified characters, full- to half-width, interjection
// or punctuation removal, marking unknown words, the lone-digit variant,
// erhua removal). The two grammars are read on first use and kept as long as
// the Normalizer (its grammar cache); a Normalizer is used by one thread at a
// time.
//
// The best path is found by one pass over the text's bytes (`Search::kLinear`):
// each position keeps only the grammar states that can still read the next
// byte (or end the text there), and the path is chosen among equally cheap
// ones exactly as a composition followed by a shortest-path search in
// topological order would choose it, so both give the same bytes.
// `Search::kComposition` runs that composition itself; it is what a grammar
// with cycles of non-reading arcs, or with unsorted arcs, always uses.
//
// OpenFst stays inside wetext_normalizer.cpp (built as C++17, which OpenFst
// 1.7 needs): keep this header free of C++20-only features.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace brelvo::wetext {

// The normaliser's language codes.
enum class Language : int { kEnglish = 1, kChinese = 2, kJapanese = 3 };

// "zh", "en" or "ja".
std::string_view language_folder(Language language);

class Normalizer {
 public:
  enum class Search { kLinear, kComposition };
  Normalizer(std::filesystem::path fsts_dir, Language language, Search search = Search::kLinear);
  ~Normalizer();
  Normalizer(Normalizer&&) noexcept;
  Normalizer& operator=(Normalizer&&) noexcept;
  Normalizer(const Normalizer&) = delete;
  Normalizer& operator=(const Normalizer&) = delete;

  // The written form, or an error text (a grammar that cannot be read, no
  // reading of the text, malformed tokens). A text read before gives the
  // same reading again without the grammars.
  Result<std::string> normalize(std::string_view text);

  // The search states (pairs of a text position and a grammar state) the
  // grammars have visited so far, over both grammars and every reading.
  std::size_t search_steps() const;

 private:
  Result<std::string> read_with_grammars(std::string_view text);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One token of the tagged text. Member values are kept as written between
// their quotes (backslash escapes untouched).
struct Token {
  std::string name;
  std::vector<std::pair<std::string, std::string>> members;
};

Result<std::vector<Token>> parse_tokens(std::string_view tagged);
// Members of date (year month day), fraction (sign numerator denominator)
// and time (hour minute second) in that order, others after them as they
// came; other tokens unchanged.
void reorder_token(Token& token);
// `name { key: "value" key: "value" }`, tokens joined by one blank.
std::string format_tokens(const std::vector<Token>& tokens);

}  // namespace brelvo::wetext
