/*
 * Turns runs of Chinese numeral characters into digit text and builds fraction and percentage
 * forms on top of that. A run is screened by character class, then goes to
 * cn_numeral_parser::parse; when the parser gives nothing, digit characters are swapped one by one
 * or the text is handed back. The fraction path starts from a pattern match in rewrite_fraction or
 * rewrite_slash_ratio, which convert what they need and leave the choice of sign to
 * format_fraction. The functions share no changing state.
 */
#include "core/text/numbers/cn_numerals.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/core.h>

#include "common/scripts.hpp"
#include "common/text.hpp"
#include "core/text/numbers/cn_numeral_parser.hpp"

namespace brelvo::remote_cn_numbers {
namespace {

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

bool is_digit_char(char32_t c) { return cn_digit_value(c).has_value(); }

// Each digit character replaced by its digit; everything else kept.
std::u32string transliterate_digits(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (const char32_t c : s) {
    if (const auto d = cn_digit_value(c)) {
      out.push_back(static_cast<char32_t>(U'0' + *d));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// True for empty text too, which is how convert_cn_numeral hands an empty run straight back.
bool all_ascii_digits_or_dots(std::u32string_view s) {
  for (const char32_t c : s) {
    if (!is_ascii_digit(c) && c != U'.') return false;
  }
  return true;
}

bool all_ascii_or_cn_digits(std::u32string_view s) {
  for (const char32_t c : s) {
    if (!is_ascii_digit(c) && !is_digit_char(c)) return false;
  }
  return true;
}

std::u32string replace_liang(std::u32string s) {
  for (char32_t& c : s) {
    if (c == U'两') c = U'二';
  }
  return s;
}

std::string utf8(std::u32string_view s) { return text::encode(s); }

// v / unit shown with at most one decimal and the unit's character.
std::string large_display(std::int64_t v, double unit, std::string_view suffix) {
  // 35000 over 1e4 gives 3.5 and prints as 3.5万; 30000 gives a whole 3 and prints as 3万 by the
  // branch below.
  const double q = static_cast<double>(v) / unit;
  if (q == std::floor(q)) return fmt::format("{}{}", static_cast<std::int64_t>(q), suffix);
  std::string shown = fmt::format("{:.1f}{}", q, suffix);
  const std::string whole = fmt::format(".0{}", suffix);
  // Rounding to one decimal can still end in .0: 100000001 over 1e8 formats as 1.0亿. Only the two
  // characters before the suffix are erased, so the unit stays and the result is 1亿.
  if (shown.size() >= whole.size() && shown.compare(shown.size() - whole.size(), whole.size(), whole) == 0) {
    shown.erase(shown.size() - whole.size(), 2);
  }
  return shown;
}

}  // namespace

std::optional<int> cn_digit_value(char32_t c) {
  switch (c) {
    case U'〇':
    case U'零':
      return 0;
    case U'一':
    case U'壹':
      return 1;
    case U'二':
    case U'貳':
      return 2;
    case U'三':
    case U'參':
      return 3;
    case U'四':
    case U'肆':
      return 4;
    case U'五':
    case U'伍':
      return 5;
    case U'六':
    case U'陸':
      return 6;
    case U'七':
    case U'柒':
      return 7;
    case U'八':
    case U'捌':
      return 8;
    case U'九':
    case U'玖':
      return 9;
    default:
      return std::nullopt;
  }
}

// 廿 and 卅 count as numerals here although the parser takes neither, so a run such as 廿五 is found
// as a number but comes back from convert_cn_numeral unchanged.
bool is_cn_unit_char(char32_t c) {
  switch (c) {
    case U'十':
    case U'百':
    case U'千':
    case U'万':
    case U'亿':
    case U'兆':
    case U'廿':
    case U'卅':
    case U'拾':
    case U'佰':
    case U'仟':
    case U'萬':
    case U'億':
      return true;
    default:
      return false;
  }
}

bool is_cn_number_char(char32_t c) { return is_digit_char(c) || is_cn_unit_char(c) || c == U'两' || c == U'点'; }

bool contains_cn_number_char(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto d = text::decode_at(s, i);
    if (d.valid && is_cn_number_char(d.cp)) return true;
    i += d.len;
  }
  return false;
}

bool is_cjk_ideograph(char32_t c) { return scripts::is_cjk_unified_bmp(c); }

bool is_quantity_follower(char32_t c) {
  if (is_cjk_ideograph(c)) return !is_cn_number_char(c);
  return c == U'%' || c == U'％' || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

bool is_cjk_non_numeral(std::optional<char32_t> c) { return c && is_cjk_ideograph(*c) && !is_cn_number_char(*c); }

std::string remove_whitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto d = text::decode_at(s, i);
    if (!(d.valid && text::is_whitespace(d.cp))) out.append(s.substr(i, d.len));
    i += d.len;
  }
  return out;
}

std::string convert_cn_numeral(std::string_view input) {
  const std::u32string in = text::decode(input);
  if (all_ascii_digits_or_dots(in)) return std::string(input);

  bool has_numeral = false;
  bool has_ascii_digit = false;
  for (const char32_t c : in) {
    has_numeral = has_numeral || is_cn_number_char(c);
    has_ascii_digit = has_ascii_digit || is_ascii_digit(c);
  }
  std::u32string work = in;
  // A run that mixes both kinds is brought to Chinese digits first: 3万5 becomes 三万五, which the
  // parser reads as 35000, shown as 3.5万.
  if (has_numeral && has_ascii_digit) {
    static constexpr char32_t kDigits[] = U"零一二三四五六七八九";
    for (char32_t& c : work) {
      if (is_ascii_digit(c)) c = kDigits[c - U'0'];
    }
  }

  const size_t point = work.find(U'点');
  // Digit-only runs are copied digit by digit before the parser is asked, so places and leading
  // zeros survive: 零五 gives 05. A single digit goes on to the parser.
  if (point == std::u32string::npos && work.size() >= 2 && all_ascii_or_cn_digits(work)) {
    return utf8(transliterate_digits(work));
  }

  if (point != std::u32string::npos) {
    const std::u32string_view int_part(work.data(), point);
    const std::u32string_view frac_part = std::u32string_view(work).substr(point + 1);
    std::string integer;
    if (int_part.empty()) {
      integer = "0";
    } else if (all_ascii_digits_or_dots(int_part) && int_part.find(U'.') == std::u32string_view::npos) {
      integer = utf8(int_part);
    } else if (const auto v = cn_numeral_parser::parse(replace_liang(std::u32string(int_part)))) {
      integer = fmt::format("{}", *v);
    } else {
      // The input's own characters before the first 点 (ASCII digits as given).
      integer = utf8(std::u32string_view(in).substr(0, in.find(U'点')));
    }
    // Past the decimal point each character is swapped on its own, with no place values: 三点一四
    // gives 3 and then 14. A character without a digit value, such as a second 点, stays as it is.
    return integer + "." + utf8(transliterate_digits(frac_part));
  }

  if (const auto v = cn_numeral_parser::parse(replace_liang(work))) {
    // The 亿 test has to come first, since such a value passes the 万 test too. Negative values pass
    // neither and are written out in full: 负三万 gives -30000.
    if (*v >= 100'000'000) return large_display(*v, 1e8, "亿");
    if (*v >= 10'000) return large_display(*v, 1e4, "万");
    return fmt::format("{}", *v);
  }
  if (all_ascii_or_cn_digits(work)) return utf8(transliterate_digits(work));
  return std::string(input);
}

std::string convert_cn_numeral_plain(std::string_view input) {
  const std::string compact = remove_whitespace(input);
  const std::u32string s = text::decode(compact);
  if (s.empty() || all_ascii_digits_or_dots(s)) return compact;
  if (const size_t point = s.find(U'点'); point != std::u32string::npos) {
    // The part before the first 点 holds no further 点, so the call goes one level deep.
    const std::string integer = point == 0 ? std::string("0") : convert_cn_numeral_plain(utf8(s.substr(0, point)));
    return integer + "." + utf8(transliterate_digits(s.substr(point + 1)));
  }
  // The parser comes first here. It rejects digits run together, so 二零二四 falls through to the
  // digit-by-digit line and gives 2024.
  if (const auto v = cn_numeral_parser::parse(replace_liang(s))) return fmt::format("{}", *v);
  if (all_ascii_or_cn_digits(s)) return utf8(transliterate_digits(s));
  return compact;
}

std::string convert_cn_denominator(std::string_view input) {
  const std::string compact = remove_whitespace(input);
  // The parser takes no lone unit but 十 or 拾, so 百 and 千 on their own need these entries for 百分之五
  // to get its denominator of 100.
  if (compact == "十" || compact == "拾") return "10";
  if (compact == "百" || compact == "佰") return "100";
  if (compact == "千" || compact == "仟") return "1000";
  return convert_cn_numeral_plain(compact);
}

std::string format_fraction(std::string_view numerator, std::string_view denominator) {
  if (denominator == "1000") return fmt::format("{}‰", numerator);
  if (denominator == "100") return fmt::format("{}%", numerator);
  return fmt::format("{}/{}", numerator, denominator);
}

// Each numeral may be followed by blanks, so a captured run can hold white space;
// convert_cn_numeral_plain removes it.
const regex::Regex& fraction_pattern() {
  static const regex::Regex re = regex::compile_builtin(
      R"(((?:[〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億点\d]\s*)+)\s*分\s*之\s*((?:[〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億点\d]\s*)+))");
  return re;
}

const regex::Regex& slash_ratio_pattern() {
  static const regex::Regex re = regex::compile_builtin(R"((\d+(?:\.\d+)?)\s*/\s*(十|百|千))");
  return re;
}

const regex::Regex& percent_run_pattern() {
  static const regex::Regex re = regex::compile_builtin(R"([%％]{2,})");
  return re;
}

std::string rewrite_fraction(const regex::Captures& caps) {
  const auto den = caps.get(1);
  const auto num = caps.get(2);
  return format_fraction(convert_cn_numeral_plain(num ? num->text : std::string_view()),
                         convert_cn_denominator(den ? den->text : std::string_view()));
}

std::string rewrite_slash_ratio(const regex::Captures& caps) {
  const auto num = caps.get(1);
  const auto den = caps.get(2);
  // The numerator is passed on as matched, not converted, so 12.50/百 keeps its last zero and gives
  // 12.50%.
  return format_fraction(num ? num->text : std::string_view(),
                         convert_cn_denominator(den ? den->text : std::string_view()));
}

}  // namespace brelvo::remote_cn_numbers
