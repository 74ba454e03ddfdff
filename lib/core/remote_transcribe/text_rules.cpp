/*
 * Rewrites the text of recognised segments by language rules: spacing, numbers and units for
 * Chinese, edge punctuation for English, split or glued words for German, trailing commas for
 * Japanese. The segments come in by value, pass through a chain of steps and are returned. A
 * segment's text is mostly rewritten by patterns, while its optional word list is handled apart,
 * because a phrase whole in the text may lie across several words there. When words are joined,
 * the result takes its start from the first and its end from the last. The order of steps matters,
 * since later rules work on spaces that earlier ones removed or left.
 */
#include "core/remote_transcribe/text_rules.hpp"

#include <algorithm>
#include <optional>

#include "common/scripts.hpp"
#include "common/text.hpp"
#include "core/alignment/ctc_text.hpp"
#include "core/remote_transcribe/words.hpp"
#include "core/text/numbers/cn_number_rules.hpp"
#include "core/text/numbers/cn_numerals.hpp"

namespace brelvo::remote_transcript_format {
namespace {

// Spliced into two patterns that end in a word boundary, so a short entry listed first does no
// harm: in "16 GB" the G fails at the boundary and GB is tried next. is_unit_word holds the same
// list for the word lists; a unit added to one and not the other would join in the text but not
// across words, or the reverse.
constexpr std::string_view kUnitAlternatives = "G|GB|GiB|M|MB|MiB|K|KB|KiB|T|TB|TiB|B|W|V|A|Hz|kHz|KHz|MHz|GHz|fps|FPS|px|PX";

const regex::Regex& percent_phrase_re() {
  // Compiled on the first call and then kept, as in the other pattern functions here. The number
  // class takes in white space, so digits spoken apart such as 五 十 form one match. At least one
  // character must follow 百分之, so a word holding 百分之 alone is left unchanged.
  static const regex::Regex re = regex::compile_builtin(
      "百分之\\s*([〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億点\\d\\.\\s]+)");
  return re;
}
const regex::Regex& opening_quote_re() {
  // Group 1 holds what stands before the quotes: the start of the text, or a sentence mark with
  // the white space after it. Opening quotes elsewhere in a sentence do not match.
  static const regex::Regex re = regex::compile_builtin("(^|[。！？!?]\\s*)([“‘「『]+)");
  return re;
}
const regex::Regex& range_with_unit_re() {
  static const regex::Regex re = regex::compile_builtin("\\b(\\d+(?:\\.\\d+)?)\\s*-\\s*(\\d+(?:\\.\\d+)?)\\s*(" +
                                                        std::string(kUnitAlternatives) + ")\\b");
  return re;
}
const regex::Regex& number_with_unit_re() {
  static const regex::Regex re =
      regex::compile_builtin("\\b(\\d+(?:\\.\\d+)?)\\s+(" + std::string(kUnitAlternatives) + ")\\b");
  return re;
}
const regex::Regex& name_with_number_re() {
  // The dotted forms let "H. 264" become "H.264": plain H fails because a dot follows instead of
  // white space, and the next alternative takes the dot along.
  static const regex::Regex re =
      regex::compile_builtin("\\b(BF|FP|INT|Int|Uint|UInt|Qwen|GPT|S|H|H\\.|V|V\\.|L|L\\.)\\s+(\\d+)\\b");
  return re;
}
const regex::Regex& split_year_re() {
  // Matches any two groups of up to three digits before 年; join_year_digits decides whether they
  // really form a year.
  static const regex::Regex re = regex::compile_builtin("\\b(\\d{1,3})\\s+(\\d{1,3})\\s*年");
  return re;
}
const regex::Regex& german_spaced_letter_re() {
  static const regex::Regex re =
      regex::compile_builtin("(?P<left>\\p{Latin})\\s+(?P<special>[äöüßÄÖÜẞ])\\s+(?P<right>\\p{Latin})");
  return re;
}
const regex::Regex& german_groesse_re() {
  static const regex::Regex re = regex::compile_builtin("(?i)\\b(größ)[ \\t]+(e|er)\\b");
  return re;
}
const regex::Regex& german_nicht_re() {
  // At least three letters must come before nicht, so the word on its own does not match. The last
  // boundary leaves longer words such as nichts whole.
  static const regex::Regex re = regex::compile_builtin("\\b(\\p{Latin}{3,})(nicht)\\b");
  return re;
}
const regex::Regex& german_nicht_word_re() {
  // Anchored form for a single trimmed word. The punctuation after nicht is captured separately so
  // that it can move along with the second half.
  static const regex::Regex re = regex::compile_builtin("^(\\p{Latin}{3,})(nicht)(\\p{P}*)$");
  return re;
}

bool is_ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_spacing_digit(char32_t c) { return (c >= '0' && c <= '9') || (c >= 0xFF10 && c <= 0xFF19); }
bool is_sentence_mark(char32_t c) {
  switch (c) {
    case U'!': case U',': case U'.': case U':': case U';': case U'?':
    case 0xFF01: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F: case 0x3002:
      return true;
    default:
      return false;
  }
}
bool is_blank(std::string_view s) { return text::trim(s).empty(); }

// Last character of `s` (none for an empty text).
std::optional<char32_t> last_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the first byte of the last character,
  // since decoding has to start there.
  size_t pos = s.size() - 1;
  while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  return text::decode_at(s, pos).cp;
}
std::optional<char32_t> first_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return text::decode_at(s, 0).cp;
}

