// Combining marks: the characters that belong to the letter before them
// (accents written apart, Devanagari vowel signs and virama, Thai vowel and
// tone marks, Hebrew points, Arabic harakat), so that a word is never cut
// between a letter and its mark.
#pragma once

namespace brelvo::text {

// General categories Mn, Mc and Me.
bool is_combining_mark(char32_t c);

}  // namespace brelvo::text
