// Text helpers over UTF-8 strings: decoding, UTF-16 and character offsets,
// validity and lossy repair, Unicode case mapping, character classes and
// trimming, and the rounding used when numbers are written out.
//
// Contract shared by every function here: input is UTF-8 that may be
// ill-formed. Each maximal ill-formed subpart (the longest prefix of a valid
// sequence, or one stray byte) reads as one U+FFFD, the same policy as Rust's
// `String::from_utf8_lossy` and the WHATWG decoder, so counts and offsets
// agree with text repaired by `from_utf8_lossy`. Offsets are byte offsets into
// the UTF-8 text unless a name says otherwise. UTF-16 offsets count code
// units: a character above U+FFFF takes two (the unit of the front end's
// strings).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brelvo::text {

inline constexpr char32_t kReplacement = U'\uFFFD';

// One decoded character at a byte position.
struct Decoded {
  char32_t cp = kReplacement;  // U+FFFD when !valid
  size_t len = 0;              // bytes consumed, at least 1 unless at the end
  bool valid = false;
};

// Decodes the character starting at byte `pos` (len 0 when pos >= size).
Decoded decode_at(std::string_view s, size_t pos);

std::u32string decode(std::string_view s);
// Code points that are surrogates or above U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t cp);
std::string encode(std::u32string_view cps);

bool is_valid_utf8(std::string_view s);
std::string from_utf8_lossy(std::string_view s);

std::u16string to_utf16(std::string_view s);
// Unpaired surrogates become U+FFFD.
std::string from_utf16_lossy(std::u16string_view s);

// Number of UTF-16 code units / characters of the text.
size_t utf16_len(std::string_view s);
size_t char_count(std::string_view s);

// Offset conversions. Each returns nothing when the position is not a
// character boundary of the text (inside a multi-byte sequence, between the
// two halves of a surrogate pair) or lies beyond its end; the end of the text
// itself is a boundary.
std::optional<size_t> byte_to_utf16_offset(std::string_view s, size_t byte_offset);
std::optional<size_t> utf16_to_byte_offset(std::string_view s, size_t utf16_offset);
std::optional<size_t> byte_to_char_index(std::string_view s, size_t byte_offset);
std::optional<size_t> char_to_byte_offset(std::string_view s, size_t char_index);

// The part of `s` between two UTF-16 offsets; nothing when start > end or an
// end point is not a boundary (see above).
std::optional<std::string_view> utf16_slice(std::string_view s, size_t start, size_t end);

// Full Unicode case mapping with the root locale (one character may map to
// several: "ß" upper-cases to "SS"; a final sigma lower-cases to "ς").
// Ill-formed input is repaired first.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// Simple Unicode case folding for matching a typed word against a text
// without regard to case: each character folds to one character ("Σ", "σ"
// and the final "ς" all to "σ"; "ẞ" to "ß"; Turkish "İ" to "i"), so the
// n-th character of the folded text is the n-th of the original one.
// Bytes that are not well-formed UTF-8 are kept as they are. `out` is
// overwritten, so one buffer serves many texts.
void fold_case_into(std::string_view s, std::string& out);
std::string fold_case(std::string_view s);

// Character classes, as Rust's `char` methods define them.
bool is_alphabetic(char32_t c);    // Alphabetic property
bool is_numeric(char32_t c);       // general categories Nd, Nl, No
bool is_alphanumeric(char32_t c);  // either of the two above
bool is_whitespace(char32_t c);    // White_Space property
// Combining marks, general categories Mn, Mc and Me: the characters that
// belong to the letter before them (accents written apart, Devanagari vowel
// signs and virama, Thai vowel and tone marks, Hebrew points, Arabic
// harakat), so that a word is never cut between a letter and its mark.
bool is_combining_mark(char32_t c);
// General category P* (connector, dash, open, close, initial, final, other).
// ASCII symbols such as '$', '+', '<', '|' are S*, not punctuation.
bool is_punctuation(char32_t c);
// The character's Script property is Han (not Script_Extensions: shared
// marks like "、" are Common).
bool is_han(char32_t c);
// The same test for any script by its Unicode name or short alias ("Hiragana",
// "Hira", "Latin", ...); false for an unknown name.
bool in_script(char32_t c, std::string_view script_name);

// Trimming of Unicode White_Space at either or both ends (Rust's `str::trim`).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// A text that came from outside (a service's reply, an LLM's answer, a
// plug-in's message) made fit to store or show: ill-formed UTF-8 repaired,
// the C0 and C1 control characters and DEL removed except tab and line feed
// (a carriage return goes too, so CRLF reads as LF), and the bidirectional
// embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069)
// removed, so that no outside text can reorder or hide what is shown around
// it. Linear in the text's length.
bool is_unsafe_outside_char(char32_t c);
std::string outside_text(std::string_view s);

// One line of a longer text for a message the user sees (a child's
// standard error, a service's reply): the first or the last line that is not
// blank, trimmed, invalid UTF-8 replaced, and cut to `max_chars` characters
// with "…" when longer. "" when every line is blank.
inline constexpr std::size_t kOneLineChars = 300;
std::string first_line(std::string_view text, std::size_t max_chars = kOneLineChars);
std::string last_line(std::string_view text, std::size_t max_chars = kOneLineChars);

// Rounds to the nearest integer, halves away from zero (0.5 -> 1,
// -0.5 -> -1, 2.5 -> 3). Not-a-number and infinities pass through.
double round_half_away_from_zero(double v);
// `round_half_away_from_zero(v * 10^decimals) / 10^decimals`, computed in
// doubles exactly so (seconds rounded to milliseconds and similar): a value
// whose binary form lies just below a half rounds down, like 1.005 -> 1.0.
double round_to_decimals(double v, int decimals);

}  // namespace brelvo::text