// Drops every run of U+0020 whose neighbours satisfy `drop`; runs at either
// end of the text stay.
template <typename Pred>
std::string remove_space_runs(std::string_view s, Pred drop) {
  std::string out;
  out.reserve(s.size());
  // Last character that was not U+0020. It is empty until one is seen, which is why a leading run
  // stays. A tab or an ideographic space counts as a character here, so it is copied and becomes
  // the neighbour that the predicate sees.
  std::optional<char32_t> prev;
  size_t pos = 0;
  while (pos < s.size()) {
    if (s[pos] == ' ') {
      size_t run_end = pos;
      while (run_end < s.size() && s[run_end] == ' ') ++run_end;
      if (prev && run_end < s.size()) {
        const char32_t next = text::decode_at(s, run_end).cp;
        if (drop(*prev, next)) {
          pos = run_end;
          continue;
        }
      }
      out.append(s.substr(pos, run_end - pos));
      pos = run_end;
      continue;
    }
    const text::Decoded d = text::decode_at(s, pos);
    out.append(s.substr(pos, d.len));
    prev = d.cp;
    pos += d.len;
  }
  return out;
}

// Removes a leading run of the commas , and ， then leading white space.
std::string strip_leading_commas(std::string_view s) {
  // The run ends at the first other character, white space included: ", , yes" becomes ", yes". A
  // text of commas alone becomes empty, which apply_english_rules relies on to go on to the next
  // word.
  size_t pos = 0;
  while (pos < s.size()) {
    const text::Decoded d = text::decode_at(s, pos);
    if (d.cp != U',' && d.cp != 0xFF0C) break;
    pos += d.len;
  }
  return std::string(text::trim_start(s.substr(pos)));
}
// Removes a trailing run of sentence marks then trailing white space.
std::string strip_trailing_marks(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_sentence_mark(text::decode_at(s, start).cp)) break;
    end = start;
  }
  return std::string(text::trim_end(s.substr(0, end)));
}

// Both functions return views into the argument, so the text passed in must outlive the result.
std::string_view trailing_ws(std::string_view s) { return s.substr(text::trim_end(s).size()); }
std::string_view leading_ws(std::string_view s) { return s.substr(0, s.size() - text::trim_start(s).size()); }

// Removes a trailing run of the ideographic comma U+3001.
void strip_ideographic_commas(std::string& s) {
  static constexpr std::string_view kComma = "、";
  while (s.size() >= kComma.size() && std::string_view(s).substr(s.size() - kComma.size()) == kComma)
    s.resize(s.size() - kComma.size());
}

bool is_german_special(std::string_view s) {
  // Compared as whole UTF-8 strings, so a word matches only if it is exactly one of these
  // precomposed letters.
  static constexpr std::string_view kLetters[] = {"ä", "ö", "ü", "ß", "Ä", "Ö", "Ü", "ẞ"};
  return std::find(std::begin(kLetters), std::end(kLetters), s) != std::end(kLetters);
}

