/*
 * Applies script-aware rules to language names, transcribed words and their texts: spacing,
 * counting, segment ends, fillers, unit symbols and spaced-out letters. The functions can be
 * called in any order, since they share nothing but constant tables and patterns, some built on
 * first use. Text is decoded to code points where the script of a character matters and read as
 * bytes where an ASCII test is enough. The two boundary-spacing functions rest on the same notion
 * of a word character and leave quantities such as 5kg attached to their neighbours. Unit
 * rewriting is a chain of passes whose order matters, because each one reads the text the previous
 * one produced.
 */
#include "core/remote_transcribe/words.hpp"

#include <algorithm>
#include <charconv>
#include <array>
#include <cstdint>
#include <optional>

#include "common/regex.hpp"
#include "common/scripts.hpp"
#include "common/text.hpp"
#include "core/text/language.hpp"

namespace brelvo::remote_transcribe {

std::string normalized_language(std::string_view language) {
  std::string s = text::to_lower(text::trim(language));
  return s.empty() ? std::string("zh") : s;
}

bool is_japanese_language(std::string_view language) { return language::parse(language).is_japanese(); }
bool is_korean_language(std::string_view language) { return language::parse(language).is_korean(); }
bool is_spaced_language(std::string_view language) { return language::parse(language).is_spaced(); }
bool is_english_language(std::string_view language) { return language::parse(language).is_english(); }
// Parses the name once for all four flags, where calling the four predicates above would parse it
// four times.
LanguageClasses language_classes(std::string_view language) {
  const language::Tag tag = language::parse(language);
  return {tag.is_japanese(), tag.is_korean(), tag.is_spaced(), tag.is_english()};
}

}  // namespace brelvo::remote_transcribe

namespace brelvo::remote_transcript_words {
namespace {

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }
bool is_ws(char32_t c) { return text::is_whitespace(c); }
bool is_ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
// Hangul counts here as well, so the boundary spacing below treats Korean next to Latin letters
// like Chinese or Japanese.
bool is_cjk_like(char32_t c) {
  return scripts::is_cjk_unified_bmp(c) || scripts::is_hangul_syllable(c) || scripts::is_kana_bmp(c);
}
using scripts::is_thai;
// Thai vowel signs and tone marks that sit above or below a consonant; text_units leaves them out
// because they take no place of their own on the line.
bool is_thai_combining(char32_t c) { return c == 0x0E31 || in(c, 0x0E34, 0x0E3A) || in(c, 0x0E47, 0x0E4E); }
bool is_cjk_for_length(char32_t c) {
  return scripts::is_cjk_symbol_or_punctuation(c) || scripts::is_cjk_unified_bmp(c) ||
         scripts::is_halfwidth_or_fullwidth_form(c);
}

std::u32string trimmed32(std::string_view s) { return text::decode(text::trim(s)); }

// Word character at index `i` of `s`.
bool word_char_at(const std::u32string& s, std::size_t i) {
  const char32_t c = s[i];
  if (is_ascii_alnum(c)) return true;
  // A percent sign, ASCII or full-width, is part of a word only if the nearest character before it
  // that is not white space is an ASCII letter or digit: it counts in "50%" and "50 %", but not at
  // the start of a text or after an ideograph.
  if (c != U'%' && c != 0xFF05) return false;
  for (std::size_t k = i; k-- > 0;) {
    if (is_ws(s[k])) continue;
    return is_ascii_alnum(s[k]);
  }
  return false;
}

// The run of word characters around index `i`.
std::u32string word_span_at(const std::u32string& s, std::size_t i) {
  // The character at i is taken without a test, so callers first check it with word_char_at. In
  // 用5kg的 with i = 1 the bounds grow to 1 and 4, which gives 5kg.
  std::size_t a = i, b = i + 1;
  while (a > 0 && word_char_at(s, a - 1)) --a;
  while (b < s.size() && word_char_at(s, b)) ++b;
  return s.substr(a, b - a);
}

bool run_is_number_with_letters(const std::u32string& run) { return is_number_with_letters(text::encode(run)); }

}  // namespace

