/*
 * Decodes UTF-8 one character at a time and builds counting, offset conversion, repair, folding,
 * trimming and line picking on that one decoder. The loops advance by the length it reports, at
 * least 1 before the end, so they finish on ill-formed input and split bad bytes alike. Full case
 * mapping goes through UTF-16 to ICU, and the character classes mostly ask ICU's property tables.
 * Nothing is kept between calls, and returned views point into the caller's text.
 */
#include "common/text.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>

namespace brelvo::text {
namespace {

inline bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// An ill-formed part counts as one unit, because its cp is U+FFFD; U+1F600 counts as two.
inline size_t units_of(const Decoded& d) { return d.cp > 0xFFFF ? 2 : 1; }

// Case mapping through ICU's UTF-16 interface; `upper` selects the direction.
// A text of ASCII alone maps byte by byte, as ICU's root rules map it.
std::string map_case(std::string_view s, bool upper) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::u16string src = to_utf16(s);
  // Leaves some room for growth, as when "ß" becomes "SS". If that is too little, ICU still
  // returns the length it needs in n, and the second pass uses a buffer of that size.
  std::u16string dst(src.size() + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = upper ? u_strToUpper(dst.data(), static_cast<int32_t>(dst.size()), src.data(),
                                     static_cast<int32_t>(src.size()), "", &status)
                      : u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(),
                                     static_cast<int32_t>(src.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      dst.assign(static_cast<size_t>(n), u'\0');
      continue;
    }
    // A result that fills the buffer exactly has no room for a terminator; ICU reports that as a
    // warning, not a failure, so it passes here. On a real failure the caller gets the repaired
    // text with its case unchanged.
    if (U_FAILURE(status)) return from_utf8_lossy(s);
    dst.resize(static_cast<size_t>(n));
    return from_utf16_lossy(dst);
  }
  return from_utf8_lossy(s);
}

}  // namespace

// The lead byte gives the length and the top bits, and each further byte adds six bits. For "€",
// E2 82 AC: 0xE2 & 0x0F is 2, then (2 << 6) | 0x02 is 0x82, then (0x82 << 6) | 0x2C is 0x20AC.
Decoded decode_at(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kReplacement, 0, false};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const size_t avail = s.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};

  size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only begin overlong forms of ASCII, so they fall to the last branch together
  // with stray continuation bytes and F5 to FF, and are consumed one byte at a time.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kReplacement, 1, false};
  }
  // The ill-formed subpart ends at the first byte that cannot continue the
  // sequence; that byte starts the next character.
  for (size_t i = 1; i < need; ++i) {
    if (i >= avail) return {kReplacement, i, false};
    const unsigned char b = p[i];
    // Only the second byte has a narrowed range, as it alone decides whether a sequence is
    // overlong, a surrogate or too high. The length i covers the bytes accepted so far: E2 82 41
    // gives one U+FFFD of length 2, and 'A' is decoded next.
    if (i == 1 ? (b < lo || b > hi) : !is_cont(b)) return {kReplacement, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need, true};
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Decoded d = decode_at(s, i);
    out.push_back(d.cp);
    i += d.len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  // Each branch takes the shortest form that holds the value: 7, 11, 16 or 21 bits. U+00E9 takes
  // the second: 0xC0 | 3 is C3 and 0x80 | 0x29 is A9.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = decode_at(s, i);
    if (!d.valid) return false;
    i += d.len;
  }
  return true;
}

std::string from_utf8_lossy(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Decoded d = decode_at(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.len));
    } else {
      // U+FFFD takes three bytes, so a single stray byte makes the result longer than the input,
      // and byte offsets after it no longer match the original.
      append_utf8(out, kReplacement);
    }
    i += d.len;
  }
  return out;
}

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Decoded d = decode_at(s, i);
    if (d.cp > 0xFFFF) {
      // U+1F600 gives v = 0xF600; v >> 10 is 0x3D and v & 0x3FF is 0x200, so the pair is D83D
      // DE00.
      const char32_t v = d.cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(d.cp));
    }
    i += d.len;
  }
  return out;
}