// "größ" with ASCII letters compared without regard to case.
bool is_groess(std::string_view s) {
  static constexpr std::string_view kWord = "größ";
  if (s.size() != kWord.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char a = static_cast<unsigned char>(s[i]);
    const unsigned char b = static_cast<unsigned char>(kWord[i]);
    // Only ASCII is folded: Größ matches, but GRÖß does not, because Ö and ö differ in their
    // bytes.
    const unsigned char la = (a >= 'A' && a <= 'Z') ? a + 32 : a;
    if (la != b) return false;
  }
  return true;
}

}  // namespace

std::string rewrite_percent(const regex::Captures& caps) {
  const auto group = caps.get(1);
  // The match has already taken in 百分之, so only the number is rebuilt here and the sign goes after
  // it. White space goes first so that the fraction and numeral rules see an unbroken number.
  std::string n = remote_cn_numbers::remove_whitespace(group ? group->text : std::string_view{});
  n = remote_cn_numbers::fraction_pattern().replace_all_with(n, remote_cn_numbers::rewrite_fraction);
  n = remote_cn_numbers::slash_ratio_pattern().replace_all_with(n, remote_cn_numbers::rewrite_slash_ratio);
  n = remote_cn_numbers::percent_run_pattern().replace_all(n, "%");
  n = remote_cn_numbers::normalize_cn_numbers(n);
  const std::u32string chars = text::decode(n);
  if (chars.size() == 1) {
    const char32_t c = chars[0];
    // A number that is still one character after normalize_cn_numbers, such as 五 or 十, gets a
    // second conversion through convert_cn_denominator. Longer results are used as they are.
    const bool lone_numeral = remote_cn_numbers::cn_digit_value(c).has_value() || c == U'两' || c == U'十' ||
                              c == U'百' || c == U'千' || c == U'拾' || c == U'佰' || c == U'仟';
    if (lone_numeral) n = remote_cn_numbers::convert_cn_denominator(n);
  }
  return n + "%";
}

std::string convert_percent_phrases(std::string_view text) {
  return percent_phrase_re().replace_all_with(text, rewrite_percent);
}

std::string keep_quote_lead(const regex::Captures& caps) {
  const auto lead = caps.get(1);
  // Group 2, the quotes, is left out of the result, which is what deletes them: 。“好 becomes 。好.
  return lead ? std::string(lead->text) : std::string();
}

std::string clean_commas_and_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const text::Decoded d = text::decode_at(text, pos);
    // A comma that groups digits (1,000) is part of the number.
    const bool digit_comma = d.cp == U',' && pos > 0 && pos + 1 < text.size() && text[pos - 1] >= '0' &&
                             text[pos - 1] <= '9' && text[pos + 1] >= '0' && text[pos + 1] <= '9';
    if (!digit_comma && (d.cp == U',' || d.cp == U';' || d.cp == 0xFF0C || d.cp == 0xFF1B))
      out.push_back(' ');
    else
      out.append(text.substr(pos, d.len));
    pos += d.len;
  }
  return opening_quote_re().replace_all_with(out, keep_quote_lead);
}

std::string join_year_digits(const regex::Captures& caps) {
  // Both groups are required by split_year_re, so they are present in every match. "20 24年" gives
  // the four characters 2024 and becomes "2024 年"; "3 12年" gives only three and is returned
  // unchanged.
  std::string j = std::string(caps.get(1)->text) + std::string(caps.get(2)->text);
  if (j.size() == 4) return j + " 年";
  return std::string(caps.whole().text);
}

std::string join_numbers_and_units(std::string_view text) {
  // Units must be joined before names. "Qwen 7 B" first becomes "Qwen 7B", and the name rule then
  // leaves it alone because no word boundary follows the 7. With the name rule first it would
  // become "Qwen7 B", where the unit rule finds no boundary before the 7.
  std::string s = range_with_unit_re().replace_all(text, "$1-$2$3");
  s = number_with_unit_re().replace_all(s, "$1$2");
  s = name_with_number_re().replace_all(s, "$1$2");
  return split_year_re().replace_all_with(s, join_year_digits);
}

// The common and compatibility ideographs of the BMP, Hiragana and
// Katakana, and halfwidth katakana without its two sound marks (U+FF9E,
// U+FF9F).
bool is_cjk_or_kana(char32_t c) {
  return scripts::is_cjk_unified_bmp(c) || scripts::is_cjk_compatibility_bmp(c) || scripts::is_kana_bmp(c) ||
         (scripts::is_halfwidth_katakana(c) && c < 0xFF9E);
}