std::string text_from_words(const std::vector<WordTimestamp>& words, bool spaced_language) {
  std::string joined = join_word_texts(words);
  if (!spaced_language) return joined;
  const std::u32string s = text::decode(joined);
  std::u32string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    out.push_back(s[i]);
    static constexpr std::u32string_view kMarks = U"!,:;?";
    if (kMarks.find(s[i]) != std::u32string_view::npos && i + 1 < s.size()) {
      const char32_t n = s[i + 1];
      // Digits are left out so that 3:30 and 1,000 stay whole, while "Hello,world" becomes "Hello,
      // world". The full stop is not among the marks, so decimals and dotted names are untouched.
      if ((n < 128 && is_ascii_alnum(n) && !is_ascii_digit(n)) || (n >= 0xAA && text::is_alphabetic(n)))
        out.push_back(U' ');
    }
  }
  return text::encode(out);
}

std::size_t text_units(std::string_view s) {
  const std::u32string t = text::decode(s);
  // One CJK or Thai character is enough to count the whole text by characters, Latin letters
  // included: "OK 你好" is 4 units, while "OK then" is 2.
  const bool dense = std::any_of(t.begin(), t.end(), [](char32_t c) { return is_cjk_for_length(c) || is_thai(c); });
  if (!dense) {
    std::size_t words = 0;
    bool in_word = false;
    for (char32_t c : t) {
      if (is_ws(c)) {
        in_word = false;
      } else if (!in_word) {
        in_word = true;
        ++words;
      }
    }
    // An empty or blank text still counts as one unit here.
    return std::max<std::size_t>(words, 1);
  }
  return static_cast<std::size_t>(
      std::count_if(t.begin(), t.end(), [](char32_t c) { return !is_ws(c) && !is_thai_combining(c); }));
}

// Blank text passes too, so segment_end_from_words skips words without visible characters just as
// it skips marks.
bool is_punctuation_only(std::string_view s) {
  static constexpr std::u32string_view kMarks = U" ,，.。!！?？;；:：、)）\"";
  for (char32_t c : trimmed32(s))
    if (!is_ws(c) && kMarks.find(c) == std::u32string_view::npos) return false;
  return true;
}

double segment_end_from_words(const std::vector<WordTimestamp>& words) {
  if (words.empty()) return 0.0;
  const WordTimestamp& last = words.back();
  if (!is_punctuation_only(last.word)) return last.end;
  // The post-decrement makes the first k the word before the last one. With a single word the loop
  // body never runs and the last end is returned below.
  for (std::size_t k = words.size() - 1; k-- > 0;) {
    if (is_punctuation_only(words[k].word)) continue;
    const std::string_view t = text::trim(last.word);
    const bool final_mark = t == "。" || t == "！" || t == "？" || t == "!" || t == "." || t == "?";
    // A mark that lasts this long covers silence after the speech. If 好 ends at 2.0 and 。 runs
    // from 2.0 to 2.8, the result is 2.0; if 。 ends at 2.3, its own end is kept. The limit applies
    // to a single mark only, so a last word such as "?!" keeps its end whatever its length.
    if (final_mark && std::max(last.end - last.start, 0.0) > 0.45) return words[k].end;
    return last.end;
  }
  return last.end;
}

