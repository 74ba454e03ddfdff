/*
 * Splits a timed transcript segment that runs too long into shorter ones at pauses between its
 * words. The entry function picks a language mode with its break profile and hands over to
 * Resegmenter; Chinese segments and segments without word timings come back unchanged. Resegmenter
 * groups the words into units and works from left to right: it finds the unit where a piece should
 * end, scores the breaks around it by pause, punctuation, wording and length, and cuts at the best
 * one. The pieces together hold every word, and if their joined text differs from the segment's,
 * the whole split is dropped.
 */
#include "core/alignment/ctc_resegment.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>

#include "common/json.hpp"
#include "common/scripts.hpp"
#include "common/text.hpp"
#include "core/alignment/ctc_text.hpp"

namespace brelvo::alignment {

namespace {

// Lowest score at which a break is taken. With the English profile and nothing but the pause to
// count, it takes about 322 ms: the gap score is then 0.35 + 0.35 * 102 / 130 = 0.625, and 0.45 *
// 0.625 = 0.281. A full stop alone adds 0.2 and is not enough.
constexpr double kAcceptScore = 0.28;

// The duration limits are the same for each profile, and the search window reaches equally far to
// both sides of the target.
CtcBreakProfile profile(std::array<double, 4> gap, std::array<std::uint64_t, 3> counts, std::uint64_t min_units,
                        std::uint64_t window) {
  CtcBreakProfile p;
  p.gap_ms = gap;
  p.duration_ms = {4500.0, 5000.0, 9000.0};
  p.unit_counts = counts;
  p.min_piece_units = min_units;
  p.window_before = window;
  p.window_after = window;
  return p;
}

bool debug_from_env() {
  // Any valid UTF-8 value other than exactly "0" switches the output on, so "false" does too.
  const char* v = std::getenv("ZEBONE_CTC_BREAK_DEBUG");
  if (v == nullptr || !text::is_valid_utf8(v)) return false;
  return std::string_view(v) != "0";
}

enum class Mode { chinese, japanese, english, other };

bool has_kana(std::string_view s) {
  for (char32_t c : text::decode(s)) {
    if (scripts::is_kana_bmp(c)) return true;
  }
  return false;
}

// In UTF-8 each byte of a non-ASCII character is 0x80 or above, so testing bytes is enough. The
// cast is needed where char is signed. An empty text counts as ASCII.
bool all_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// The order of the tests decides. A Chinese tag wins over everything, kana in the text wins over
// an English tag, and a text of pure ASCII is treated as English whatever other tag it has.
Mode language_mode(std::string_view language, std::string_view segment_text) {
  std::string code(text::trim(language));
  // Normalises the tag so that "zh_CN" becomes "zh-cn", whose primary part is "zh". Only ASCII
  // letters are lowered, so the native names compared below stay intact.
  for (char& c : code) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  const std::string_view whole = code;
  const std::string_view primary = whole.substr(0, whole.find('-'));
  if (one_of(primary, {"zh", "cn", "chinese"}) || one_of(whole, {"中文", "汉语", "漢語", "國語", "普通话"})) {
    return Mode::chinese;
  }
  if (one_of(primary, {"ja", "jp", "japanese"}) || one_of(whole, {"日本語", "日语", "日文"}) ||
      has_kana(segment_text)) {
    return Mode::japanese;
  }
  if (one_of(primary, {"en", "english"}) || all_ascii(segment_text)) return Mode::english;
  if (whole.empty() || whole == "auto") {
    const std::uint64_t n = count_non_whitespace_chars(segment_text);
    const std::uint64_t k = count_cjk_ideographs(segment_text);
    // True when ideographs make up at least half of the visible characters: with n = 10, k = 5
    // passes (9 < 10) and k = 4 does not (9 < 8). Testing n >= 1 first keeps the unsigned n - 1
    // from wrapping.
    if (n >= 1 && n - 1 < 2 * k) return Mode::chinese;
  }
  return Mode::other;
}

// A word without a letter, digit or ideograph, such as bare punctuation, cannot open a unit;
// build_units attaches it to a neighbour.
bool unit_starter(std::string_view trimmed) {
  for (char32_t c : text::decode(trimmed)) {
    if (is_letter_or_digit(c) || is_cjk_ideograph(c)) return true;
  }
  return false;
}

double gap_ms_between(const CtcBreakUnit& cur, const CtcBreakUnit& next) {
  // Overlapping units count as a gap of 0. Rounding to whole milliseconds keeps the noise of
  // subtracting seconds from pushing a gap just under a threshold.
  return text::round_half_away_from_zero(std::max(next.start - cur.end, 0.0) * 1000.0);
}

std::string lower_ascii(std::string_view s) {
  std::string out(text::trim(s));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}
bool starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

// 0 up to b[0] inclusive, 0..0.35 up to b[1], 0.35..1 up to b[2], then 1.
double pressure(double v, double b0, double b1, double b2) {
  // With the duration limits 4500, 5000 and 9000, a piece of 7000 ms gives 0.35 + 0.65 * 2000 /
  // 4000 = 0.675.
  if (v <= b0) return 0.0;
  if (v < b1) return 0.35 * (v - b0) / std::max(b1 - b0, 1.0);
  if (v < b2) return 0.35 + 0.65 * (v - b1) / std::max(b2 - b1, 1.0);
  return 1.0;
}

// One possible break, lying after unit `index`: that unit ends the left piece and index + 1 starts
// the right one.
struct Candidate {
  std::size_t index = 0;
  double gap_ms = 0.0;
  double gap_score = 0.0;
  double punctuation_score = 0.0;
  double linguistic_score = 0.0;
  double length_pressure = 0.0;
  double penalty = 0.0;
  double score = 0.0;
};

// The diagnostic record of one break; members in the order of the line.
struct BreakLine {
  double gap_ms = 0.0;
  double gap_score = 0.0;
  std::string left;
  double length_pressure = 0.0;
  double linguistic_score = 0.0;
  double penalty = 0.0;
  double punctuation_score = 0.0;
  std::string right;
  double score = 0.0;
  bool split = false;
};
BRELVO_JSON_RECORD(BreakLine, json::field<&Self::gap_ms>("gap_ms"), json::field<&Self::gap_score>("gap_score"),
                   json::field<&Self::left>("left"), json::field<&Self::length_pressure>("length_pressure"),
                   json::field<&Self::linguistic_score>("linguistic_score"), json::field<&Self::penalty>("penalty"),
                   json::field<&Self::punctuation_score>("punctuation_score"), json::field<&Self::right>("right"),
                   json::field<&Self::score>("score"), json::field<&Self::split>("split"));

// Keeps references to the segment, its words, the config and the profile, so all of them must
// outlive it. The constructor dereferences segment.words, which the caller must have checked.
class Resegmenter {
 public:
  Resegmenter(const transcript::Segment& segment, const CtcResegmentConfig& config, Mode mode, const CtcBreakProfile& p)
      : seg_(segment), words_(*segment.words), cfg_(config), mode_(mode), p_(p) {}

