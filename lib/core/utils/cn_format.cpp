#include "core/utils/cn_format.hpp"

#include <optional>
#include <vector>

#include "common/text.hpp"
#include "core/text/language.hpp"
#include "core/text/word_join.hpp"

namespace brelvo::utils {
namespace {

using U32 = std::u32string;

bool is_ascii_alnum(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool boundary_at(const U32& s, std::ptrdiff_t i) {
  if (i < 0 || i >= static_cast<std::ptrdiff_t>(s.size())) return is_number_boundary(nullptr);
  return is_number_boundary(&s[static_cast<size_t>(i)]);
}

constexpr char32_t kDi = U'\u7B2C';  // 第

bool is_ascii_lower(char32_t c) { return c >= U'a' && c <= U'z'; }

// Per character: whether the Chinese tidying of Latin letters and digits
// applies there. Characters of scripts written without spaces always are
// Chinese text; a stretch of other characters is when Chinese text touches
// it on either side, or when the language says the whole text is Chinese.
// Latin prose in an automatically detected language is left as it came.
std::vector<bool> chinese_context(const U32& s, bool whole_text_chinese) {
  std::vector<bool> ctx(s.size(), false);
  size_t i = 0;
  while (i < s.size()) {
    if (word_join::is_unspaced_script(s[i])) {
      ctx[i++] = true;
      continue;
    }
    size_t j = i;
    while (j < s.size() && !word_join::is_unspaced_script(s[j])) ++j;
    const bool touched = whole_text_chinese || i > 0 || j < s.size();
    for (size_t k = i; k < j; ++k) ctx[k] = touched;
    i = j;
  }
  return ctx;
}

// A digit that a comma or point and more digits follow ("1,000", "3.5")
// begins a number: it is no spelled-out single.
bool starts_number(const U32& s, size_t k) {
  return s[k] >= U'0' && s[k] <= U'9' && k + 2 < s.size() && (s[k + 1] == U',' || s[k + 1] == U'.') &&
         s[k + 2] >= U'0' && s[k + 2] <= U'9';
}

U32 join_spaced_singles(const U32& s, const std::vector<bool>& ctx) {
  U32 out;
  size_t i = 0;
  bool lower_in_word = false;  // the word being copied holds a small letter
  while (i < s.size()) {
    if (!is_ascii_alnum(s[i])) {
      lower_in_word = false;
      out.push_back(s[i++]);
      continue;
    }
    const bool inside_word = i > 0 && is_ascii_alnum(s[i - 1]);
    if (!inside_word) lower_in_word = false;
    lower_in_word = lower_in_word || is_ascii_lower(s[i]);
    // An ordinary word followed by a spaced letter is two words ("have a");
    // only spaced digits join it ("version 2").
    const bool digits_only = inside_word && lower_in_word;
    U32 token(1, s[i]);
    size_t j = i;  // index of the token's last character
    while (ctx[i] && j + 2 < s.size() && s[j + 1] == U' ' && is_ascii_alnum(s[j + 2]) &&
           (j + 3 >= s.size() || !is_ascii_alnum(s[j + 3])) && !starts_number(s, j + 2) &&
           (!digits_only || (s[j + 2] >= U'0' && s[j + 2] <= U'9'))) {
      token.push_back(s[j + 2]);
      j += 2;
    }
    if (token.size() >= 2) {
      out += token;
      i = j + 1;
      lower_in_word = false;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

U32 ordinals(const U32& s) {
  U32 out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == kDi && i + 1 < s.size()) {
      int d = chinese_digit_value(s[i + 1]);
      if (d >= 0 && boundary_at(s, static_cast<std::ptrdiff_t>(i) + 2)) {
        out.push_back(kDi);
        out.push_back(static_cast<char32_t>(U'0' + d));
        ++i;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

U32 lone_digits(const U32& s) {
  U32 out = s;
  for (size_t i = 0; i < s.size(); ++i) {
    int d = chinese_digit_value(s[i]);
    auto pos = static_cast<std::ptrdiff_t>(i);
    if (d >= 0 && boundary_at(s, pos - 1) && boundary_at(s, pos + 1)) out[i] = static_cast<char32_t>(U'0' + d);
  }
  return out;
}

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// A comma that groups the digits of a number: "1,000", "1,000,000".
bool is_grouping_comma(const U32& s, size_t k) {
  if (s[k] != U',' || k + 3 >= s.size()) return false;
  if (!is_ascii_digit(s[k + 1]) || !is_ascii_digit(s[k + 2]) || !is_ascii_digit(s[k + 3])) return false;
  return k + 4 >= s.size() || !is_ascii_digit(s[k + 4]);
}

U32 commas_after_lone_digits(const U32& s, const std::vector<bool>& ctx) {
  U32 out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (ctx[i] && is_ascii_digit(c) && i + 1 < s.size() && (s[i + 1] == U',' || s[i + 1] == U'\uFF0C') &&
        !is_grouping_comma(s, i + 1)) {
      auto pos = static_cast<std::ptrdiff_t>(i);
      if ((i > 0 && s[i - 1] == kDi) || boundary_at(s, pos - 1)) {
        out.push_back(c);
        ++i;  // drop the comma
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

U32 drop_quote_after_full_stop(const U32& s) {
  U32 out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == U'\u3002' && i + 2 < s.size() && s[i + 1] == U'\u201D' && s[i + 2] == U' ') {
      out += U"\u3002 ";
      i += 2;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

bool is_number_boundary(const char32_t* c) {
  if (c == nullptr) return true;
  return is_white_space(*c) || *c == U',' || *c == U'.' || *c == U'\u3001' || *c == U'\u3002' || *c == U'\uFF0C';
}

int chinese_digit_value(char32_t c) {
  switch (c) {
    case U'零':
      return 0;
    case U'一':
      return 1;
    case U'二':
    case U'两':
      return 2;
    case U'三':
      return 3;
    case U'四':
      return 4;
    case U'五':
      return 5;
    case U'六':
      return 6;
    case U'七':
      return 7;
    case U'八':
      return 8;
    case U'九':
      return 9;
    default:
      return -1;
  }
}

std::string cn_format(std::string_view input, std::string_view language) {
  const language::Tag tag = language::parse(language);
  const bool chinese = tag.is_chinese();
  if (!chinese && !tag.is_auto()) return std::string(input);
  U32 s = text::decode(input);
  s = join_spaced_singles(s, chinese_context(s, chinese));
  s = ordinals(s);
  s = lone_digits(s);
  s = commas_after_lone_digits(s, chinese_context(s, chinese));
  s = drop_quote_after_full_stop(s);
  return text::encode(s);
}

}  // namespace brelvo::utils
