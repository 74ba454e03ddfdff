#include "core/text/word_join.hpp"

#include <algorithm>

#include "common/scripts.hpp"
#include "common/text.hpp"

namespace brelvo::word_join {
namespace {

using transcript::WordTimestamp;

// Stands for a boundary that the mostly-CJK pass must keep.
constexpr char32_t kBoundary = 0xE000;

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }
bool is_ws(char32_t c) { return text::is_whitespace(c); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
using scripts::is_thai;
bool is_southeast_asian(char32_t c) { return scripts::is_unspaced_southeast_asian(c); }
// Han and kana, whose mostly-CJK lines lose the white space between two of
// them. Hangul is not among them: Korean puts a space between its words
// like the Latin scripts.
bool is_dense(char32_t c) { return scripts::is_ideograph(c) || scripts::is_kana(c); }
// Every ideograph (Extension B and later, the compatibility ideographs
// too), kana and the South-East Asian scripts without spaces join without
// a space.
bool is_unspaced_letter(char32_t c) { return scripts::is_unspaced_letter(c); }

// Punctuation that closes what comes before it and is written against it,
// the Arabic comma, semicolon, question mark and full stop, the Devanagari
// dandas and the Armenian full stop among them.
bool is_closing_mark(char32_t c) {
  static constexpr std::u32string_view kMarks =
      U",.!?;:)]}%…\u201D\u2019\u00BB\u203A\u060C\u061B\u061F\u06D4\u0964\u0965\u0589";
  return kMarks.find(c) != std::u32string_view::npos;
}
// Punctuation that opens what comes after it.
bool is_opening_mark(char32_t c) {
  static constexpr std::u32string_view kMarks = U"([{\u201C\u2018\u00AB\u2039\u201E\u00BF\u00A1";
  return kMarks.find(c) != std::u32string_view::npos;
}

// What goes between two bare words whose touching characters are `a` and
// `b`; `before_a` is the character before `a` in its word, if any.
std::u32string_view separator(char32_t before_a, char32_t a, char32_t b) {
  if (is_fullwidth_punctuation(a) || is_fullwidth_punctuation(b)) return U"";
  if (is_closing_mark(b) || is_opening_mark(a)) return U"";
  const bool ia = is_unspaced_letter(a), ib = is_unspaced_letter(b);
  if (ia != ib) return U" ";
  if (ia) return U"";
  // A bracket or quote that opens stands apart from the word before it.
  if (is_opening_mark(b)) return U" ";
  if (is_closing_mark(a)) {
    // 1 | , | 000 and 3 | . | 5 are one number.
    if ((a == U',' || a == U'.') && is_ascii_digit(before_a) && is_ascii_digit(b)) return U"";
    if (is_ascii_punctuation(b)) return U"";
    return U" ";
  }
  if (is_ascii_punctuation(a) || is_ascii_punctuation(b)) return U"";
  return U" ";
}

// The same, with a straight double quote taken for the bracket it stands
// for: it opens when an even number of them came before it (`quotes`, those
// up to `a`), else it closes, so "yes" keeps its words inside and its blank
// outside.
std::u32string_view separator(char32_t before_a, char32_t a, char32_t b, std::size_t quotes) {
  if (a == U'"') a = quotes % 2 == 1 ? U'(' : U')';
  if (b == U'"') b = quotes % 2 == 0 ? U'(' : U')';
  return separator(before_a, a, b);
}

std::size_t straight_quotes(std::u32string_view s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), U'"')); }

}  // namespace

bool is_ideographic_or_syllabic(char32_t c) {
  return scripts::is_cjk_unified_bmp(c) || scripts::is_hangul_syllable(c) || scripts::is_thai(c) ||
         scripts::is_kana_bmp(c);
}

bool is_fullwidth_punctuation(char32_t c) {
  static constexpr std::u32string_view kMarks = U"、。〈〉《》「」『』【】！（），：；？";
  return kMarks.find(c) != std::u32string_view::npos;
}

bool is_ascii_punctuation(char32_t c) { return in(c, 33, 47) || in(c, 58, 64) || in(c, 91, 96) || in(c, 123, 126); }

bool is_unspaced_script(char32_t c) {
  return scripts::is_ideograph(c) || scripts::is_kana(c) || scripts::is_thai(c) ||
         (scripts::is_cjk_symbol_or_punctuation(c) && c != 0x3000) || scripts::is_fullwidth_ascii_or_cjk_punctuation(c);
}

bool has_unspaced_script(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const text::Decoded d = text::decode_at(s, pos);
    if (is_unspaced_script(d.cp)) return true;
    pos += d.len;
  }
  return false;
}