  std::vector<transcript::Segment> run() {
    build_units();
    const std::size_t n = units_.size();
    // Testing n first matters: needs_break computes size() - 1, which would wrap for a segment
    // without units.
    if (n <= 1 || !needs_break(0)) return {seg_};
    if (cfg_.debug) print_gap_stats();

    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    std::size_t o = 0;
    // Greedy: each pass looks at everything from unit o to the end and cuts one piece off its
    // front. A chosen index is never below o, so o grows with each pass and the loop ends.
    while (needs_break(o)) {
      const std::size_t t = target(o);
      // The window is clamped to start no earlier than o and to stop at n - 2, the last unit with
      // a neighbour to its right. With the English profile, a target of 11 gives the units 7 to
      // 15. The comparison with window_before prevents unsigned wrap-around.
      const std::size_t lo = std::max(t >= p_.window_before ? t - p_.window_before : 0, o);
      const std::size_t hi = std::min(n - 2, t + p_.window_after);
      std::vector<Candidate> window;
      for (std::size_t i = lo; i <= hi; ++i) {
        if (admissible(o, i)) window.push_back(score(o, i));
      }
      // Strong breaks come first, and among them the one nearest the target wins even over a
      // higher score. The others are ranked by score, then by gap, without regard to distance.
      // Being stable, the sort leaves the earlier unit ahead on a full tie.
      std::stable_sort(window.begin(), window.end(), [&](const Candidate& a, const Candidate& b) {
        const bool sa = strong(a), sb = strong(b);
        if (sa != sb) return sa;
        if (sa && distance(a, t) != distance(b, t)) return distance(a, t) < distance(b, t);
        if (a.score != b.score) return a.score > b.score;
        return a.gap_ms > b.gap_ms;
      });
      std::optional<Candidate> best;
      if (!window.empty()) best = window.front();
      // Nothing acceptable near the target, so the rest of the segment outside the window is
      // searched, but only for pauses of at least gap_ms[2]. Here distance ranks before score, and
      // a find replaces the window's best.
      if (!best || best->score < kAcceptScore) {
        std::vector<Candidate> wide;
        for (std::size_t i = o; i + 1 < n; ++i) {
          if (i >= lo && i <= hi) continue;
          if (!admissible(o, i)) continue;
          if (gap_ms_between(units_[i], units_[i + 1]) < p_.gap_ms[2]) continue;
          wide.push_back(score(o, i));
        }
        std::stable_sort(wide.begin(), wide.end(), [&](const Candidate& a, const Candidate& b) {
          if (distance(a, t) != distance(b, t)) return distance(a, t) < distance(b, t);
          if (a.score != b.score) return a.score > b.score;
          return a.gap_ms > b.gap_ms;
        });
        if (!wide.empty()) best = wide.front();
      }
      if (!best) break;
      // Only the front-ranked candidate is tested. When it fails, the splitting ends, and the
      // units from o on stay together as the last piece.
      if (best->score < kAcceptScore) {
        if (cfg_.debug) print_break(*best, false);
        break;
      }
      print_break(*best, true);
      pieces.emplace_back(o, best->index);
      o = best->index + 1;
      if (best->index + 2 >= n) break;
    }
    if (pieces.empty()) return {seg_};
    // The ranges are inclusive and adjoin each other; this one takes in all units after the last
    // break.
    pieces.emplace_back(o, n - 1);

    std::vector<transcript::Segment> out;
    for (auto [a, b] : pieces) out.push_back(piece(a, b));
    // The segment's own text may differ from its joined words. In that case the original is
    // returned rather than pieces with altered text.
    if (!conserves_text(out)) {
      std::fputs("[CTC_BREAK] 重分段文本守恒校验失败，保留原始 segment\n", stderr);
      return {seg_};
    }
    return out;
  }

