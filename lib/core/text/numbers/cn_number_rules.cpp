/*
 * Rewrites Chinese numerals as digits through a fixed chain of regex passes, each working on the
 * text the one before it left. normalize_cn_numbers drives the chain and owns the four stores of
 * one call: early passes swap matches for numbered tokens, middle ones convert, and the last ones
 * set signs and spaces and put the stored pieces back. A replacer either returns new text or gives
 * its match back unchanged, which leaves it to the later passes. The order of the passes is part
 * of the result.
 */
#include "core/text/numbers/cn_number_rules.hpp"

#include <cstdint>

#include <fmt/core.h>

#include "common/text.hpp"
#include "core/text/numbers/cn_numerals.hpp"

namespace brelvo::remote_cn_numbers {
namespace {

using regex::Captures;
using regex::Regex;

const Regex& pairwise_pattern() {
  // Compiled on the first call and shared by later ones; C++ makes the initialisation of a local
  // static thread-safe. The other pattern functions here work the same way.
  static const Regex re = regex::compile_builtin(R"(两\s*两)");
  return re;
}
const Regex& hundreds_tens_pattern() {
  static const Regex re = regex::compile_builtin(
      R"(([一二两三四五六七八九])\s*百\s*([一二两三四五六七八九])\s*([一二两三四五六七八九])\s*十\s*(\S))");
  return re;
}
const Regex& tens_pattern() {
  static const Regex re = regex::compile_builtin(R"(([一二两三四五六七八九])\s*([一二两三四五六七八九])\s*十\s*(\S))");
  return re;
}
// Group 1 holds the hundreds and tens before two neighbouring digits and may be empty. In 十二三岁 it
// is 十, groups 2 and 3 are 二 and 三, and group 4 is 岁.
const Regex& units_pattern() {
  static const Regex re = regex::compile_builtin(
      R"(((?:(?:[一二两三四五六七八九]\s*)?百\s*(?:(?:[一二两三四五六七八九]\s*)?十\s*)?|(?:[一二两三四五六七八九]\s*)?十\s*)?)([一二两三四五六七八九])\s*([一二两三四五六七八九])\s*(\S))");
  return re;
}
// These wordings must be hidden from the numeral-run pass: 次 is in kClassifiers, so the 一 of 一次性
// would otherwise become 1.
const Regex& phrase_pattern() {
  static const Regex re = regex::compile_builtin(R"(一样|一\s*次\s*性|一\s*(?:两|二)\s*个|一\s*个)");
  return re;
}
// The closing word boundary makes the unit match at full length: for GB the branch G fails at the
// boundary, and GB is tried next.
const Regex& cn_range_pattern() {
  static const Regex re = regex::compile_builtin(
      R"(([〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億点\d]+)\s*到\s*([〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億点\d]+)\s*(G|GB|GiB|M|MB|MiB|K|KB|KiB|T|TB|TiB|B|W|V|A|Hz|kHz|KHz|MHz|GHz|fps|FPS|px|PX)\b)");
  return re;
}
const Regex& digit_range_pattern() {
  static const Regex re = regex::compile_builtin(
      R"(\b(\d+(?:\.\d+)?)\s*-\s*(\d+(?:\.\d+)?)\s*(G|GB|GiB|M|MB|MiB|K|KB|KiB|T|TB|TiB|B|W|V|A|Hz|kHz|KHz|MHz|GHz|fps|FPS|px|PX)\b)");
  return re;
}
const Regex& cn_decimal_pattern() {
  static const Regex re = regex::compile_builtin(
      R"(([〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億\d]+)\s*点\s*([〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億\d]+))");
  return re;
}
const Regex& numeral_then_digits_pattern() {
  static const Regex re = regex::compile_builtin(
      R"(([〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億点]+)\s+(\d+(?:\.\d+)?(?:[A-Za-z%％]+)?))");
  return re;
}
const Regex& point_decimal_pattern() {
  static const Regex re = regex::compile_builtin(
      R"(([〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億\d]+)?点([〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億\d]+))");
  return re;
}
// At least one Chinese numeral is required, so a run of plain digits never matches, while 3万 does.
// 点 is not in the set; the decimal passes come earlier.
const Regex& numeral_run_pattern() {
  static const Regex re = regex::compile_builtin(
      R"((?:[〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億\d])*[〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億](?:[〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億\d])*)");
  return re;
}
const Regex& negative_pattern() {
  static const Regex re = regex::compile_builtin(R"(负\s*的?\s*(\d+(?:\.\d+)?(?:%|％)?))");
  return re;
}
const Regex& hyphen_digit_pattern() {
  static const Regex re = regex::compile_builtin(R"(([\p{Han}A-Za-z0-9])\s*-(\d))");
  return re;
}
const Regex& number_classifier_pattern() {
  static const Regex re = regex::compile_builtin(
      R"((\d+(?:\.\d+)?)(个|位|名|条|张|张卡|卡|块|台|部|只|件|次|遍|段|句|行|列|篇|章|页|本|集|帧|秒|分钟|小时|天|周|月|年|字节|比特|瓦|度|米|克|斤|升))");
  return re;
}
// Requires white space between number and classifier, so text written as 3年 is found only after
// the number_classifier_pattern pass has put the space in.
const Regex& han_spaced_number_pattern() {
  static const Regex re = regex::compile_builtin(
      R"(([\p{Han}])\s*(\d+(?:\.\d+)?\s+(?:个|位|名|条|张|张卡|卡|块|台|部|只|件|次|遍|段|句|行|列|篇|章|页|本|集|帧|秒|分钟|小时|天|周|月|年|字节|比特|瓦|度|米|克|斤|升)))");
  return re;
}

// An optional group that took no part in the match reads as empty text.
std::string_view group(const Captures& caps, size_t i) {
  const auto m = caps.get(i);
  return m ? m->text : std::string_view();
}

// The digit of 一二两三四五六七八九 (the only characters the approximation
// patterns admit there).
unsigned approx_digit(std::string_view ch) {
  static constexpr std::string_view kChars[] = {"一", "二", "两", "三", "四", "五", "六", "七", "八", "九"};
  // Parallel to kChars, entry by entry; 二 and 两 both give 2.
  static constexpr unsigned kValues[] = {1, 2, 2, 3, 4, 5, 6, 7, 8, 9};
  for (size_t i = 0; i < std::size(kChars); ++i) {
    if (ch == kChars[i]) return kValues[i];
  }
  return 0;
}

std::optional<char32_t> first_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return text::decode_at(s, 0).cp;
}

// Steps back over UTF-8 continuation bytes to the lead byte, so end must lie on a character
// boundary. White space is returned like any other character, unlike in prev_non_space.
std::optional<char32_t> last_char_before(std::string_view s, size_t end) {
  if (end == 0) return std::nullopt;
  size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return text::decode_at(s, i).cp;
}

// The nearest character before `end` that is not white space.
std::optional<char32_t> prev_non_space(std::string_view s, size_t end) {
  while (end > 0) {
    size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    const char32_t c = text::decode_at(s, i).cp;
    if (!text::is_whitespace(c)) return c;
    end = i;
  }
  return std::nullopt;
}

// Reads text as an unsigned 32-bit decimal number: an optional '+', digits.
std::optional<std::uint32_t> read_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so v is at most UINT32_MAX before the next one and ten times that
    // still fits in 64 bits.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

bool is_ascii_letter(std::optional<char32_t> c) {
  return c && ((*c >= U'A' && *c <= U'Z') || (*c >= U'a' && *c <= U'z'));
}

bool is_one_of(std::optional<char32_t> c, std::u32string_view set) {
  return c && set.find(*c) != std::u32string_view::npos;
}

constexpr std::u32string_view kSingleDigits = U"一二三四五六七八九两";
// Compared with the single character after a lone digit, so 小 covers 小时. 个 is not listed: 三个 keeps
// its numeral, while 十三 in 十三个 has two characters and is converted without this test.
constexpr std::u32string_view kClassifiers =
    U"件克分列句只台名升卡周块天字小帧年度段比瓦张斤月本条次部集页秒章篇米行遍";

void replace_every(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  size_t pos = 0;
  for (size_t hit = s.find(from); hit != std::string::npos; hit = s.find(from, pos)) {
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  // A hit moves pos past 0 because from is not empty, so 0 means there was none and s can stay as
  // it is.
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// Replaces every match by a token and keeps the match text in `store`.
std::string stash(const Regex& re, std::string_view s, std::vector<std::string>& store, std::string_view token_fmt) {
  return re.replace_all_with(s, [&](const Captures& caps) {
    store.emplace_back(caps.whole().text);
    return fmt::format(fmt::runtime(token_fmt), store.size() - 1);
  });
}

void restore(std::string& s, const std::vector<std::string>& store, std::string_view token_fmt) {
  for (size_t i = 0; i < store.size(); ++i) replace_every(s, fmt::format(fmt::runtime(token_fmt), i), store[i]);
}

// The index is closed by underscores, so the token for 1 is not found inside the one for 10, and
// the numeral and spacing patterns do not take the index for a number in the text. The slash token
// has only one underscore before CN, so restoring the ratios cannot hit a part of it.
constexpr std::string_view kRatioToken = "__CN_RATIO_TOKEN_{}__";
constexpr std::string_view kSlashToken = "__SLASH_CN_RATIO_TOKEN_{}__";
constexpr std::string_view kApproxToken = "__CN_APPROX_TOKEN_{}__";
constexpr std::string_view kPhraseToken = "__CN_NUM_PHRASE_TOKEN_{}__";

}  // namespace

std::string protect_approx(ApproxStore& store, std::string value) {
  store.push_back(std::move(value));
  return fmt::format(fmt::runtime(kApproxToken), store.size() - 1);
}

std::string protect_pairwise(ApproxStore& store, const Captures& caps) {
  return protect_approx(store, std::string(caps.whole().text));
}

std::string rewrite_hundreds_tens_approx(ApproxStore& store, const Captures& caps) {
  const std::string_view ch = group(caps, 4);
  const auto c = first_char(ch);
  // The pattern has consumed the follower too, so both outcomes must write it back. 一百二三十岁 gives a
  // = 1, b = 2 and d = 3, hence 100 + 20 and 100 + 30, and 120～130岁 goes into the store.
  if (!c || !is_quantity_follower(*c)) return std::string(caps.whole().text);
  const unsigned a = approx_digit(group(caps, 1));
  const unsigned b = approx_digit(group(caps, 2));
  const unsigned d = approx_digit(group(caps, 3));
  return protect_approx(store, fmt::format("{}～{}{}", 100 * a + 10 * b, 100 * a + 10 * d, ch));
}

std::string rewrite_tens_approx(ApproxStore& store, const Captures& caps) {
  const std::string_view ch = group(caps, 3);
  const auto c = first_char(ch);
  if (!c || !is_quantity_follower(*c)) return std::string(caps.whole().text);
  const unsigned a = approx_digit(group(caps, 1));
  const unsigned b = approx_digit(group(caps, 2));
  return protect_approx(store, fmt::format("{}～{}{}", 10 * a, 10 * b, ch));
}

std::string rewrite_units_approx(ApproxStore& store, std::string_view subject, const Captures& caps) {
  const std::string_view ch = group(caps, 4);
  const auto c = first_char(ch);
  if (!c || !is_quantity_follower(*c)) return std::string(caps.whole().text);
  // Looks at the direct neighbour only. At the start of the text there is none, and the rewrite
  // goes ahead.
  if (const auto before = last_char_before(subject, caps.whole().start);
      before && (is_cn_number_char(*before) || (*before >= U'0' && *before <= U'9'))) {
    return std::string(caps.whole().text);
  }
  std::uint64_t base = 0;
  if (const std::string prefix = remove_whitespace(group(caps, 1)); !prefix.empty()) {
    // The prefix is converted by itself and added to both digits: with 十 read as 10, 十二三岁 becomes
    // 12、13岁.
    base = read_u32(convert_cn_numeral(prefix)).value_or(0);
  }
  const unsigned a = approx_digit(group(caps, 2));
  const unsigned b = approx_digit(group(caps, 3));
  return protect_approx(store, fmt::format("{}、{}{}", base + a, base + b, ch));
}

std::string rewrite_cn_range_with_unit(const Captures& caps) {
  return fmt::format("{}-{}{}", convert_cn_numeral(remove_whitespace(group(caps, 1))),
                     convert_cn_numeral(remove_whitespace(group(caps, 2))), group(caps, 3));
}

std::string rewrite_cn_decimal(const Captures& caps) {
  std::string fraction;
  const std::string compact = remove_whitespace(group(caps, 2));
  for (size_t i = 0; i < compact.size();) {
    const auto d = text::decode_at(compact, i);
    // The fraction is read digit by digit, not as a numeral with units: 三点一四 gives 3, then 1 and
    // 4, so 3.14. A character without a digit value is copied as written.
    if (const auto v = cn_digit_value(d.cp); d.valid && v) {
      fraction.push_back(static_cast<char>('0' + *v));
    } else {
      fraction.append(compact, i, d.len);
    }
    i += d.len;
  }
  return fmt::format("{}.{}", convert_cn_numeral(remove_whitespace(group(caps, 1))), fraction);
}

std::string rewrite_point_decimal(const Captures& caps) {
  const auto integer = caps.get(1);
  const std::string_view fraction = group(caps, 2);
  if (integer && !integer->text.empty()) {
    // A Chinese numeral on one side is enough to convert both; with none on either side the match
    // is kept.
    if (!contains_cn_number_char(integer->text) && !contains_cn_number_char(fraction)) {
      return std::string(caps.whole().text);
    }
    return convert_cn_numeral(fmt::format("{}点{}", integer->text, fraction));
  }
  return convert_cn_numeral(fmt::format("点{}", fraction));
}

std::string convert_numeral_run(std::string_view subject, const Captures& caps) {
  const regex::Match m = caps.whole();
  const std::string keep(m.text);
  const auto before = last_char_before(subject, m.start);
  // prev skips white space; before and next do not.
  const auto prev = prev_non_space(subject, m.start);
  const auto next = first_char(subject.substr(m.end));

  if (before && *before >= U'0' && *before <= U'9') return keep;
  if (m.text == "万一") return keep;
  // 几 makes the amount vague, so 十几 and 几十 stay in Chinese as a whole.
  if (prev == U'几' || next == U'几') return keep;
  if (m.text == "一" && next == U'个') return keep;
  if (text::char_count(m.text) >= 2) return convert_cn_numeral(m.text);

  // Longer runs have returned by now, so c is the entire run.
  const char32_t c = text::decode_at(m.text, 0).cp;
  // 參 is also part of ordinary words such as 參加, so between two CJK characters that are not
  // numerals it is kept.
  if (c == U'參' && prev && is_cjk_non_numeral(prev) && is_cjk_non_numeral(next)) return keep;
  // A letter before the numeral, even across a space, converts it whatever follows: A 四 becomes A
  // 4.
  if (is_ascii_letter(prev)) return convert_cn_numeral(m.text);
  if (kSingleDigits.find(c) != std::u32string_view::npos) {
    // 三年 becomes 3年 because 年 is a classifier, while 三心 stays. A lone digit at the end of the text
    // stays too, as next is empty.
    return is_one_of(next, kClassifiers) || is_ascii_letter(next) ? convert_cn_numeral(m.text) : keep;
  }
  // Only numerals outside kSingleDigits get here, such as 零, 十 or 百.
  if (!next) return convert_cn_numeral(m.text);
  if (c == U'百' && is_one_of(next, U"分岁度折般")) return keep;
  if (c == U'十' && is_one_of(next, U"足载全分")) return keep;
  return convert_cn_numeral(m.text);
}

std::string normalize_cn_numbers(std::string_view input) {
  // Text with none of these signs returns untouched, so the spacing passes further down do not run
  // on it either.
  const bool worth_it = input.find("分之") != std::string_view::npos || contains_cn_number_char(input) ||
                        negative_pattern().is_match(input) || digit_range_pattern().is_match(input);
  if (!worth_it) return std::string(input);

  std::vector<std::string> ratios;
  std::vector<std::string> slashes;
  ApproxStore approx;
  std::vector<std::string> phrases;

  // Whatever fraction_pattern matches comes back exactly as written. It goes first so that no
  // later pass converts a part of it.
  std::string s = stash(fraction_pattern(), input, ratios, kRatioToken);
  s = stash(slash_ratio_pattern(), s, slashes, kSlashToken);
  // 两 is a digit to the approximation patterns, so an unprotected 两两 could come out as 2、2.
  s = pairwise_pattern().replace_all_with(s, [&](const Captures& c) { return protect_pairwise(approx, c); });
  // Must run before the tens pass, which would find 二三十岁 inside 一百二三十岁 and leave 一百 outside the
  // token.
  s = hundreds_tens_pattern().replace_all_with(
      s, [&](const Captures& c) { return rewrite_hundreds_tens_approx(approx, c); });
  s = tens_pattern().replace_all_with(s, [&](const Captures& c) { return rewrite_tens_approx(approx, c); });
  {
    // The replacer uses the match offsets to look behind, so it needs the very text the pattern
    // runs over.
    const std::string subject = s;
    s = units_pattern().replace_all_with(subject,
                                         [&](const Captures& c) { return rewrite_units_approx(approx, subject, c); });
  }
  s = stash(phrase_pattern(), s, phrases, kPhraseToken);
  // Must run before the decimal pass. This pattern accepts 点 within either end but no full stop,
  // so 一点五到二点五GB would no longer match once its ends read 1.5 and 2.5.
  s = cn_range_pattern().replace_all_with(s, rewrite_cn_range_with_unit);
  s = digit_range_pattern().replace_all(s, "$1-$2$3");
  s = cn_decimal_pattern().replace_all_with(s, rewrite_cn_decimal);
  // Closes the gap between a numeral and the digits after it, so that the numeral-run pass sees
  // both as one run.
  s = numeral_then_digits_pattern().replace_all(s, "$1$2");
  // Picks up what the decimal pass leaves, such as 点五, which has no numeral before 点.
  s = point_decimal_pattern().replace_all_with(s, rewrite_point_decimal);
  {
    const std::string subject = s;
    s = numeral_run_pattern().replace_all_with(subject,
                                               [&](const Captures& c) { return convert_numeral_run(subject, c); });
  }
  // The numeral passes are over, so the phrases can return. They do so before the spacing passes,
  // which look for a Han character beside a number and would find the token's underscore instead.
  restore(s, phrases, kPhraseToken);
  // Relies on the digits written by the numeral-run pass: 温度负五度 is 温度负5度 by now, becomes 温度-5度
  // here, and the next two passes make it 温度 -5 度.
  s = negative_pattern().replace_all(s, "-$1");
  s = hyphen_digit_pattern().replace_all(s, "$1 -$2");
  s = number_classifier_pattern().replace_all(s, "$1 $2");
  s = han_spaced_number_pattern().replace_all(s, "$1 $2");
  // Approximations return after the spacing passes, so that none of them parts a number from its
  // follower. The stores are restored in the reverse order of filling, so a token caught inside a
  // later match is still resolved.
  restore(s, approx, kApproxToken);
  restore(s, slashes, kSlashToken);
  restore(s, ratios, kRatioToken);
  return s;
}

}  // namespace brelvo::remote_cn_numbers
