/*
 * Cuts transcript segments into shorter lines while keeping the time of every word. Words are
 * first cut at their punctuation marks by the rules of the language, with the word's time shared
 * out among the pieces; segments are then cut at the marks that end a phrase. Separate passes join
 * short lead-ins ending in a comma to the next line, and cut lines that are still too long at
 * conjunctions, marks or a length limit. The functions keep no state between calls, and all of
 * them avoid cutting inside numbers.
 */
#include "core/remote_transcribe/split.hpp"

#include <algorithm>
#include <optional>

#include "common/scripts.hpp"
#include "common/text.hpp"
#include "core/text/numbers/english_numbers.hpp"

namespace brelvo::remote_transcript_split {
namespace words_ns = remote_transcript_words;
namespace {

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
// Empty text is not a number, so a blank neighbour does not protect a mark from becoming a break.
bool all_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// Punctuation and full-width forms count as well, so a text with a single "，" is already treated
// as CJK by `has_cjk`.
bool is_cjk_range(char32_t c) {
  return scripts::is_cjk_symbol_or_punctuation(c) || scripts::is_cjk_unified_bmp(c) ||
         scripts::is_halfwidth_or_fullwidth_form(c);
}
bool has_cjk(std::string_view s) {
  const std::u32string t = text::decode(s);
  return std::any_of(t.begin(), t.end(), is_cjk_range);
}
// The result is a view into the word's own text: it must not be used after that text is changed or
// the word is moved.
std::string_view trimmed(const WordTimestamp& w) { return text::trim(w.word); }

// Cuts the trimmed text at the marks; `keep(chars, i)` keeps a mark inside.
// The white space around the word stays with its first and last pieces, so
// that a word that began with a space (a service that marks its word starts
// so) still begins with one when its closing mark is cut off.
template <typename Keep>
std::vector<WordTimestamp> split_word(const WordTimestamp& word, std::u32string_view marks, Keep keep) {
  const std::string_view inner = text::trim(word.word);
  const std::u32string t = text::decode(inner);
  // Words of punctuation alone stay whole, so "?!" is not taken apart.
  if (t.empty() || words_ns::is_punctuation_only(word.word) ||
      std::none_of(t.begin(), t.end(), [&](char32_t c) { return marks.find(c) != std::u32string_view::npos; }))
    return {word};
  std::vector<std::string> pieces;
  std::u32string run;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Each mark that is cut becomes a piece of its own: "hi!ok" gives "hi", "!" and "ok". A mark
    // that `keep` accepts is treated like a letter.
    if (marks.find(t[i]) != std::u32string_view::npos && !keep(t, i)) {
      if (!run.empty()) pieces.push_back(text::encode(run));
      run.clear();
      pieces.push_back(text::encode(std::u32string(1, t[i])));
    } else {
      run.push_back(t[i]);
    }
  }
  if (!run.empty()) pieces.push_back(text::encode(run));
  std::vector<WordTimestamp> out = distribute_word_times(word, pieces);
  // A single piece means all marks were kept, and then the word came back unchanged with its white
  // space. Only real cuts need the blanks put back: " hello." becomes " hello" and ".".
  if (out.size() > 1) {
    const std::string_view raw = word.word;
    // The difference of the pointers is the number of leading bytes trimmed off; it is valid
    // because `inner` is a view into the same string as `raw`.
    const std::size_t lead = static_cast<std::size_t>(inner.data() - raw.data());
    out.front().word.insert(0, raw.substr(0, lead));
    out.back().word.append(raw.substr(lead + inner.size()));
  }
  return out;
}

bool is_single_capital_letter(std::string_view s) { return s.size() == 1 && s[0] >= 'A' && s[0] <= 'Z'; }
// Only the touching characters count, so "3" "." "14" is a decimal point and so is "v3" "." "5". A
// mark at either end of the list is not.
bool is_decimal_point_at(const std::vector<WordTimestamp>& w, std::size_t r) {
  if (r == 0 || r + 1 >= w.size()) return false;
  const std::string_view p = trimmed(w[r - 1]), n = trimmed(w[r + 1]);
  return !p.empty() && is_ascii_digit(static_cast<unsigned char>(p.back())) && !n.empty() &&
         is_ascii_digit(static_cast<unsigned char>(n.front()));
}

// The plain full stop is left out because it may be a decimal point or belong to an initial; the
// segment split judges it separately.
bool is_split_mark(std::string_view t) {
  static constexpr std::string_view kMarks[] = {"，", "：", "。", "？", "；", "！", "!", ",", ":", ";", "?"};
  return std::find(std::begin(kMarks), std::end(kMarks), t) != std::end(kMarks);
}

}  // namespace

