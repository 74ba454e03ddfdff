// Inside smart removal: the tokens of one text with what the retake detector
// and the repetition scan ask of them over and over, computed once — token
// texts as small integers, take boundaries, particles, key tokens and UTF-16
// positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/text/remove_words/remove_words.hpp"

namespace brelvo::remove_words::detail {

class TokenView {
 public:
  TokenView(std::string_view text, std::span<const RemoveWordsToken> tokens);

  std::size_t size() const { return ids_.size(); }
  std::uint32_t id(std::size_t k) const { return ids_[k]; }
  bool boundary(std::size_t k) const { return boundary_[k] != 0; }
  bool particle(std::size_t k) const { return particle_[k] != 0; }
  bool key(std::size_t k) const { return key_[k] != 0; }
  // UTF-16 units of the text from the start of token `a` to the end of
  // token `b` (a <= b).
  std::int64_t utf16_span(std::size_t a, std::size_t b) const { return u16_end_[b] - u16_start_[a]; }

 private:
  std::vector<std::uint32_t> ids_;
  std::vector<std::uint8_t> boundary_, particle_, key_;
  std::vector<std::int64_t> u16_start_, u16_end_;
};

// The retake detector on a prepared view.
std::optional<std::size_t> detect_retake(const TokenView& view, std::size_t begin, std::int32_t min_length);

// The UTF-16 position of every byte position that starts a character, and of
// the end; other entries are unspecified.
std::vector<std::int64_t> utf16_positions(std::string_view text);

bool is_char_boundary(std::string_view text, std::size_t pos);
// The character that ends just before `pos`, or none at the start.
std::optional<char32_t> char_before(std::string_view text, std::size_t pos);
std::optional<char32_t> char_at(std::string_view text, std::size_t pos);
bool is_ascii_alnum(char32_t c);
// A digit of the key-token and number tests: ASCII, or numeric at or above U+00B2.
bool is_number_char(char32_t c);
// Trimming by the whitespace of smart removal.
std::string_view trim(std::string_view s);
std::string_view trim_end_separators(std::string_view s);

}  // namespace brelvo::remove_words::detail