bool is_latin_cjk_pair(char32_t a, char32_t b) {
  // Works in both directions, but only for ASCII letters: a space between é and an ideograph
  // stays, and digits are left to remove_cjk_digit_spaces.
  return (is_ascii_letter(a) && is_cjk_or_kana(b)) || (is_cjk_or_kana(a) && is_ascii_letter(b));
}

bool is_all_alphabetic(std::string_view s) {
  if (s.empty()) return false;
  const std::u32string chars = text::decode(s);
  return std::all_of(chars.begin(), chars.end(), [](char32_t c) { return text::is_alphabetic(c); });
}

std::string remove_latin_cjk_spaces(std::string_view text) { return remove_space_runs(text, is_latin_cjk_pair); }

std::string remove_cjk_digit_spaces(std::string_view text) {
  // "第 3 章" becomes "第3章": the first space stands between 第 and 3, the second between 3 and 章.
  // Fullwidth digits count too.
  return remove_space_runs(text, [](char32_t a, char32_t b) {
    return (is_cjk_or_kana(a) && is_spacing_digit(b)) || (is_spacing_digit(a) && is_cjk_or_kana(b));
  });
}

std::vector<Segment> space_latin_cjk_segments(std::vector<Segment> segments) {
  namespace words = remote_transcript_words;
  for (Segment& seg : segments) {
    seg.text = words::insert_boundary_spaces(seg.text);
    if (!seg.words) continue;
    auto& list = *seg.words;
    for (WordTimestamp& w : list) w.word = words::insert_boundary_spaces(w.word);
    // The words have been spaced inside by now; this pass handles the borders between them. A
    // missing space goes to the end of the left word, so the right word keeps its beginning.
    for (size_t k = 0; k + 1 < list.size(); ++k) {
      const std::string_view left = text::trim_end(list[k].word);
      const std::string_view right = text::trim_start(list[k + 1].word);
      const bool ends_ws = !list[k].word.empty() && left.size() != list[k].word.size();
      // The push_back may move the characters that the view left points into, so left is not used
      // after it.
      if (words::needs_space_between(left, left.size(), right) && !ends_ws) list[k].word.push_back(' ');
    }
  }
  return segments;
}

namespace {

bool is_percent_number_text(std::string_view s) {
  // The same characters as the number class in percent_phrase_re, so a word that passes can be the
  // second half of a percentage. An empty word passes too, but adding it changes nothing, so the
  // caller does not merge.
  static constexpr std::u32string_view kChars =
      U"〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億点0123456789.";
  for (char32_t c : text::decode(s))
    if (!text::is_whitespace(c) && kChars.find(c) == std::u32string_view::npos) return false;
  return true;
}

bool is_ascii_digits_dots(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}
bool is_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool is_unit_word(std::string_view s) {
  static constexpr std::string_view kUnits[] = {"G",  "GB", "GiB", "M",   "MB",  "MiB", "K",   "KB",  "KiB",
                                                "T",  "TB", "TiB", "B",   "W",   "V",   "A",   "Hz",  "kHz",
                                                "KHz", "MHz", "GHz", "fps", "FPS", "px",  "PX"};
  return std::find(std::begin(kUnits), std::end(kUnits), s) != std::end(kUnits);
}
bool is_name_prefix(std::string_view s) {
  // Capital forms only; mixed-case names such as Qwen or Int reach the same merge through
  // has_ascii_lower.
  static constexpr std::string_view kNames[] = {"BF", "FP", "INT", "GPT", "UINT", "QWEN", "H",
                                                "L",  "S",  "V",   "H.",  "V.",   "L."};
  return std::find(std::begin(kNames), std::end(kNames), s) != std::end(kNames);
}
bool has_ascii_lower(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}
bool has_blank_nonempty_word(const Segment& seg) {
  if (!seg.words) return false;
  return std::any_of(seg.words->begin(), seg.words->end(),
                     [](const WordTimestamp& w) { return !w.word.empty() && text::trim(w.word).empty(); });
}

}  // namespace