// Shares the word's time by the number of characters. "hello" and "." over 1.0 to 2.2 s weigh 5
// and 1, so "hello" gets 1.0 to 2.0 and "." gets 2.0 to 2.2. Each piece keeps the confidence of
// the whole word.
std::vector<WordTimestamp> distribute_word_times(const WordTimestamp& word, const std::vector<std::string>& pieces) {
  if (pieces.size() < 2) return {word};
  std::vector<double> weights;
  double total = 0;
  for (const std::string& p : pieces) {
    // An empty piece weighs 1, so the total cannot be zero.
    weights.push_back(static_cast<double>(std::max<std::size_t>(text::char_count(p), 1)));
    total += weights.back();
  }
  if (total == 0) return {word};
  const double d = std::max(word.end - word.start, 0.0);
  std::vector<WordTimestamp> out;
  double c = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    WordTimestamp w;
    w.word = pieces[i];
    w.confidence = word.confidence;
    w.start = word.start + d * c / total;
    c += weights[i];
    // The last piece takes the word's own end rather than a computed one, so rounding cannot shift
    // it.
    w.end = i + 1 == pieces.size() ? word.end : word.start + d * c / total;
    // This matters for a word that ends before it starts: its length counts as zero and its pieces
    // all collapse onto the start.
    if (w.end < w.start) w.end = w.start;
    out.push_back(std::move(w));
  }
  return out;
}

// Marks between digits are cut here too, so "1,000" becomes three pieces. The segment split does
// not break at such a comma and joins the pieces again. The ASCII full stop is not a mark here, so
// "3.5" stays whole.
std::vector<WordTimestamp> split_japanese_word(const WordTimestamp& word) {
  return split_word(word, U"!,:;?！，：；？。", [](const std::u32string&, std::size_t) { return false; });
}

std::vector<WordTimestamp> split_korean_word(const WordTimestamp& word) {
  return split_word(word, U"!,.:;?！，：；？。", [](const std::u32string& t, std::size_t i) {
    // Only a comma or full stop with a digit on both sides stays inside, as in "3.5" or "1,000";
    // the closing stop of a sentence is cut off.
    if (t[i] != U',' && t[i] != U'.') return false;
    if (i == 0 || i + 1 >= t.size() || !is_ascii_digit(t[i - 1])) return false;
    return is_ascii_digit(t[i + 1]);
  });
}

