// Tidies recognised Chinese speech text: joins Latin letters and digits that
// came back spelled out one by one, turns ordinal and lone Chinese numerals
// into digits, drops commas after lone digits (never a comma that groups
// digits, "1,000") and a stray closing quote. Texts in any other language
// are returned unchanged. With "auto" the Latin letters and digits are
// tidied only where Chinese text (any script written without spaces)
// touches them, so an English sentence keeps its words; with a Chinese tag
// everywhere. An ordinary word followed by a spaced single letter ("have a
// dog") is never joined with it. Linear in the text's length.
#pragma once

#include <string>
#include <string_view>

namespace brelvo::utils {

// The language tag gate is Chinese (any region or script) or "auto", as
// `language::parse` reads the tag.
std::string cn_format(std::string_view text, std::string_view language);

// No character (pass nullptr), white space, or one of , . 、 。 ，
bool is_number_boundary(const char32_t* c);

// 零一二两三四五六七八九 to 0..9, else -1.
int chinese_digit_value(char32_t c);

}  // namespace brelvo::utils