std::string from_utf16_lossy(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t u = s[i];
    // A high half joins only a low half directly after it, and the extra ++i below skips that low
    // half. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else {
      append_utf8(out, u);  // a lone surrogate becomes U+FFFD
    }
  }
  return out;
}

size_t utf16_len(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    Decoded d = decode_at(s, i);
    n += units_of(d);
    i += d.len;
  }
  return n;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += decode_at(s, i).len;
  return n;
}

std::optional<size_t> byte_to_utf16_offset(std::string_view s, size_t byte_offset) {
  if (byte_offset > s.size()) return std::nullopt;
  size_t i = 0, units = 0;
  while (i < byte_offset) {
    Decoded d = decode_at(s, i);
    units += units_of(d);
    i += d.len;
  }
  // The walk moves by whole characters, so an offset inside one is stepped over: for "é", two
  // bytes long, offset 1 leaves i at 2 and gives nothing.
  if (i != byte_offset) return std::nullopt;
  return units;
}

std::optional<size_t> utf16_to_byte_offset(std::string_view s, size_t utf16_offset) {
  size_t i = 0, units = 0;
  while (units < utf16_offset && i < s.size()) {
    Decoded d = decode_at(s, i);
    units += units_of(d);
    i += d.len;
  }
  // Fails in two ways: a surrogate pair steps over the target (an emoji of two units with target 1
  // ends at 2), or the text ends with too few units.
  if (units != utf16_offset) return std::nullopt;
  return i;
}

std::optional<size_t> byte_to_char_index(std::string_view s, size_t byte_offset) {
  if (byte_offset > s.size()) return std::nullopt;
  size_t i = 0, n = 0;
  for (; i < byte_offset; ++n) i += decode_at(s, i).len;
  if (i != byte_offset) return std::nullopt;
  return n;
}

std::optional<size_t> char_to_byte_offset(std::string_view s, size_t char_index) {
  size_t i = 0, n = 0;
  for (; n < char_index && i < s.size(); ++n) i += decode_at(s, i).len;
  // n falls short only when the text ran out first; an index equal to the character count gives
  // the text's size.
  if (n != char_index) return std::nullopt;
  return i;
}

std::optional<std::string_view> utf16_slice(std::string_view s, size_t start, size_t end) {
  if (start > end) return std::nullopt;
  auto a = utf16_to_byte_offset(s, start);
  if (!a) return std::nullopt;
  // The end is looked up from the start onwards, so the part before it is not decoded again, and
  // *b is a length counted from *a.
  auto b = utf16_to_byte_offset(s.substr(*a), end - start);
  if (!b) return std::nullopt;
  return s.substr(*a, *b);
}

std::string to_lower(std::string_view s) { return map_case(s, false); }
std::string to_upper(std::string_view s) { return map_case(s, true); }

void fold_case_into(std::string_view s, std::string& out) {
  // `s` must not view the buffer of `out`, which is emptied before `s` is read.
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
      ++i;
      continue;
    }
    const Decoded d = decode_at(s, i);
    if (!d.valid) {
      out.append(s.substr(i, d.len));
    } else if (d.cp == 0x130) {
      // ICU's simple folding keeps the dotted capital I (its full folding
      // adds a combining dot); a user typing "istanbul" means "İstanbul".
      out.push_back('i');
    } else {
      // A fold can change the byte length, as "ẞ" (three bytes) does to "ß" (two), so only
      // character indexes carry over to the folded text, not byte offsets.
      append_utf8(out, static_cast<char32_t>(u_foldCase(static_cast<UChar32>(d.cp), U_FOLD_CASE_DEFAULT)));
    }
    i += d.len;
  }
}