 private:
  // Makes the word ranges of the units adjoin and cover all words, which piece() relies on to lose
  // nothing. The words ",", "Hello", ".", "world" give Hello the range [0, 3) and world [3, 4).
  void build_units() {
    for (std::size_t w = 0; w < words_.size(); ++w) {
      const auto& word = words_[w];
      const std::string_view trimmed = text::trim(word.word);
      if (unit_starter(trimmed)) {
        CtcBreakUnit u;
        u.text = std::string(trimmed);
        // The first unit starts at word 0, so that it takes in any punctuation before it.
        u.first_word = units_.empty() ? 0 : w;
        u.end_word = w + 1;
        u.start = word.start;
        u.end = std::max(word.end, word.start);
        units_.push_back(std::move(u));
      } else if (!units_.empty()) {
        // Only the word range grows. The unit's text and end time stay those of its opening word,
        // so attached punctuation neither shortens the gap after it nor counts towards the length.
        units_.back().end_word = w + 1;
      }
    }
  }

  // Units o..i inclusive, counted in units or (Japanese) characters.
  std::uint64_t length(std::size_t o, std::size_t i) const {
    // Needs o <= i, since the subtraction is unsigned.
    if (mode_ != Mode::japanese) return i - o + 1;
    std::uint64_t n = 0;
    for (std::size_t k = o; k <= i; ++k) n += count_non_whitespace_chars(units_[k].text);
    return n;
  }

  double span_ms(std::size_t a, std::size_t b) const { return (units_[b].end - units_[a].start) * 1000.0; }