bool splits_number(const std::vector<WordTimestamp>& words, std::size_t index) {
  // Only the last two bytes of the trimmed words before the cut and the
  // first two after it matter: read those, not the whole list.
  std::string l, r;
  // Each word is put in front, so the bytes keep their reading order, and blank words add nothing
  // and are passed over. At index 0 this side stays empty and the answer is false.
  for (std::size_t i = std::min(index, words.size()); i-- > 0 && l.size() < 2;)
    l.insert(0, text::trim(words[i].word));
  for (std::size_t i = index; i < words.size() && r.size() < 2; ++i) r += text::trim(words[i].word);
  const auto digit_end = [](std::string_view s) { return !s.empty() && is_ascii_digit(static_cast<unsigned char>(s.back())); };
  const auto digit_start = [](std::string_view s) { return !s.empty() && is_ascii_digit(static_cast<unsigned char>(s.front())); };
  // The point may stand on either side of the cut, but only one is dropped per test. "3." before
  // "5" and "3" before "5" match here, "3" before ".5" matches in the second test, and "3." before
  // ".5" matches neither.
  std::string_view l1 = l;
  if (!l1.empty() && l1.back() == '.') l1.remove_suffix(1);
  if (digit_end(l1) && digit_start(r)) return true;
  std::string_view r1 = r;
  if (!r1.empty() && r1.front() == '.') r1.remove_prefix(1);
  return digit_start(r1) && digit_end(l);
}

// The whole text must be digits, an optional point with more digits, and then at least one ASCII
// letter up to the end. "3.5 GB" passes; "5", "3.kg", "5%" and "5kg2" do not.
bool is_number_with_letters(std::string_view raw) {
  std::string s;
  for (char32_t c : text::decode(raw))
    if (!is_ws(c)) text::append_utf8(s, c);
  // The lambda moves this index forward, so every later check starts where the last run of digits
  // ended.
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && is_ascii_digit(static_cast<unsigned char>(s[i]))) ++i;
    return i > from;
  };
  if (!digits()) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i >= s.size()) return false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

bool needs_space_between(std::string_view left_text, std::size_t pos, std::string_view right_text) {
  // pos is an offset in UTF-8 bytes, not characters, and one past the end takes the whole text.
  const std::u32string left = text::decode(left_text.substr(0, std::min(pos, left_text.size())));
  const std::u32string right = text::decode(right_text);
  if (left.empty() || right.empty()) return false;
  const char32_t a = left.back(), b = right.front();
  if (is_ws(a) || is_ws(b)) return false;
  // Latin text or a number before the cut, CJK after it: iPhone before 手机 needs a space and so
  // does 5 before 个, but 5kg before 的 does not.
  if (is_cjk_like(b)) {
    for (std::size_t k = left.size(); k-- > 0;) {
      if (is_ws(left[k])) continue;
      if (word_char_at(left, k) && !run_is_number_with_letters(word_span_at(left, k))) return true;
      break;
    }
  }
  // The same test mirrored, with the word read from the start of the right-hand text.
  if (is_cjk_like(a)) {
    for (std::size_t k = 0; k < right.size(); ++k) {
      if (is_ws(right[k])) continue;
      if (word_char_at(right, k) && !run_is_number_with_letters(word_span_at(right, k))) return true;
      break;
    }
  }
  return false;
}

// Applies the rule of needs_space_between at every position inside one text: 用iPhone拍 becomes 用
// iPhone 拍, while 重5kg的 stays as it is.
std::string insert_boundary_spaces(std::string_view raw) {
  const std::u32string s = text::decode(raw);
  std::u32string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    out.push_back(s[i]);
    if (i + 1 >= s.size() || is_ws(s[i]) || is_ws(s[i + 1])) continue;
    const bool wl = word_char_at(s, i), wr = word_char_at(s, i + 1);
    const bool cl = is_cjk_like(s[i]), cr = is_cjk_like(s[i + 1]);
    // Words are looked up in the source text, not in the output, so spaces already inserted do not
    // shift the indexes.
    if (wl && cr && !run_is_number_with_letters(word_span_at(s, i)))
      out.push_back(U' ');
    else if (cl && wr && !run_is_number_with_letters(word_span_at(s, i + 1)))
      out.push_back(U' ');
  }
  return text::encode(out);
}