std::vector<Segment> apply_chinese_rules(std::vector<Segment> segments, bool add_latin_cjk_space) {
  namespace words = remote_transcript_words;
  segments = words::collapse_spaced_letters(std::move(segments));
  for (Segment& seg : segments) {
    // A word made only of white space shows that the recogniser gave the gap as a word of its own.
    // The text then keeps its spaces between ideographs, and the loop below leaves such words as
    // they are, so text and words still show the same gap.
    if (!has_blank_nonempty_word(seg)) seg.text = alignment::remove_whitespace_between_cjk(seg.text);
    if (seg.words)
      for (WordTimestamp& w : *seg.words)
        if (w.word.empty() || !text::trim(w.word).empty()) w.word = alignment::remove_whitespace_between_cjk(w.word);
    seg.text = words::normalize_unit_expressions(seg.text);
    if (seg.words)
      for (WordTimestamp& w : *seg.words) w.word = words::normalize_unit_expressions(w.word);

    // Percentages, also where 百分之 and its number came as two words.
    seg.text = convert_percent_phrases(seg.text);
    if (seg.words) {
      auto& in = *seg.words;
      std::vector<WordTimestamp> out;
      for (size_t j = 0; j < in.size();) {
        const std::string c = convert_percent_phrases(in[j].word);
        // Tried only when the word did not convert by itself. The words 百分之 and 五十 are converted
        // as one string, and the merge is kept only if that changed something; otherwise the first
        // word is copied below and the second gets its own turn.
        if (c == in[j].word && in[j].word.find("百分之") != std::string::npos && j + 1 < in.size() &&
            is_percent_number_text(in[j + 1].word)) {
          const std::string both = in[j].word + in[j + 1].word;
          const std::string m = convert_percent_phrases(both);
          if (m != both) {
            WordTimestamp merged{m, in[j].start, in[j + 1].end,
                                 in[j].confidence ? in[j].confidence : in[j + 1].confidence};
            out.push_back(std::move(merged));
            j += 2;
            continue;
          }
        }
        WordTimestamp w = in[j];
        w.word = c;
        out.push_back(std::move(w));
        ++j;
      }
      in = std::move(out);
    }
  }
  segments = add_latin_cjk_space ? space_latin_cjk_segments(std::move(segments))
                                 : unspace_latin_cjk_segments(std::move(segments));
  for (Segment& seg : segments) {
    // Comes after all removal of spaces on purpose. The space put in place of a comma marks a
    // pause: 你好，世界 becomes 你好 世界, and a space from a comma between Latin and Chinese stays even
    // when add_latin_cjk_space is false. Cleaned earlier, these spaces would be removed again.
    seg.text = clean_commas_and_quotes(seg.text);
    if (seg.words)
      for (WordTimestamp& w : *seg.words) w.word = clean_commas_and_quotes(w.word);
    seg.text = join_numbers_and_units(seg.text);
    if (!seg.words) continue;
    std::vector<WordTimestamp> out;
    for (WordTimestamp& w : *seg.words) {
      if (!out.empty()) {
        WordTimestamp& p = out.back();
        const std::string_view pt = text::trim_end(p.word);
        const std::string_view qt = text::trim_start(w.word);
        const std::string_view p2 = text::trim(pt), q2 = text::trim(qt);
        // Two cases join: digits followed by a unit (16 and GB give 16GB), and digits after a
        // listed name or after any word with an ASCII lower-case letter (Qwen and 3 give Qwen3).
        const bool merge = !p2.empty() && !q2.empty() &&
                           ((is_ascii_digits_dots(p2) && is_unit_word(q2)) ||
                            (is_ascii_digits(q2) && (has_ascii_lower(p2) || is_name_prefix(p2))));
        if (merge) {
          // Drops only the white space at the joint; that before the first word and after the
          // second stays. The joined word remains last in out, so the next word is tested against
          // it.
          p.word = std::string(pt) + std::string(qt);
          p.end = w.end;
          if (!p.confidence) p.confidence = w.confidence;
          continue;
        }
      }
      w.word = join_numbers_and_units(w.word);
      out.push_back(std::move(w));
    }
    seg.words = std::move(out);
  }
  return segments;
}