  // True when the units from o to the end exceed the middle limit of either measure: more than
  // 5000 ms, or in English more than 14 units. Exactly 14 units within 5000 ms still fit. There
  // must be at least one unit.
  bool needs_break(std::size_t o) const {
    const std::size_t last = units_.size() - 1;
    if (o > last) return false;
    const double d = std::max(units_[last].end - units_[o].start, 0.0) * 1000.0;
    return d > p_.duration_ms[1] || length(o, last) > p_.unit_counts[1];
  }

  // The first unit at which the piece from o reaches the lowest limit in time or in count; in
  // English the twelfth unit, or an earlier one once 4500 ms have passed. If neither is reached,
  // it is the last unit that can have a break after it.
  std::size_t target(std::size_t o) const {
    const std::size_t n = units_.size();
    const std::size_t stop = std::max(n - 1, o);
    std::uint64_t running = 0;
    for (std::size_t idx = o; idx < stop; ++idx) {
      if (span_ms(o, idx) >= p_.duration_ms[0]) return idx;
      running += mode_ == Mode::japanese ? count_non_whitespace_chars(units_[idx].text) : 1;
      if (running >= p_.unit_counts[0]) return idx;
    }
    return n >= 2 ? n - 2 : 0;
  }

  // Both sides of a break must reach the minimum length and duration. The right side is measured
  // to the end of the segment, not to the next break. In English, with 20 units and o = 0, the
  // minimum of 3 units allows breaks after units 2 to 16.
  bool admissible(std::size_t o, std::size_t i) const {
    const std::size_t n = units_.size();
    if (i < o || i + 1 >= n) return false;
    if (length(o, i) < p_.min_piece_units || length(i + 1, n - 1) < p_.min_piece_units) return false;
    return span_ms(o, i) >= cfg_.min_piece_ms && span_ms(i + 1, n - 1) >= cfg_.min_piece_ms;
  }

  // A long pause alone is not enough: the score must pass as well, so a penalised break does not
  // get precedence.
  bool strong(const Candidate& c) const { return c.score >= kAcceptScore && c.gap_ms >= p_.gap_ms[3]; }
  // Subtracts the smaller index from the larger, as the unsigned difference would otherwise wrap.
  static std::size_t distance(const Candidate& c, std::size_t t) { return c.index > t ? c.index - t : t - c.index; }

  // Rises within each band and jumps at some limits: 0 to 0.1 at G[0] and 0.95 to 1 at G[3]. With
  // the English limits, 285 ms gives 0.35 + 0.35 * 65 / 130 = 0.525.
  double gap_score(double g) const {
    const auto& G = p_.gap_ms;
    if (g < G[0]) return 0.0;
    if (g < G[1]) return 0.1 + 0.24999999999999997 * (g - G[0]) / std::max(G[1] - G[0], 1.0);
    if (g < G[2]) return 0.35 + 0.35 * (g - G[1]) / std::max(G[2] - G[1], 1.0);
    if (g < G[3]) return 0.7 + 0.25 * (g - G[2]) / std::max(G[3] - G[2], 1.0);
    return 1.0;
  }

  // Reads all words of the unit, since the punctuation is often a separate word attached by
  // build_units. Only the last character counts, so a full stop followed by a closing quote scores
  // 0.
  double punctuation_score(const CtcBreakUnit& cur) const {
    std::string joined;
    for (std::size_t w = cur.first_word; w < cur.end_word; ++w) joined += words_[w].word;
    const std::u32string cps = text::decode(text::trim_end(joined));
    if (cps.empty()) return 0.0;
    switch (cps.back()) {
      case U'.':
      case U'!':
      case U'?':
      // U+3002 is the ideographic full stop; U+FF01 and U+FF1F are the fullwidth exclamation and
      // question marks.
      case 0x3002:
      case 0xFF01:
      case 0xFF1F:
        return 1.0;
      case U':':
      case U';':
      case 0xFF1A:
      case 0xFF1B:
        return 0.8;
      case U',':
      case 0x3001:
      case 0xFF0C:
        return 0.55;
      // En dash and em dash.
      case 0x2013:
      case 0x2014:
        return 0.5;
      default:
        return 0.0;
    }
  }