namespace {

using List = std::vector<std::string_view>;

// Checked for every language, so these interjections count as fillers in an English transcript
// too.
const List& common_fillers() {
  static const List l = {"啊",   "呀",   "哇",   "呢",   "吧",     "吗",   "哦",     "嗯",     "噢",     "呐",
                         "嗨",   "哎呀", "哎",   "嘿",   "呃",     "嗯哼", "嗯嗯",   "哈哈",   "嘿嘿",   "呵呵",
                         "嘿嘿嘿", "哈哈哈", "呵呵呵", "咦", "哦哦", "啊哈", "嗯哪", "哎呀呀", "哎哎", "哦豁",
                         "嗯嗯嗯", "啊啊啊", "嗯呢", "昂", "噢噢", "啊啊", "呀呀", "额"};
  return l;
}

// Null when the language code has no list of its own; the caller then relies on the common list
// alone.
const List* language_fillers(std::string_view language) {
  static const List en = {"ah", "aha",  "aw",     "eh",  "er",   "erm",  "hah",    "haha", "hehe",
                          "hmm", "huh", "mm",     "mmm", "mm-hmm", "mhm", "oh",   "oops", "uh",
                          "uh-huh", "uhm", "um", "umm", "wow",  "whoa", "woo",    "yeah", "yep"};
  static const List ja = {"あの", "えー", "ええ", "ええと", "えっと", "うーん", "うん", "まあ", "ああ", "おお", "んー"};
  static const List ko = {"어", "음", "음음", "으음", "아", "오", "흠"};
  static const List de = {"ah", "äh", "ähm", "eh", "hm", "hmm", "mhm", "oh", "uh", "uhm"};
  static const List fr = {"ah", "bah", "ben", "euh", "heu", "hm", "hmm", "hum", "oh"};
  static const List es = {"ah", "ajá", "eh", "em", "hm", "hmm", "mmm", "oh", "uh"};
  static const List pt = {"ah", "ãh", "eh", "éh", "em", "hm", "hmm", "hum", "oh", "uhm"};
  static const List it = {"ah", "boh", "eh", "em", "hm", "hmm", "mah", "oh", "uhm"};
  static const List ru = {"ах", "ох", "э", "эм", "ээ", "эээ", "мм", "ммм", "хм"};
  static const List ar = {"آه", "اه", "أمم", "امم", "أوه", "اوه", "همم"};
  static const List hi = {"आह", "अं", "उह", "उम", "उम्म", "ओह", "हम्म"};
  static const List th = {"อ่า", "อ้า", "อืม", "เอ่อ", "โอ้", "หืม"};
  static const List vi = {"à", "ờ", "ờm", "ơ", "ừ", "ừm"};
  static const List id = {"ah", "anu", "eh", "em", "hm", "hmm", "oh", "uh", "uhm"};
  const std::string code = language::parse(language).code;
  // Chinese points to the English list because its own interjections are already in the common
  // one.
  static const std::array<std::pair<std::string_view, const List*>, 15> table = {{{"zh", &en},
                                                                                 {"en", &en},
                                                                                 {"ja", &ja},
                                                                                 {"ko", &ko},
                                                                                 {"de", &de},
                                                                                 {"fr", &fr},
                                                                                 {"es", &es},
                                                                                 {"pt", &pt},
                                                                                 {"it", &it},
                                                                                 {"ru", &ru},
                                                                                 {"ar", &ar},
                                                                                 {"hi", &hi},
                                                                                 {"th", &th},
                                                                                 {"vi", &vi},
                                                                                 {"id", &id}}};
  for (const auto& [name, list] : table)
    if (name == code) return list;
  return nullptr;
}

// False for empty text, so it confirms that something other than the filler itself is there and
// consists of marks only.
bool is_filler_punctuation(std::string_view s) {
  static constexpr std::u32string_view kMarks = U"!,.:;?،؟、。।…！，：；？";
  const std::u32string t = text::decode(s);
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char32_t c) { return kMarks.find(c) != std::u32string_view::npos; });
}

