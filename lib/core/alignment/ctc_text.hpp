// Character tests shared by the forced aligner, the re-segmenter and the
// recognition text steps of the transcription worker.
#pragma once

#include <string>
#include <string_view>

namespace brelvo::alignment {

// CJK unified ideographs: the basic block, extension A, the compatibility
// block and extensions B to H (U+30000-U+3134F).
bool is_cjk_ideograph(char32_t c);

// Characters of scripts that separate words with spaces: ASCII letters and
// digits, other Alphabetic or Numeric characters and the combining marks
// U+0300-U+036F, U+1AB0-U+1AFF, U+1DC0-U+1DFF; never Thai, CJK ideographs,
// kana or Hangul syllables.
bool is_spaced_script_char(char32_t c);

// Drops each single White_Space character whose two neighbours are both CJK
// ideographs (two in a row are both kept), then trims.
std::string remove_whitespace_between_cjk(std::string_view text);

// ASCII letter or digit, or a character with the Alphabetic or Numeric
// property.
bool is_letter_or_digit(char32_t c);

// True when some character of `text` passes is_letter_or_digit.
bool has_letter_or_digit(std::string_view text);

}  // namespace brelvo::alignment