  // Judges the break between units i and i + 1, so i + 1 must exist. Texts are compared whole, and
  // a unit whose own text includes a comma matches none of the lists.
  void english_cues(std::size_t i, double punct, double& ling, double& penalty) const {
    const std::string w0 = lower_ascii(units_[i].text);
    const std::string w1 = lower_ascii(units_[i + 1].text);
    const std::string w2 = i + 2 < units_.size() ? lower_ascii(units_[i + 2].text) : std::string();
    ling = one_of(w1, {"so",       "but",      "now",       "then",      "next",      "well",     "first",
                       "though",   "anyway",   "second",    "however",   "because",   "instead",  "finally",
                       "although", "actually", "therefore", "meanwhile", "otherwise", "basically"})
               ? 0.5
               : 0.0;
    static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
        {"has", "been"},    {"had", "been"},   {"can", "be"},      {"not", "only"},        {"new", "york"},
        {"as", "well"},     {"have", "been"},  {"will", "be"},     {"very", "good"},       {"more", "important"},
        {"even", "though"}, {"both", "and"},   {"could", "be"},    {"would", "be"},        {"should", "be"},
        {"either", "or"},   {"because", "of"}, {"neither", "nor"}, {"machine", "learning"}};
    const bool pair = std::any_of(std::begin(kPairs), std::end(kPairs),
                                  [&](const auto& p) { return p.first == w0 && p.second == w1; });
    // Tested before the punctuation, so a break after "the" or inside a fixed pair is penalised
    // even where a full stop stands. Each penalty here is big enough to keep the score under
    // kAcceptScore, whatever the pause.
    if (one_of(w0, {"a", "the", "and", "nor", "to", "an", "or"}) || pair) {
      penalty = 0.85;
    } else if (punct >= 0.8) {
      penalty = 0.0;
    } else if (one_of(w1, {"am",   "is",    "be",    "do",    "are",   "was",   "did",   "has",
                           "had",  "can",   "may",   "were",  "been",  "does",  "have",  "must",
                           "will", "being", "could", "might", "shall", "would", "should"})) {
      penalty = 0.75;
    } else if (one_of(w1, {"or", "and", "nor"})) {
      // A conjunction followed by a subject opens a new clause, so a break before "and we left" is
      // free while one before "and butter" costs 0.65. At the end of the segment w2 is empty and
      // the penalty applies.
      const bool subject = one_of(w2, {"i",      "he",     "we",     "it",      "i'm",     "you",    "she",   "i've",
                                       "i'll",   "he's",   "they",   "it's",    "she's",   "we're",  "we've", "there",
                                       "you're", "you've", "you'll", "they're", "they've", "there's"});
      penalty = subject ? 0.0 : 0.65;
    } else {
      penalty = 0.0;
    }
  }

  // Joins the units before comparing, because an ending or opener may be spread over several of
  // them. The left side runs back to the start of the piece; eight units are enough to look ahead
  // for an opener.
  void japanese_cues(std::size_t o, std::size_t i, double& ling, double& penalty) const {
    std::string left, right;
    for (std::size_t k = o; k <= i; ++k) left += units_[k].text;
    for (std::size_t k = i + 1; k < units_.size() && k <= i + 8; ++k) right += units_[k].text;
    static constexpr std::string_view kEndings[] = {
        "です",           "ます",     "でした", "ました", "ません",   "ですね", "ですよ", "と思います", "になります",
        "ということです", "わけです", "けど",   "けれど", "けれども", "ですが", "なので", "だから"};
    static constexpr std::string_view kOpeners[] = {"そして",   "それで", "ただ",   "しかし", "でも", "では",  "じゃあ",
                                                    "ちなみに", "つまり", "例えば", "まず",   "次に", "最後に"};
    static constexpr std::string_view kParticles[] = {"は", "が", "を", "に",   "へ",   "と",
                                                      "で", "の", "も", "から", "まで", "より"};
    auto any_end = [&](const auto& set) {
      return std::any_of(std::begin(set), std::end(set), [&](std::string_view e) { return ends_with(left, e); });
    };
    if (any_end(kEndings)) {
      ling = 0.7;
    } else if (std::any_of(std::begin(kOpeners), std::end(kOpeners),
                           [&](std::string_view s) { return starts_with(right, s); })) {
      ling = 0.7;
    } else {
      ling = 0.0;
    }
    // Tested independently of the endings above, so one left side can earn the 0.7 and take the
    // penalty too. With 0.8 off, even the highest possible sum, 0.955, stays below kAcceptScore.
    penalty = any_end(kParticles) ? 0.8 : 0.0;
  }