std::vector<Segment> unspace_latin_cjk_segments(std::vector<Segment> segments) {
  for (Segment& seg : segments) {
    seg.text = remove_latin_cjk_spaces(seg.text);
    if (!seg.words) continue;
    auto& words = *seg.words;
    for (WordTimestamp& w : words) w.word = remove_latin_cjk_spaces(w.word);
    // Index of the last word that is not blank; blanks collects the blank words passed since then.
    // Together they let a Latin and a CJK word be seen as neighbours across words of pure white
    // space.
    std::optional<size_t> prev;
    std::vector<size_t> blanks;
    for (size_t i = 0; i < words.size(); ++i) {
      if (is_blank(words[i].word)) {
        blanks.push_back(i);
        continue;
      }
      if (prev) {
        const auto a = last_char(text::trim_end(words[*prev].word));
        const auto b = first_char(text::trim_start(words[i].word));
        if (a && b && is_latin_cjk_pair(*a, *b)) {
          // The trimmed view points into the word being overwritten, so it is copied to a new
          // string first.
          words[*prev].word = std::string(text::trim_end(words[*prev].word));
          words[i].word = std::string(text::trim_start(words[i].word));
          // Blank words between the pair are emptied rather than erased, so the word count, the
          // indexes and the times stay as they were.
          for (size_t k : blanks) words[k].word.clear();
        }
      }
      prev = i;
      blanks.clear();
    }
  }
  return segments;
}

std::vector<Segment> apply_english_rules(std::vector<Segment> segments) {
  for (Segment& seg : segments) {
    // Pieces between white space joined with one space.
    std::string joined;
    size_t pos = 0;
    std::string piece;
    const auto flush = [&] {
      if (piece.empty()) return;
      if (!joined.empty()) joined.push_back(' ');
      joined += piece;
      piece.clear();
    };
    while (pos < seg.text.size()) {
      const text::Decoded d = text::decode_at(seg.text, pos);
      if (text::is_whitespace(d.cp))
        flush();
      else
        piece.append(seg.text, pos, d.len);
      pos += d.len;
    }
    flush();
    seg.text = strip_trailing_marks(strip_leading_commas(joined));
    if (!seg.words) continue;
    auto& words = *seg.words;
    // Walks on while words turn blank: from "," and ",yes" the first becomes empty, the second
    // becomes "yes" and the loop stops. Otherwise the list could still begin with a comma that the
    // text no longer has.
    for (size_t i = 0; i < words.size(); ++i) {
      if (is_blank(words[i].word)) continue;
      words[i].word = strip_leading_commas(words[i].word);
      if (!is_blank(words[i].word)) break;
    }
    // The same from the end, for sentence marks given as words of their own. The test lowers the
    // unsigned index before use, so it also ends properly on an empty list.
    for (size_t i = words.size(); i-- > 0;) {
      if (is_blank(words[i].word)) continue;
      words[i].word = strip_trailing_marks(words[i].word);
      if (!is_blank(words[i].word)) break;
    }
    // Removes the words emptied above and also those that were blank from the start. The list may
    // end up empty but remains set.
    std::erase_if(words, [](const WordTimestamp& w) { return is_blank(w.word); });
  }
  return segments;
}