std::string join_word_texts(const std::vector<WordTimestamp>& words) {
  // A recogniser that writes its own boundaries: its words are the text.
  bool own_boundaries = false;
  for (std::size_t i = 1; i < words.size() && !own_boundaries; ++i) {
    const std::string& raw = words[i].word;
    own_boundaries = !text::trim(raw).empty() && text::trim_start(raw).size() != raw.size();
  }
  // Words of one character each with blank words between them (an aligner
  // that timed the characters, a blank stored empty): the blanks are the
  // boundaries, in any script.
  bool blank_inside = false, single_characters = true;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view t = text::trim(words[i].word);
    if (t.empty())
      blank_inside = blank_inside || (i > 0 && i + 1 < words.size());
    else
      single_characters = single_characters && text::char_count(t) == 1;
  }
  const bool character_words = blank_inside && single_characters;
  std::u32string out;
  if (own_boundaries || character_words) {
    for (const WordTimestamp& w : words) {
      const std::string_view t = text::trim(w.word);
      if (!t.empty())
        out += text::decode(character_words ? t : std::string_view(w.word));
      else if (character_words || !w.word.empty())
        out.push_back(character_words ? kBoundary : U' ');
    }
    while (!out.empty() && (out.back() == kBoundary || is_ws(out.back()))) out.pop_back();
    std::size_t lead = 0;
    while (lead < out.size() && (out[lead] == kBoundary || is_ws(out[lead]))) ++lead;
    out.erase(0, lead);
    for (std::size_t i = 1; i < out.size();)
      if (out[i] == kBoundary && out[i - 1] == kBoundary)
        out.erase(i, 1);
      else
        ++i;
  }
  // Whether a word that is not blank follows word i (from the end, once).
  std::vector<bool> more(words.size(), false);
  for (std::size_t i = words.size(); i-- > 1;) more[i - 1] = more[i] || !text::trim(words[i].word).empty();
  const auto add_boundary = [&] {
    if (out.empty() || out.back() != kBoundary) out.push_back(kBoundary);
  };
  std::u32string next = words.empty() ? std::u32string() : text::decode(text::trim(words[0].word));
  std::size_t quotes = 0;
  for (std::size_t i = 0; i < words.size() && !own_boundaries && !character_words; ++i) {
    const std::string_view raw = words[i].word;
    const std::u32string t = std::move(next);
    next = i + 1 < words.size() ? text::decode(text::trim(words[i + 1].word)) : std::u32string();
    if (!t.empty()) {
      out += t;
      quotes += straight_quotes(t);
      const bool ends_ws = text::trim_end(raw).size() != raw.size();
      if (ends_ws && more[i]) {
        add_boundary();
        continue;
      }
      if (next.empty()) continue;
      const char32_t before = out.size() >= 2 ? out[out.size() - 2] : U'\0';
      out += separator(before, t.back(), next.front(), quotes);
    } else if (!raw.empty()) {
      if (!out.empty() && more[i]) add_boundary();
    }
  }
  // Mostly CJK: white space between two CJK characters goes.
  std::size_t visible = 0, cjk = 0;
  for (char32_t c : out)
    if (!is_ws(c)) {
      ++visible;
      if (is_dense(c)) ++cjk;
    }
  if (visible > 0 && static_cast<float>(cjk) / static_cast<float>(visible) >= 0.3f) {
    std::u32string kept;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const char32_t c = out[i];
      if (i > 0 && is_ws(c) && i + 1 < out.size() && is_dense(out[i - 1]) && is_dense(out[i + 1])) continue;
      kept.push_back(c);
    }
    out = std::move(kept);
  }
  for (char32_t& c : out)
    if (c == kBoundary) c = U' ';
  // White space between Thai characters goes, and so between two letters of
  // the other South-East Asian scripts written without spaces (Lao, Khmer,
  // Myanmar), which the bare words' spacing already leaves out.
  std::u32string result;
  for (std::size_t i = 0; i < out.size();) {
    if (!is_ws(out[i])) {
      result.push_back(out[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < out.size() && is_ws(out[j])) ++j;
    const bool thai_both = !result.empty() && j < out.size() &&
                           is_southeast_asian(result.back()) && is_southeast_asian(out[j]);
    if (!thai_both) result.append(out, i, j - i);
    i = j;
  }
  return text::encode(result);
}

std::string join_texts(std::string_view left, std::string_view right) {
  const std::u32string a = text::decode(text::trim(left));
  const std::u32string b = text::decode(text::trim(right));
  if (a.empty() || b.empty()) return text::encode(a + b);
  const char32_t before = a.size() >= 2 ? a[a.size() - 2] : U'\0';
  return text::encode(a + std::u32string(separator(before, a.back(), b.front(), straight_quotes(a))) + b);
}

}  // namespace brelvo::word_join