  Candidate score(std::size_t o, std::size_t i) const {
    const CtcBreakUnit& cur = units_[i];
    const CtcBreakUnit& next = units_[i + 1];
    Candidate c;
    c.index = i;
    c.gap_ms = gap_ms_between(cur, next);
    c.gap_score = gap_score(c.gap_ms);
    c.punctuation_score = cfg_.use_punctuation ? punctuation_score(cur) : 0.0;
    const double d = std::max(cur.end - units_[o].start, 0.0) * 1000.0;
    const double dp = pressure(d, p_.duration_ms[0], p_.duration_ms[1], p_.duration_ms[2]);
    const double lp = pressure(static_cast<double>(length(o, i)), static_cast<double>(p_.unit_counts[0]),
                               static_cast<double>(p_.unit_counts[1]), static_cast<double>(p_.unit_counts[2]));
    // The stricter measure counts: a piece that is short in units but long in time still gets the
    // full pressure of its duration.
    c.length_pressure = std::max(lp, dp);
    if (cfg_.use_linguistic) {
      if (mode_ == Mode::english) english_cues(i, c.punctuation_score, c.linguistic_score, c.penalty);
      if (mode_ == Mode::japanese) japanese_cues(o, i, c.linguistic_score, c.penalty);
    }
    // An English break of 400 ms after a comma and before "but", in a piece still under the lowest
    // limits, scores 0.45 * 0.783 + 0.2 * 0.55 + 0.15 * 0.5 = 0.5375.
    c.score = ((0.45 * c.gap_score + 0.2 * c.punctuation_score) + 0.15 * c.linguistic_score) + 0.2 * c.length_pressure -
              c.penalty;
    return c;
  }

  // The record is filled by position, so its order must follow the members of BreakLine; two
  // doubles swapped would still compile.
  void print_break(const Candidate& c, bool split) const {
    BreakLine line{c.gap_ms,  c.gap_score,         units_[c.index].text,     c.length_pressure, c.linguistic_score,
                   c.penalty, c.punctuation_score, units_[c.index + 1].text, c.score,           split};
    std::fputs(fmt::format("[CTC_BREAK] {}\n", json::write_record(line)).c_str(), stderr);
  }

  void print_gap_stats() const {
    std::vector<double> gaps;
    unit_gaps_ms(units_, gaps);
    std::sort(gaps.begin(), gaps.end());
    // Takes the nearest rank without interpolation: of 11 sorted gaps, p90 is the one at index 9,
    // and p95 rounds 9.5 up to index 10.
    auto pct = [&](double p) {
      if (gaps.empty()) return 0.0;
      const auto idx =
          static_cast<std::size_t>(text::round_half_away_from_zero(static_cast<double>(gaps.size() - 1) * p));
      return gaps[std::min(idx, gaps.size() - 1)];
    };
    std::fputs(fmt::format("[CTC_BREAK] gap_stats_ms p50={} p75={} p90={} p95={} p99={}\n", pct(0.5), pct(0.75),
                           pct(0.9), pct(0.95), pct(0.99))
                   .c_str(),
               stderr);
  }

  // Builds the segment for units a to b with their attached punctuation. Only the fields set here
  // carry over, so a field added to transcript::Segment must be copied here too or it is lost on a
  // split.
  transcript::Segment piece(std::size_t a, std::size_t b) const {
    transcript::Segment s;
    s.speaker_id = seg_.speaker_id;
    std::vector<transcript::WordTimestamp> words(words_.begin() + static_cast<std::ptrdiff_t>(units_[a].first_word),
                                                 words_.begin() + static_cast<std::ptrdiff_t>(units_[b].end_word));
    std::string joined;
    for (const auto& w : words) joined += w.word;
    s.text = std::string(text::trim(joined));
    s.start = words.empty() ? seg_.start : words.front().start;
    s.end = words.empty() ? seg_.end : std::max(words.back().end, words.back().start);
    // Comes last, since the text and the times above are read from `words` before it is moved
    // from.
    s.words = std::move(words);
    return s;
  }