// An entry matches alone or with marks on one side: "um," and "…um" match "um", but "umbrella"
// does not, because the rest is not punctuation. Comparing bytes is enough, since a whole UTF-8
// entry cannot match from the middle of another character.
bool matches_list(std::string_view t, const List& list) {
  for (std::string_view e : list) {
    if (t == e) return true;
    if (t.size() > e.size() && t.substr(0, e.size()) == e && is_filler_punctuation(t.substr(e.size()))) return true;
    if (t.size() > e.size() && t.substr(t.size() - e.size()) == e &&
        is_filler_punctuation(t.substr(0, t.size() - e.size())))
      return true;
  }
  return false;
}

}  // namespace

bool is_filler_word(std::string_view word, std::string_view language) {
  const std::string t(text::trim(word));
  const std::string lower = text::to_lower(t);
  const List* lang = language_fillers(language);
  // Each list is tried with the text as written and in lower case, so "Um" finds "um".
  for (const List* list : {&common_fillers(), lang}) {
    if (!list) continue;
    if (matches_list(t, *list) || matches_list(lower, *list)) return true;
  }
  return false;
}

namespace {

// 斤 keeps its name: written as "500g" after a number it would read as a
// different quantity (5斤 is not 5500g).
struct UnitWord {
  std::string_view word;
  std::string_view symbol;
};
// Entries that map to themselves still matter: the patterns are built from this table, so 分钟 must
// be in it for 五分钟 to become 5分钟. Symbols that are also words here, such as W and px, map to
// themselves, so a later pass over finished text does not change them.
constexpr UnitWord kUnits[] = {
    {"瓦", "W"},     {"W", "W"},       {"瓦特", "W"},    {"毫米", "mm"},  {"厘米", "cm"},   {"米", "m"},
    {"千米", "km"},  {"公里", "km"},   {"毫秒", "毫秒"}, {"秒", "秒"},    {"分钟", "分钟"}, {"小时", "小时"},
    {"公斤", "kg"},  {"千克", "kg"},   {"克", "g"},      {"毫克", "mg"},  {"升", "L"},      {"毫升", "mL"},
    {"平方", "²"},   {"立方", "³"},    {"px", "px"},     {"像素", "px"},  {"帧", "frame"},  {"fps", "fps"},
    {"度", "°"},     {"摄氏度", "°C"}, {"华氏度", "°F"}, {"安培", "A"},   {"伏特", "V"},    {"欧姆", "Ω"},
    {"赫兹", "Hz"},  {"兆赫", "MHz"},  {"千赫", "kHz"},  {"英寸", "inch"}, {"寸", "cun"},   {"斤", "斤"}};

std::string_view unit_symbol(std::string_view word) {
  for (const UnitWord& u : kUnits)
    if (u.word == word) return u.symbol;
  return word;
}

// The unit words longest first, so that the longest wins at one position.
std::string unit_alternatives() {
  std::vector<std::string_view> words;
  for (const UnitWord& u : kUnits) words.push_back(u.word);
  // With 瓦 tried before 瓦特, 5瓦特 would come out as 5W特.
  std::stable_sort(words.begin(), words.end(),
                   [](std::string_view a, std::string_view b) { return text::char_count(a) > text::char_count(b); });
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out.push_back('|');
    out += regex::escape(w);
  }
  return out;
}