std::string fold_case(std::string_view s) {
  std::string out;
  fold_case_into(s, out);
  return out;
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_numeric(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool is_combining_mark(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_NON_SPACING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_ENCLOSING_MARK:
      return true;
    default:
      return false;
  }
}

bool is_whitespace(char32_t c) {
  // ASCII's White_Space characters: tab to carriage return, and space.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_punctuation(char32_t c) { return u_ispunct(static_cast<UChar32>(c)); }

bool is_han(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(c), &status) == USCRIPT_HAN && U_SUCCESS(status);
}

bool in_script(char32_t c, std::string_view script_name) {
  // ICU takes a NUL-terminated name, which a string_view does not promise.
  const std::string name(script_name);
  const int32_t script = u_getPropertyValueEnum(UCHAR_SCRIPT, name.c_str());
  if (script == UCHAR_INVALID_CODE) return false;
  UErrorCode status = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(c), &status) == script && U_SUCCESS(status);
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    Decoded d = decode_at(s, i);
    // Ill-formed bytes count as text, so trimming stops in front of them.
    if (!d.valid || !is_whitespace(d.cp)) break;
    i += d.len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  size_t keep = 0;  // end of the last character that is not white space
  // Reads from the front, so that characters split as in the other scans; the time therefore grows
  // with the whole text, not with the part trimmed. Text that is all white space leaves keep at 0
  // and gives an empty view.
  for (size_t i = 0; i < s.size();) {
    Decoded d = decode_at(s, i);
    i += d.len;
    if (!d.valid || !is_whitespace(d.cp)) keep = i;
  }
  return s.substr(0, keep);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

namespace {

// Repairs before counting, so the limit applies to the characters shown. A cut line is trimmed
// again to keep a space from standing before the ellipsis: "ab cd" with max_chars 3 is cut to "ab
// " and becomes "ab…". The ellipsis is not counted in max_chars.
std::string shown_line(std::string_view line, std::size_t max_chars) {
  std::string out = from_utf8_lossy(trim(line));
  if (char_count(out) <= max_chars) return out;
  out.resize(char_to_byte_offset(out, max_chars).value_or(out.size()));
  return std::string(trim_end(out)) + "…";
}

bool blank_line(std::string_view line) { return trim(line).empty(); }

}  // namespace

std::string first_line(std::string_view text, std::size_t max_chars) {
  while (!text.empty()) {
    // Either of CR and LF ends a line, so CRLF leaves an empty line between the two, which is
    // skipped as blank. Without a break, cut is npos and the substr takes the rest.
    const std::size_t cut = text.find_first_of("\r\n");
    const std::string_view line = text.substr(0, cut);
    if (!blank_line(line)) return shown_line(line, max_chars);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return {};
}

std::string last_line(std::string_view text, std::size_t max_chars) {
  while (!text.empty()) {
    const std::size_t cut = text.find_last_of("\r\n");
    const std::string_view line = cut == std::string_view::npos ? text : text.substr(cut + 1);
    if (!blank_line(line)) return shown_line(line, max_chars);
    if (cut == std::string_view::npos) break;
    // Drops the blank line and the break before it. "one\ntwo\n" first yields the empty line after
    // the last break, then "two".
    text = text.substr(0, cut);
  }
  return {};
}

bool is_unsafe_outside_char(char32_t c) {
  // Has to come first, since both characters lie below 0x20 and the next test would remove them.
  if (c == U'\t' || c == U'\n') return false;
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string outside_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decode_at(s, i);
    if (!d.valid)
      append_utf8(out, kReplacement);
    else if (!is_unsafe_outside_char(d.cp))
      out.append(s.substr(i, d.len));
    i += d.len;
  }
  return out;
}

double round_half_away_from_zero(double v) { return std::round(v); }

double round_to_decimals(double v, int decimals) {
  // With decimals 3, 1.23456 becomes 1234.56, then 1235, then 1.235.
  const double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;
}

}  // namespace brelvo::text