  // Whitespace is ignored because piece() trims the blanks at the edges of each piece.
  bool conserves_text(const std::vector<transcript::Segment>& out) const {
    auto squeeze = [](std::string_view s) {
      std::u32string kept;
      for (char32_t c : text::decode(s)) {
        if (!text::is_whitespace(c)) kept.push_back(c);
      }
      return kept;
    };
    std::string joined;
    for (const auto& s : out) joined += s.text;
    return squeeze(joined) == squeeze(seg_.text);
  }

  const transcript::Segment& seg_;
  const std::vector<transcript::WordTimestamp>& words_;
  const CtcResegmentConfig& cfg_;
  Mode mode_;
  const CtcBreakProfile& p_;
  std::vector<CtcBreakUnit> units_;
};

}  // namespace

// The gap limits are in milliseconds. The counts are units for English and the other languages but
// characters for Japanese, as Resegmenter::length measures them.
CtcResegmentConfig::CtcResegmentConfig()
    : english(profile({150, 220, 350, 500}, {12, 14, 24}, 3, 4)),
      japanese(profile({120, 180, 300, 450}, {20, 24, 32}, 5, 6)),
      other(profile({150, 220, 350, 500}, {14, 16, 26}, 3, 4)),
      debug(debug_from_env()) {}

// Counts code points, so a combining mark counts separately from its letter.
std::uint64_t count_non_whitespace_chars(std::string_view s) {
  std::uint64_t n = 0;
  for (char32_t c : text::decode(s)) n += text::is_whitespace(c) ? 0 : 1;
  return n;
}

std::uint64_t count_cjk_ideographs(std::string_view s) {
  std::uint64_t n = 0;
  for (char32_t c : text::decode(s)) n += is_cjk_ideograph(c) ? 1 : 0;
  return n;
}

// Appends without clearing `out`: one gap fewer than there are units, and nothing for an empty or
// single-unit span.
void unit_gaps_ms(std::span<const CtcBreakUnit> units, std::vector<double>& out) {
  for (std::size_t i = 1; i < units.size(); ++i) out.push_back(gap_ms_between(units[i - 1], units[i]));
}

// The smallest, over all neighbouring pairs, of the larger of the two, capped by `start`. For {5,
// 1, 2, 7} the pairs give 5, 2 and 7, so the result is 2 if `start` is not lower. Fewer than two
// values return `start`; fmin and fmax pass over a NaN when the other operand is a number.
double min_adjacent_max(std::span<const double> v, double start) {
  double m = start;
  for (std::size_t i = 0; i + 1 < v.size(); ++i) m = std::fmin(m, std::fmax(v[i], v[i + 1]));
  return m;
}

std::vector<transcript::Segment> resegment_segment_at_ctc_breaks(const transcript::Segment& segment,
                                                                 std::string_view language) {
  const CtcResegmentConfig config;
  if (!config.enabled || !segment.words) return {segment};
  const Mode mode = language_mode(language, segment.text);
  if (mode == Mode::chinese) return {segment};
  // Refers into the local `config` without copying; both live until run() has returned its
  // segments by value.
  const CtcBreakProfile& p = mode == Mode::english    ? config.english
                             : mode == Mode::japanese ? config.japanese
                                                      : config.other;
  return Resegmenter(segment, config, mode, p).run();
}

namespace detail {
std::optional<char32_t> first_char_of(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return text::decode_at(s, 0).cp;
}
std::optional<char32_t> last_char_of(const std::string& s) {
  if (s.empty()) return std::nullopt;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte of the last character: in
  // the bytes 61 C3 A9 it goes from A9 to C3. The pos > 0 test stops it at the start of malformed
  // text.
  std::size_t pos = s.size() - 1;
  while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  return text::decode_at(s, pos).cp;
}
}  // namespace detail

}  // namespace brelvo::alignment