std::vector<WordTimestamp> split_spaced_word(const WordTimestamp& word) {
  std::string_view t = text::trim(word.word);
  if (t.find('?') == std::string_view::npos && t.find('!') == std::string_view::npos) {
    std::string_view body = t;
    // The closing stop is dropped so that "U.S." is tested as "U" and "S". Two or more single
    // letters keep the word whole, while "A." has one part and is cut like the end of a sentence.
    if (!body.empty() && body.back() == '.') body.remove_suffix(1);
    std::vector<std::string_view> parts;
    for (std::size_t pos = 0;;) {
      const std::size_t at = body.find('.', pos);
      parts.push_back(body.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
      if (at == std::string_view::npos) break;
      pos = at + 1;
    }
    const bool initials = parts.size() >= 2 && std::all_of(parts.begin(), parts.end(), [](std::string_view p) {
                            return p.size() == 1 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
                          });
    if (initials) return {word};
  }
  // Commas are not marks here, so "Well," keeps its comma; `merge_comma_segments` looks for that
  // comma at the end of a line's text. "3.5" stays whole, and "end.Next" gives three pieces.
  return split_word(word, U"!.?", [](const std::u32string& s, std::size_t i) {
    return s[i] == U'.' && i > 0 && i + 1 < s.size() && is_ascii_digit(s[i - 1]) && is_ascii_digit(s[i + 1]);
  });
}

// Works on the word list: the words are cut first, then the indexes of the marks that end a phrase
// are collected, and the words between them become segments. The marks at those indexes are left
// out of the result.
std::vector<Segment> split_segment_at_punctuation(const Segment& segment,
                                                  const remote_transcribe::LanguageClasses& classes) {
  // Without words there are no times to cut at, so the segment is returned as it is.
  if (!segment.words || segment.words->empty()) return {segment};
  std::vector<WordTimestamp> words;
  for (const WordTimestamp& w : *segment.words) {
    // The first class that applies decides, in this order; in any other language the words are not
    // cut.
    std::vector<WordTimestamp> parts = classes.japanese ? split_japanese_word(w)
                                       : classes.korean ? split_korean_word(w)
                                       : classes.spaced ? split_spaced_word(w)
                                                        : std::vector<WordTimestamp>{w};
    for (auto& p : parts) words.push_back(std::move(p));
  }
  std::vector<std::size_t> points;
  bool rejoin = false;
  for (std::size_t r = 0; r < words.size(); ++r) {
    const std::string_view t = trimmed(words[r]);
    const bool has_next = r + 1 < words.size();
    if (is_split_mark(t)) {
      // A mark between two plain numbers is not a break, so "10" ":" "30" stays in one line. At
      // the start or end of the list there is no such pair, and the mark does break.
      const bool digits_around = r > 0 && all_ascii_digits(trimmed(words[r - 1])) && has_next &&
                                 all_ascii_digits(trimmed(words[r + 1]));
      if (!digits_around) points.push_back(r);
      continue;
    }
    // For Korean a full stop breaks even as the last word, and so is removed. In other languages a
    // last "." is no break point and stays in its line.
    if (classes.korean && t == ".") {
      if (!is_decimal_point_at(words, r)) points.push_back(r);
      continue;
    }
    if (t == "." && has_next && !is_decimal_point_at(words, r)) {
      const std::string_view prev = r == 0 ? t : trimmed(words[r - 1]);
      // A stop after a single capital is read as an initial, so "J" "." "Smith" is not cut.
      if (is_single_capital_letter(prev)) continue;
      const std::string_view next = trimmed(words[r + 1]);
      // The next word looks like an initial as well. In "by" "." "J" "." "Smith" the first stop is
      // passed over because another stop follows the "J"; with some other single character there,
      // only a spaced language breaks.
      if (is_single_capital_letter(next) && r + 2 < words.size() && text::char_count(trimmed(words[r + 2])) == 1) {
        if (trimmed(words[r + 2]) == ".") continue;
        if (classes.spaced) points.push_back(r);
        continue;
      }
      if (classes.spaced) {
        points.push_back(r);
        continue;
      }
      const std::string& raw = words[r].word;
      const std::string& raw_next = words[r + 1].word;
      // In a language without spaces a stop needs a further sign of a sentence's end: white space
      // after it or before the next word, or a following ASCII capital.
      const bool ws_after = !raw.empty() && text::trim_end(raw).size() != raw.size();
      const bool ws_before_next = !raw_next.empty() && text::trim_start(raw_next).size() != raw_next.size();
      const bool capital_next = !next.empty() && next[0] >= 'A' && next[0] <= 'Z';
      if (ws_after || ws_before_next || capital_next) points.push_back(r);
      continue;
    }
    if (classes.japanese && t == "、") {
      // The comma turns into a blank but keeps its place and time. `t` views this same text and is
      // not read again after the change. The flag makes the segment's text be rebuilt even when no
      // break is found.
      words[r].word = " ";
      rejoin = true;
    }
  }
  if (points.empty()) {
    // The words may have been cut or changed, so the text is rebuilt from them to keep both in
    // step.
    if (classes.japanese || classes.korean || rejoin) {
      Segment out = segment;
      out.text = words_ns::join_word_texts(words);
      out.words = std::move(words);
      return {out};
    }
    return {segment};
  }
  std::vector<Segment> out;
  std::size_t from = 0;
  const auto emit = [&](std::size_t begin, std::size_t end, std::optional<std::size_t> closing) {
    // Two marks in a row leave nothing between them, and no empty segment is made. A segment made
    // up only of break marks therefore yields no segments at all.
    if (begin >= end) return;
    Segment s;
    s.speaker_id = segment.speaker_id;
    s.words = std::vector<WordTimestamp>(words.begin() + static_cast<std::ptrdiff_t>(begin),
                                         words.begin() + static_cast<std::ptrdiff_t>(end));
    s.text = words_ns::text_from_words(*s.words, classes.spaced);
    s.start = words[begin].start;
    // A line closed by a mark lasts until the next word starts, covering the mark and the pause.
    // With the mark at 2.0 to 2.2 s and the next word at 2.5 s it ends at 2.5; with no word after
    // the mark it ends at 2.2.
    if (!closing)
      s.end = words[end - 1].end;
    else if (*closing + 1 < words.size())
      s.end = words[*closing + 1].start;
    else
      s.end = words[*closing].end;
    out.push_back(std::move(s));
  };
  for (std::size_t p : points) {
    emit(from, p, p);
    from = p + 1;
  }
  emit(from, words.size(), std::nullopt);
  return out;
}

namespace {

// Counts roughly the words: a run of ASCII letters with its digits, hyphens and apostrophes is
// one, a run of digits is one, and any other visible character counts singly. "don't" is 1, "19th"
// is 2 and "十分" is 2.
std::size_t comma_tokens(std::string_view s) {
  const std::u32string t = text::decode(text::trim(s));
  std::size_t count = 0;
  const auto letter = [](char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  for (std::size_t i = 0; i < t.size();) {
    const char32_t c = t[i];
    if (letter(c)) {
      ++i;
      while (i < t.size() && (letter(t[i]) || is_ascii_digit(t[i]) || t[i] == '_' || t[i] == '-' || t[i] == '\''))
        ++i;
      ++count;
    } else if (is_ascii_digit(c)) {
      while (i < t.size() && is_ascii_digit(t[i])) ++i;
      ++count;
    } else {
      if (!text::is_whitespace(c) && !words_ns::is_ascii_punctuation(c) && !(c < 0x20 || c == 0x7F)) ++count;
      ++i;
    }
  }
  return count;
}

bool ends_with_comma(std::string_view s) {
  const std::string_view t = text::trim_end(s);
  // "，" takes three bytes in UTF-8, hence the comparison of the last three.
  return (!t.empty() && t.back() == ',') || (t.size() >= 3 && t.substr(t.size() - 3) == "，");
}

std::string strip_trailing_commas(std::string_view s) {
  std::string_view t = text::trim_end(s);
  for (;;) {
    if (!t.empty() && t.back() == ',')
      t.remove_suffix(1);
    else if (t.size() >= 3 && t.substr(t.size() - 3) == "，")
      t.remove_suffix(3);
    else
      break;
  }
  return std::string(text::trim_end(t));
}

}  // namespace

std::vector<Segment> merge_comma_segments(std::vector<Segment> segments) {
  std::vector<Segment> out;
  for (Segment& seg : segments) {
    if (!out.empty()) {
      Segment& a = out.back();
      // An unknown speaker on either side does not prevent the merge; only two different known
      // ones do.
      const bool speakers_clash = a.speaker_id && seg.speaker_id && *a.speaker_id != *seg.speaker_id;
      if (ends_with_comma(a.text) && comma_tokens(a.text) <= 3 && !speakers_clash) {
        a.text = strip_trailing_commas(a.text) + ", " + std::string(text::trim_start(seg.text));
        if (!a.words || !seg.words) {
          // When one side has no words, a list covering only half of the text would be wrong, so
          // the merged line has none.
          a.words.reset();
        } else {
          auto& aw = *a.words;
          const bool bare_comma = !aw.empty() && (trimmed(aw.back()) == "," || trimmed(aw.back()) == "，");
          if (!bare_comma) {
            // The added comma fills the gap: a last word ending at 1.2 s and a next one starting
            // at 1.5 s give it 1.2 to 1.5. If the next word starts earlier, the comma has no
            // length, so its end does not fall before its start.
            const double at = aw.empty() ? a.end : aw.back().end;
            const double until = seg.words->empty() ? at : std::max(at, seg.words->front().start);
            aw.push_back(WordTimestamp{",", at, until, std::nullopt});
          }
          for (auto& w : *seg.words) aw.push_back(std::move(w));
        }
        a.end = seg.end;
        continue;
      }
    }
    out.push_back(std::move(seg));
  }
  return out;
}

namespace {
// Whether a cut before word k falls inside one number said in English
// words ("two | thousand twenty four", "three hundred | and five", "one two
// | three four"), which the number pass then reads as two numbers.
bool splits_spoken_number(const std::vector<WordTimestamp>& words, std::size_t k) {
  // For `k` of 0 the index `k - 1` wraps round to the largest value and fails the bounds test, so
  // the answer is no instead of a read outside the list.
  const auto number = [&](std::size_t i) {
    return i < words.size() && numbers::is_english_number_word(trimmed(words[i]));
  };
  const auto joint = [&](std::size_t i) { return i < words.size() && numbers::is_point_or_and(trimmed(words[i])); };
  if (number(k - 1) && number(k)) return true;
  // The cut may lie before the joining word ("three hundred | and five") or, in the next test,
  // after it ("three hundred and | five"); both need a number word on the far side.
  if (joint(k) && number(k - 1) && number(k + 1)) return true;
  return k >= 2 && joint(k - 1) && number(k - 2) && number(k);
}
}  // namespace

// The common filter for long-line cuts, where `k` is the word that would start the new line. A cut
// at either end of the list would make an empty line and is refused.
bool keeps_break_at(const std::vector<WordTimestamp>& words, std::size_t k) {
  if (k == 0 || k >= words.size()) return false;
  if (trimmed(words[k - 1]) == "、" || trimmed(words[k]) == "、") return false;
  return !words_ns::splits_number(words, k) && !splits_spoken_number(words, k);
}

// Collects possible cuts as word indexes, filters and shifts them, then builds the lines. A
// segment that fits or has no words is returned unchanged, and so is one for which no cut
// survives.
std::vector<Segment> split_long_segment(const Segment& segment, std::size_t max) {
  if (!segment.words || words_ns::text_units(segment.text) <= max) return {segment};
  const auto& words = *segment.words;
  const std::size_t n = words.size();
  const auto joined = [&](std::size_t from, std::size_t to, std::string_view sep) {
    std::string s;
    for (std::size_t i = from; i <= to && i < n; ++i) {
      if (i > from) s += sep;
      s += trimmed(words[i]);
    }
    return s;
  };
  std::vector<std::size_t> points;
  if (!has_cjk(segment.text)) {
    static constexpr std::string_view kJoins[] = {"or", "so", "for", "and", "nor", "but", "yet"};
    for (std::size_t k = 0; k < n; ++k) {
      const std::string lower = text::to_lower(trimmed(words[k]));
      // The cut goes before the conjunction, which then opens the new line, and at least two words
      // must follow it.
      if (std::find(std::begin(kJoins), std::end(kJoins), lower) != std::end(kJoins) && k + 2 < n &&
          !splits_spoken_number(words, k))
        points.push_back(k);
    }
  }
  static constexpr std::string_view kBreakMarks[] = {"，", "。", "？", "！", "；", "!", ",", ".", ";"};
  for (std::size_t r = 0; r < n; ++r) {
    const std::string_view t = trimmed(words[r]);
    if (std::find(std::begin(kBreakMarks), std::end(kBreakMarks), t) != std::end(kBreakMarks)) {
      // Unlike the punctuation split, the cut goes after the mark, so the mark stays at the end of
      // its line.
      if (r > 0 && !words_ns::splits_number(words, r + 1)) points.push_back(r + 1);
      continue;
    }
    if (r == 0) continue;
    // The length is measured from the point added last, which at first is the last conjunction.
    // The cut goes before the word that would push the line over `max`.
    const std::size_t last = points.empty() ? 0 : points.back();
    if (r < last) continue;
    if (!points.empty() && r == last) continue;
    // A number said in words goes on to its end.
    if (words_ns::text_units(joined(last, r, " ")) > max && !splits_spoken_number(words, r)) points.push_back(r);
  }
  // With fewer than two points a plainer pass adds up the words and cuts after the one that passes
  // the limit. With `max` 10 and words of 4 units the sums are 4, 8 and 12, so the cut comes after
  // the third word. Its points replace the earlier ones.
  if (points.size() < 2) {
    std::vector<std::size_t> second;
    std::size_t sum = 0;
    for (std::size_t r = 0; r < n; ++r) {
      sum += words_ns::text_units(trimmed(words[r]));
      if (sum > max && r + 1 < n && !splits_spoken_number(words, r + 1)) {
        second.push_back(r + 1);
        sum = 0;
      }
    }
    if (!second.empty()) points = std::move(second);
  }
  const auto tidy = [](std::vector<std::size_t>& p) {
    std::sort(p.begin(), p.end());
    p.erase(std::unique(p.begin(), p.end()), p.end());
  };
  // The passes add their points in mixed order and may name the same place twice; the loops below
  // need them rising and distinct.
  tidy(points);
  std::erase_if(points, [&](std::size_t k) { return !keeps_break_at(words, k); });
  const auto thai_mark = [&](std::size_t k) {
    const std::u32string t = text::decode(trimmed(words[k]));
    if (t.empty()) return false;
    const char32_t c = t.front();
    // These ranges are Thai vowel signs and tone marks that attach to the preceding consonant. A
    // line must not begin with one, so the cut moves on past such words.
    return c == 0x0E31 || (c >= 0x0E34 && c <= 0x0E3A) || (c >= 0x0E47 && c <= 0x0E4E);
  };
  for (std::size_t& k : points)
    while (k < n && thai_mark(k)) ++k;
  // A moved cut can reach the end or land on another one, so the list is filtered and tidied a
  // second time.
  std::erase_if(points, [&](std::size_t k) { return k >= n; });
  tidy(points);
  while (!points.empty()) {
    const std::string tail = joined(points.back(), n - 1, "");
    std::size_t weight = 0;
    if (has_cjk(tail)) {
      for (char32_t c : text::decode(tail))
        if (scripts::is_cjk_unified_bmp(c)) ++weight;
    } else {
      for (std::size_t i = points.back(); i < n; ++i)
        if (std::any_of(words[i].word.begin(), words[i].word.end(),
                        [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }))
          ++weight;
    }
    // A last line with a weight of 2 or less is given back to the line before it. The tail "of it"
    // weighs 2 and loses its cut, "of the day" weighs 3 and stays. The test repeats with the
    // longer tail until one is heavy enough or no cut is left.
    if (weight > 2) break;
    points.pop_back();
  }
  if (points.empty()) return {segment};
  std::vector<Segment> out;
  std::size_t from = 0;
  // The word count serves as the closing point, so the loop also produces the last line.
  points.push_back(n);
  for (std::size_t p : points) {
    if (p <= from) continue;
    Segment s;
    s.speaker_id = segment.speaker_id;
    s.words = std::vector<WordTimestamp>(words.begin() + static_cast<std::ptrdiff_t>(from),
                                         words.begin() + static_cast<std::ptrdiff_t>(p));
    s.text = words_ns::join_word_texts(*s.words);
    s.start = s.words->front().start;
    // Start and end come from the line's own words, not from the segment, so each line covers just
    // what it holds.
    s.end = words_ns::segment_end_from_words(*s.words);
    out.push_back(std::move(s));
    from = p;
  }
  return out;
}

}  // namespace brelvo::remote_transcript_split