// Finds 一 followed by a unit, which stays in words. The units are written out here, again with
// longer ones ahead of their own beginnings, so a unit added to the table above gets this
// protection only if it is added here too.
const regex::Regex& one_unit_re() {
  static const regex::Regex re = regex::compile_builtin(
      "一(摄氏度|华氏度|瓦特|毫米|厘米|千米|公里|分钟|小时|公斤|千克|毫克|毫升|平方|立方|像素|安培|伏特|欧姆|赫兹|兆赫|千赫|英寸|fps|px|秒|"
      "瓦|米|克|升|帧|度|寸|斤)");
  return re;
}
// The numeral run takes as much as it can, so 五千米 is read as 五千 and 米 and becomes 5000m, not 五 and
// 千米.
const regex::Regex& cn_numeral_unit_re() {
  static const regex::Regex re =
      regex::compile_builtin("([一二三四五六七八九十百千万]+)(?:(" + unit_alternatives() + "))");
  return re;
}
const regex::Regex& number_unit_re() {
  static const regex::Regex re = regex::compile_builtin("(\\d+(?:\\.\\d+)?)(\\s*)(" + unit_alternatives() + ")");
  return re;
}
// Must spell the same marker that normalize_unit_expressions writes, or the kept phrases would not
// be put back.
const regex::Regex& placeholder_re() {
  static const regex::Regex re = regex::compile_builtin("__ZEBONE_PRESERVE_ONE_UNIT_(\\d+)__");
  return re;
}
const regex::Regex& letter_run_re() {
  static const regex::Regex re =
      // A letter after an apostrophe ends a word (it's a, l'a b): no run
      // starts there.
      regex::compile_builtin("(^|[^A-Za-z0-9'\u2019])([A-Za-z0-9](?:\\s+[A-Za-z0-9])+)([^A-Za-z0-9]|$)");
  return re;
}

// The position in the string is the value, so the order of the characters must not change; -1
// means not a digit.
int cn_digit(char32_t c) {
  static constexpr std::u32string_view kDigits = U"零一二三四五六七八九";
  const auto at = kDigits.find(c);
  return at == std::u32string_view::npos ? -1 : static_cast<int>(at);
}

std::string cn_numeral_value(std::string_view run) {
  const std::u32string s = text::decode(run);
  const auto unit_of = [](char32_t c) -> std::int64_t {
    switch (c) {
      case U'十': return 10;
      case U'百': return 100;
      case U'千': return 1000;
      case U'万': return 10000;
      default: return 0;
    }
  };
  if (s.size() == 1) {
    if (const auto u = unit_of(s[0])) return std::to_string(u);
    return std::to_string(std::max(cn_digit(s[0]), 0));
  }
  // Without 十, 百, 千 or 万 the numerals are read one by one, so 二五 gives 25. Building characters
  // instead of an integer means a long run cannot overflow.
  if (std::none_of(s.begin(), s.end(), [&](char32_t c) { return unit_of(c) != 0; })) {
    std::string out;
    for (char32_t c : s) out.push_back(static_cast<char>('0' + std::max(cn_digit(c), 0)));
    return out;
  }
  // digit waits for its unit, section collects the part below 万, and total holds what 万 has
  // closed. For 一万二千三百四十五, total becomes 10000, section grows to 2000, 2300 and 2340, and the last
  // digit is 5, which gives 12345.
  std::int64_t total = 0, section = 0, digit = 0;
  for (char32_t c : s) {
    const std::int64_t u = unit_of(c);
    if (u == 0) {
      digit = std::max(cn_digit(c), 0);
    } else if (u == 10000) {
      total += (section + digit) * 10000;
      section = digit = 0;
    } else {
      // A unit with no digit before it counts once, so 十五 is 10 + 5.
      section += (digit == 0 ? 1 : digit) * u;
      digit = 0;
    }
  }
  return std::to_string(total + section + digit);
}

}  // namespace