std::vector<Segment> apply_german_rules(std::vector<Segment> segments) {
  for (Segment& seg : segments) {
    // One pass cannot join letters that share a neighbour: in "a ö b ü c" the first match uses up
    // the b, giving "aöb ü c", and the second pass gives "aöbüc". Each replacement removes white
    // space, so the loop ends.
    for (;;) {
      std::string next = german_spaced_letter_re().replace_all(seg.text, "$left$special$right");
      if (next == seg.text) break;
      seg.text = std::move(next);
    }
    seg.text = german_groesse_re().replace_all(seg.text, "$1$2");
    seg.text = german_nicht_re().replace_all(seg.text, "$1 $2");
    if (!seg.words) continue;
    auto& words = *seg.words;

    // A special letter recognised as its own word joins its neighbours.
    for (size_t i = 0; i < words.size();) {
      if (!is_german_special(text::trim(words[i].word))) {
        ++i;
        continue;
      }
      std::optional<size_t> p, n;
      for (size_t k = i; k-- > 0;)
        if (!is_blank(words[k].word)) {
          p = k;
          break;
        }
      for (size_t k = i + 1; k < words.size(); ++k)
        if (!is_blank(words[k].word)) {
          n = k;
          break;
        }
      // Both neighbours must consist of letters only, so a special letter next to a number,
      // punctuation or the edge of the list stays a word of its own.
      if (p && n && is_all_alphabetic(text::trim(words[*p].word)) && is_all_alphabetic(text::trim(words[*n].word))) {
        words[*p].word = std::string(text::trim(words[*p].word)) + std::string(text::trim(words[i].word)) +
                         std::string(text::trim(words[*n].word));
        words[*p].end = words[*n].end;
        // Erases everything after the left neighbour up to and including the right one, with any
        // blank words between.
        words.erase(words.begin() + static_cast<std::ptrdiff_t>(*p + 1),
                    words.begin() + static_cast<std::ptrdiff_t>(*n + 1));
        // The indexes have shifted, so the scan resumes at the joined word, which can also serve
        // as left neighbour for a later letter. The words gr, ö, ß, e become größ, e here, and the
        // next loop makes größe of them; that is why this loop runs first.
        i = *p;
      } else {
        ++i;
      }
    }

    // größ + e / er.
    for (size_t i = 0; i < words.size(); ++i) {
      if (!is_groess(text::trim(words[i].word))) continue;
      std::optional<size_t> n;
      for (size_t k = i + 1; k < words.size(); ++k)
        if (!is_blank(words[k].word)) {
          n = k;
          break;
        }
      if (!n) continue;
      const std::string_view tail = text::trim(words[*n].word);
      // The ending must match exactly, so a word such as "e." with its punctuation is not joined.
      if (tail != "e" && tail != "er") continue;
      words[i].word = std::string(text::trim_end(words[i].word)) + std::string(text::trim_start(words[*n].word));
      words[i].end = std::max(words[i].end, words[*n].end);
      if (!words[i].confidence) words[i].confidence = words[*n].confidence;
      words.erase(words.begin() + static_cast<std::ptrdiff_t>(i + 1),
                  words.begin() + static_cast<std::ptrdiff_t>(*n + 1));
    }

    // <stem>nicht splits into two words, the time shared by character count.
    for (size_t i = 0; i < words.size();) {
      // A copy, because the pieces are cut from it while the word in the list is overwritten and
      // the insertion moves the elements.
      const std::string original = words[i].word;
      const auto caps = german_nicht_word_re().captures(text::trim(original));
      if (!caps) {
        ++i;
        continue;
      }
      const std::string lead(leading_ws(original));
      const std::string trail(trailing_ws(original));
      const std::string stem(caps->get(1)->text);
      const std::string nicht(caps->get(2)->text);
      const auto punct = caps->get(3);
      const std::string marks = punct ? std::string(punct->text) : std::string();
      const double s = static_cast<double>(text::char_count(stem));
      const double k = static_cast<double>(text::char_count(nicht));
      // Counts as zero if the end lies before the start, which puts the split point at the start.
      const double d = std::max(words[i].end - words[i].start, 0.0);
      // For kannnicht from 1.0 to 1.9 the stem has 4 characters and nicht has 5, so the split
      // falls at 1.0 + 4 * 0.9 / 9 = 1.4. The first word then ends exactly where the second
      // begins.
      const double x = words[i].start + s * d / (s + k);
      const double old_end = words[i].end;
      WordTimestamp second{nicht + marks + trail, x, old_end, words[i].confidence};
      // The stem keeps the leading white space and gains a space, so the words still read apart
      // when strung together; punctuation and trailing white space go with nicht.
      words[i].word = lead + stem + " ";
      words[i].end = x;
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(i + 1), std::move(second));
      i += 2;
    }
  }
  return segments;
}

std::vector<Segment> apply_japanese_rules(std::vector<Segment> segments, bool add_latin_cjk_space) {
  for (Segment& seg : segments) {
    // Only a run at the very end is removed; 、 inside the sentence stays. The last word gets the
    // same treatment so that it ends like the text, and the check for an empty list is needed
    // because back() requires an element.
    strip_ideographic_commas(seg.text);
    if (seg.words && !seg.words->empty()) strip_ideographic_commas(seg.words->back().word);
  }
  segments = remote_transcript_words::collapse_spaced_letters(std::move(segments));
  return add_latin_cjk_space ? space_latin_cjk_segments(std::move(segments))
                             : unspace_latin_cjk_segments(std::move(segments));
}

std::vector<Segment> unspace_cjk_digits(std::vector<Segment> segments) {
  for (Segment& seg : segments) {
    seg.text = remove_cjk_digit_spaces(seg.text);
    // Each word is treated by itself, so a space at the edge of a word stays even if the
    // neighbouring word begins with a digit.
    if (seg.words)
      for (WordTimestamp& w : *seg.words) w.word = remove_cjk_digit_spaces(w.word);
  }
  return segments;
}

}  // namespace brelvo::remote_transcript_format