std::string normalize_unit_expressions(std::string_view input) {
  std::vector<std::string> kept;
  // Runs first, because the numeral pass would otherwise turn 一米 into 1m. The phrases wait in
  // kept, and the number in each marker is the index there.
  std::string s = one_unit_re().replace_all_with(input, [&](const regex::Captures& caps) {
    kept.emplace_back(caps.whole().text);
    // The closing underscores keep the index away from a unit that may follow; otherwise the
    // number pass could read the two as a quantity.
    return "__ZEBONE_PRESERVE_ONE_UNIT_" + std::to_string(kept.size() - 1) + "__";
  });
  // A numeral character right after digits belongs to the unit (5千米 is
  // 5 km): the next step reads such a quantity whole.
  const std::string before_numerals = s;
  s = cn_numeral_unit_re().replace_all_with(before_numerals, [&](const regex::Captures& caps) {
    const regex::Match whole = caps.whole();
    // In 5千米 the pattern finds 千 and 米; converting them would give 51000m. Left alone, the text
    // reaches the next pass as 5 and 千米 and becomes 5km. The offset belongs to the text being
    // searched, hence the separate copy.
    if (whole.start > 0 && before_numerals[whole.start - 1] >= '0' && before_numerals[whole.start - 1] <= '9')
      return std::string(whole.text);
    return cn_numeral_value(caps.get(1)->text) + std::string(unit_symbol(caps.get(2)->text));
  });
  // Any white space between number and unit shrinks to one space, and none is added where there
  // was none: 3 公里 gives 3 km and 2.5毫升 gives 2.5mL.
  s = number_unit_re().replace_all_with(s, [](const regex::Captures& caps) {
    const bool spaced = caps.get(2) && !caps.get(2)->text.empty();
    return std::string(caps.get(1)->text) + (spaced ? " " : "") + std::string(unit_symbol(caps.get(3)->text));
  });
  return placeholder_re().replace_all_with(s, [&](const regex::Captures& caps) {
    // The text came from the service and may spell a placeholder of its
    // own with any number of digits: only a number that reads is one.
    const std::string_view digits = caps.get(1)->text;
    std::size_t index = 0;
    // from_chars reports a number too large for the index as an error instead of throwing, and
    // such text is returned unchanged.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    const bool read = ec == std::errc() && end == digits.data() + digits.size();
    return read && index < kept.size() ? kept[index] : std::string(caps.whole().text);
  });
}

// The line text and the word list are handled separately: the pattern joins letters in the text,
// while the loop merges neighbouring one-letter words and their times.
std::vector<Segment> collapse_spaced_letters(std::vector<Segment> segments) {
  for (Segment& seg : segments) {
    seg.text = letter_run_re().replace_all_with(seg.text, [](const regex::Captures& caps) {
      std::string letters;
      const std::string_view run = caps.get(2) ? caps.get(2)->text : std::string_view{};
      for (char c : run)
        if (is_ascii_alnum(static_cast<unsigned char>(c))) letters.push_back(c);
      const auto g = [&](std::size_t i) { return caps.get(i) ? std::string(caps.get(i)->text) : std::string(); };
      return g(1) + letters + g(3);
    });
    if (!seg.words) continue;
    std::vector<WordTimestamp> out;
    bool in_run = false;
    for (WordTimestamp w : *seg.words) {
      w.word = std::string(text::trim(w.word));
      // One byte long and ASCII, so a single ideograph, which takes several bytes, never starts or
      // extends a run.
      const bool single = w.word.size() == 1 && is_ascii_alnum(static_cast<unsigned char>(w.word[0]));
      // in_run is true only right after a one-letter word was stored, so out has a last element
      // here. A from 1.0 to 1.2 and B from 1.2 to 1.4 become AB from 1.0 to 1.4.
      if (single && in_run) {
        out.back().word += w.word;
        out.back().end = w.end;
        continue;
      }
      // The score belongs to the first letter alone and would be wrong for the merged word. It is
      // cleared before it is known whether another letter follows, so a lone letter loses it too.
      if (single) w.confidence.reset();
      in_run = single;
      out.push_back(std::move(w));
    }
    seg.words = std::move(out);
  }
  return segments;
}

}  // namespace brelvo::remote_transcript_words
