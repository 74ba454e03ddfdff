/*
 * Finds spoken English numbers in plain text or in a list of timed words and writes them as
 * digits. Both paths meet in english_number_words_to_digits, which splits a phrase into pieces and
 * feeds them to a NumberReader, a small state machine that takes one word at a time. The text path
 * applies regular expressions in a fixed order, the later ones working on what the earlier ones
 * wrote. The word path gathers runs itself and carries over the timing of the words it merges. A
 * phrase that cannot be read stays in its own words.
 */
#include "core/text/numbers/english_numbers.hpp"

#include <algorithm>
#include <array>

#include <fmt/core.h>

#include "common/regex.hpp"
#include "common/text.hpp"

namespace brelvo::numbers {
namespace {

using regex::Captures;
using regex::Regex;
using transcript::WordTimestamp;

// Position carries the value, through small_value_at: entries 0 to 19 stand for themselves and
// those from 20 on for tens, so fifty at index 23 is (23 - 18) * 10 = 50. The order must not
// change.
constexpr std::array<std::string_view, 28> kSmallNumbers = {
    "zero",   "one",    "two",    "three",    "four",     "five",    "six",     "seven",     "eight",    "nine",
    "ten",    "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen",
    "twenty", "thirty", "forty",  "fifty",    "sixty",    "seventy", "eighty",  "ninety"};

std::uint64_t small_value_at(size_t index) { return index < 20 ? index : (index - 18) * 10; }

std::string lower_trimmed(std::string_view s) {
  std::string out(text::trim(s));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::uint64_t> scale_value(std::string_view w) {
  if (w == "hundred") return 100;
  if (w == "thousand") return 1'000;
  if (w == "million") return 1'000'000;
  if (w == "billion") return 1'000'000'000;
  return std::nullopt;
}

const Regex& bet_pattern() {
  static const Regex re = regex::compile_builtin(R"((?i)\b(three|four|five|3|4|5)[\s-]+(?:bet|bid|bit)\b)");
  return re;
}
// The closing \b keeps "six" from matching the front of "sixteen". A trailing "point" with no
// number after it can be part of the match; english_number_words_to_digits then refuses the phrase
// and the text stays.
const Regex& number_words_pattern() {
  static const Regex re = [] {
    constexpr std::string_view kWords =
        "zero|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve|thirteen|fourteen|fifteen|sixteen|"
        "seventeen|eighteen|nineteen|twenty|thirty|forty|fifty|sixty|seventy|eighty|ninety|hundred|thousand|"
        "million|billion";
    return regex::compile_builtin(fmt::format(
        R"((?i)\b(?:a[\s-]+hundred|(?:{}))(?:[\s-]+(?:and[\s-]+)?(?:{}))*(?:[\s-]+point(?:[\s-]+(?:zero|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve|thirteen|fourteen|fifteen|sixteen|seventeen|eighteen|nineteen|twenty|thirty|forty|fifty|sixty|seventy|eighty|ninety))*)?\b)",
        kWords, kWords));
  }();
  return re;
}
const Regex& unit_pattern() {
  static const Regex re = regex::compile_builtin(
      R"((?i)^\s*(?:%|percent(?:age)?\b|k\b|x\b|dollars?\b|cents?\b|big\s+blinds?\b|blinds?\b|bb\b|bets?\b|bits?\b|bytes?\b|seconds?\b|minutes?\b|hours?\b|players?\b|hands?\b|cards?\b|sims?\b|times?\b))");
  return re;
}
const Regex& percent_pattern() {
  static const Regex re = regex::compile_builtin(R"((?i)\b(\d+(?:\.\d+)?)\s+(?:percent|percentage)\b)");
  return re;
}
const Regex& k_pattern() {
  static const Regex re = regex::compile_builtin(R"((?i)\b(\d+(?:\.\d+)?)\s+k\b)");
  return re;
}
const Regex& x_pattern() {
  static const Regex re = regex::compile_builtin(R"((?i)\b(\d+(?:\.\d+)?)\s+x\b)");
  return re;
}
const Regex& percent_letter_pattern() {
  static const Regex re = regex::compile_builtin(R"(%(?P<next>[A-Za-z]))");
  return re;
}

std::string bet_digit(std::string_view word) {
  const std::string w = lower_trimmed(word);
  if (w == "three") return "3";
  if (w == "four") return "4";
  if (w == "five") return "5";
  return w;
}

// The word path's units; unit_pattern serves the text path, so a new unit has to be added to both
// to work in both. A word must equal an entry once trimmed and lower-cased, so "percent" with a
// comma attached does not count.
constexpr std::array<std::string_view, 33> kUnitWords = {
    "k",      "x",       "bb",     "bet",     "bid",     "bit",       "sim",     "sims",   "cent",
    "cents",  "bits",    "byte",   "bytes",   "hour",    "hours",     "hand",    "hands",  "card",
    "cards",  "time",    "times",  "blind",   "blinds",  "dollar",    "dollars", "second", "seconds",
    "minute", "minutes", "player", "players", "percent", "percentage"};

bool is_unit_word(const std::vector<WordTimestamp>& words, size_t i) {
  const std::string w = lower_trimmed(words[i].word);
  for (const auto u : kUnitWords) {
    if (w == u) return true;
  }
  if (w == "big" && i + 1 < words.size()) {
    const std::string after = lower_trimmed(words[i + 1].word);
    return after == "blind" || after == "blinds";
  }
  return false;
}

std::vector<std::string> split_pieces(std::string_view phrase) {
  std::vector<std::string> pieces;
  std::string current;
  const std::string lowered = lower_trimmed(phrase);
  const std::string_view s(lowered);
  for (size_t i = 0; i < s.size();) {
    const auto d = text::decode_at(s, i);
    if (d.cp == U'-' || text::is_whitespace(d.cp)) {
      // Clearing after the move puts the string back in a known state. Testing for empty first
      // means that neighbouring separators, as in "twenty - five", give no empty piece.
      if (!current.empty()) pieces.push_back(std::move(current));
      current.clear();
    } else {
      current.append(s.substr(i, d.len));
    }
    i += d.len;
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

}  // namespace

std::optional<std::uint64_t> english_small_number_value(std::string_view word) {
  const std::string w = lower_trimmed(word);
  for (size_t i = 0; i < kSmallNumbers.size(); ++i) {
    if (w == kSmallNumbers[i]) return small_value_at(i);
  }
  return std::nullopt;
}

bool is_english_number_word(std::string_view word) {
  return english_small_number_value(word).has_value() || scale_value(lower_trimmed(word)).has_value();
}

bool is_point_or_and(std::string_view word) {
  const std::string w = lower_trimmed(word);
  return w == "point" || w == "and";
}

namespace {

// What the part of a number below a thousand holds so far: it says which
// words may come next ("twenty" takes a unit, "hundred" takes anything
// below a hundred, "five" or "twelve" take only "hundred" or a scale).
enum class Below { kEmpty, kSmall, kTens, kHundred, kClosed };

// Reads number words into one number the way English writes one. Each word
// either continues the number or does not fit it; separate numbers side by
// side ("one two", "nineteen ninety") are never added together.
class NumberReader {
 public:
  // kTaken means the word is now part of the number. kNoFit leaves the reader's state untouched,
  // so value() can still be asked and the word offered to a fresh reader. kInvalid makes
  // read_numbers give up the whole phrase.
  enum class Step { kTaken, kNoFit, kInvalid };

  // Takes one trimmed, lower-case piece. "two thousand three hundred and five" runs like this: 2
  // goes to current_, "thousand" moves 2000 to total_, 3 and "hundred" make current_ 300, "and"
  // sets its flag, 5 makes 305, and value() returns 2305.
  Step take(const std::string& piece) {
    if (piece == "and") {
      // Only after "hundred" or a scale, before the rest of the number.
      if (pending_and_ || !(below_ == Below::kHundred || (below_ == Below::kEmpty && total_ > 0)))
        return Step::kInvalid;
      pending_and_ = true;
      return Step::kTaken;
    }
    // After zero, a further number word starts a new number: "zero five" is read as 0 and 5, and
    // digits_of writes 05.
    if (below_ == Below::kClosed) return Step::kNoFit;
    if (piece == "a") {
      if (below_ != Below::kEmpty || pending_and_) return Step::kNoFit;
      current_ = 1;
      below_ = Below::kSmall;
      any_ = true;
      return Step::kTaken;
    }
    if (piece == "hundred") {
      if (pending_and_ || current_ >= 100 || (below_ == Below::kEmpty && total_ > 0)) return Step::kNoFit;
      // A bare "hundred" counts as one hundred; "nineteen hundred" is 19 * 100 = 1900. The test
      // above keeps a second "hundred" from multiplying again.
      current_ = std::max<std::uint64_t>(current_, 1) * 100;
      below_ = Below::kHundred;
      any_ = true;
      return Step::kTaken;
    }
    if (const auto scale = scale_value(piece)) {
      if (pending_and_ || (last_scale_ != 0 && *scale >= last_scale_) || (below_ == Below::kEmpty && total_ > 0))
        return Step::kNoFit;
      std::uint64_t part = 0;
      if (__builtin_mul_overflow(std::max<std::uint64_t>(current_, 1), *scale, &part) ||
          __builtin_add_overflow(total_, part, &total_))
        return Step::kInvalid;
      // The group is closed and a new one starts from zero. last_scale_ makes scales fall from
      // left to right: "three thousand" fits after "two million", but "million" after "two
      // thousand three" does not.
      current_ = 0;
      last_scale_ = *scale;
      below_ = Below::kEmpty;
      any_ = true;
      return Step::kTaken;
    }
    const auto small = english_small_number_value(piece);
    if (!small) return Step::kInvalid;
    if (*small == 0) {
      // Zero is a number only on its own.
      if (any_ || pending_and_) return Step::kNoFit;
      below_ = Below::kClosed;
      any_ = true;
      return Step::kTaken;
    }
    const bool tens = *small >= 20;
    // Tens take a unit from 1 to 9, so "twenty five" is 25, while "ninety" after "nineteen" does
    // not fit and begins a new number.
    const bool fits = below_ == Below::kEmpty || below_ == Below::kHundred || (below_ == Below::kTens && *small < 10);
    if (!fits) return Step::kNoFit;
    current_ += *small;
    below_ = below_ == Below::kTens ? Below::kSmall : (tens ? Below::kTens : Below::kSmall);
    pending_and_ = false;
    any_ = true;
    return Step::kTaken;
  }

  // The number read, or nothing when nothing was read or an "and" waits.
  std::optional<std::uint64_t> value() const {
    if (!any_ || pending_and_) return std::nullopt;
    std::uint64_t v = 0;
    if (__builtin_add_overflow(total_, current_, &v)) return std::nullopt;
    return v;
  }

 private:
  // total_ holds the groups already closed by a scale, current_ the group being read. any_ tells a
  // zero that was read from nothing read at all.
  std::uint64_t total_ = 0;
  std::uint64_t current_ = 0;
  std::uint64_t last_scale_ = 0;
  Below below_ = Below::kEmpty;
  bool pending_and_ = false;
  bool any_ = false;
};

// The numbers that the pieces say one after another, each as English
// writes a number; nothing when a piece is no number word or an "and" is
// out of place.
std::optional<std::vector<std::uint64_t>> read_numbers(const std::vector<std::string>& pieces) {
  std::vector<std::uint64_t> numbers;
  NumberReader reader;
  for (const std::string& raw : pieces) {
    const std::string piece = lower_trimmed(raw);
    NumberReader::Step step = reader.take(piece);
    // The number so far is finished and the same word opens the next one. If an "and" is still
    // waiting, value() is empty and the phrase is refused.
    if (step == NumberReader::Step::kNoFit) {
      const auto v = reader.value();
      if (!v) return std::nullopt;
      numbers.push_back(*v);
      reader = NumberReader();
      step = reader.take(piece);
    }
    if (step != NumberReader::Step::kTaken) return std::nullopt;
  }
  const auto v = reader.value();
  if (!v) return std::nullopt;
  numbers.push_back(*v);
  return numbers;
}

// One number as its digits; numbers said one after another (a phone
// number, a code, a year said in two halves) as their digits in order, when
// each is below a hundred. Anything else is not read.
std::optional<std::string> digits_of(const std::vector<std::string>& pieces) {
  const auto numbers = read_numbers(pieces);
  if (!numbers) return std::nullopt;
  if (numbers->size() == 1) return fmt::format("{}", numbers->front());
  std::string out;
  for (const std::uint64_t n : *numbers) {
    // "nineteen ninety four" gives 19 and 94, so 1994. In "one hundred two hundred" the first
    // number is read as 102, so the phrase is refused.
    if (n >= 100) return std::nullopt;
    out += fmt::format("{}", n);
  }
  return out;
}

}  // namespace

std::optional<std::uint64_t> parse_english_number_words(const std::vector<std::string>& pieces) {
  const auto numbers = read_numbers(pieces);
  if (!numbers || numbers->size() != 1) return std::nullopt;
  return numbers->front();
}

std::optional<std::string> english_number_words_to_digits(std::string_view phrase) {
  const std::vector<std::string> pieces = split_pieces(phrase);
  for (size_t p = 0; p < pieces.size(); ++p) {
    if (pieces[p] != "point") continue;
    // Digits are needed on both sides, so "point five" and "five point" stay words.
    if (p == 0 || p + 1 == pieces.size()) return std::nullopt;
    const auto integer = digits_of({pieces.begin(), pieces.begin() + static_cast<long>(p)});
    if (!integer) return std::nullopt;
    std::string fraction;
    for (size_t i = p + 1; i < pieces.size(); ++i) {
      const auto v = english_small_number_value(pieces[i]);
      if (!v) return std::nullopt;
      // The values are set side by side, which keeps zeros: "three point zero five" gives 3.05. A
      // second "point" has no small value and ends the attempt.
      fraction += fmt::format("{}", *v);
    }
    return fmt::format("{}.{}", *integer, fraction);
  }
  return digits_of(pieces);
}

bool is_confident_english_number_phrase(std::string_view phrase) {
  const std::string lowered = lower_trimmed(phrase);
  size_t pieces = 0;
  bool in_piece = false;
  for (size_t i = 0; i < lowered.size();) {
    const auto d = text::decode_at(lowered, i);
    const bool space = text::is_whitespace(d.cp);
    if (!space && !in_piece) ++pieces;
    in_piece = !space;
    i += d.len;
  }
  if (pieces >= 2) return true;
  if (lowered.find('-') != std::string::npos) return true;
  for (const std::string_view w : {"hundred", "thousand", "million", "billion", "point"}) {
    if (lowered.find(w) != std::string::npos) return true;
  }
  return false;
}

std::string apply_english_number_rules(std::string_view input) {
  // This rule has to run before the number words: "bet" is also a unit, so "three bet" would
  // otherwise become "3 bet", without the hyphen.
  std::string s =
      bet_pattern().replace_all_with(input, [](const Captures& caps) { return bet_digit(caps.get(1)->text) + "-bet"; });
  {
    // The match offsets refer to this string, so it is kept apart from s, which receives the
    // result.
    const std::string subject = std::move(s);
    s = number_words_pattern().replace_all_with(subject, [&](const Captures& caps) {
      const regex::Match m = caps.whole();
      const bool unit_follows = unit_pattern().is_match(std::string_view(subject).substr(m.end));
      if (is_confident_english_number_phrase(m.text) || unit_follows) {
        if (auto digits = english_number_words_to_digits(m.text)) return *std::move(digits);
      }
      return std::string(m.text);
    });
  }
  // These rules need digits, so they come after the number words: "five percent" is "5 percent" by
  // now and becomes "5%".
  s = percent_pattern().replace_all(s, "$1%");
  s = k_pattern().replace_all(s, "${1}K");
  s = x_pattern().replace_all(s, "${1}x");
  return percent_letter_pattern().replace_all(s, "% $next");
}

std::vector<WordTimestamp> convert_english_word_runs(const std::vector<WordTimestamp>& words) {
  std::vector<WordTimestamp> out;
  out.reserve(words.size());
  size_t i = 0;
  while (i < words.size()) {
    size_t run_end = i;  // one past the run's last number word
    if (is_english_number_word(words[i].word)) {
      run_end = i + 1;
    } else if (lower_trimmed(words[i].word) == "a" && i + 1 < words.size() &&
               lower_trimmed(words[i + 1].word) == "hundred") {
      run_end = i + 2;
    }
    if (run_end == i) {
      // A word outside a run still gets the text rules, which is how "twenty-five", written as one
      // word, becomes 25.
      WordTimestamp w = words[i];
      w.word = apply_english_number_rules(w.word);
      out.push_back(std::move(w));
      ++i;
      continue;
    }
    // "point" and "and" only bridge: run_end moves when a number word follows them, so in "five
    // and then" the run ends at "five".
    for (size_t k = run_end; k < words.size(); ++k) {
      if (is_english_number_word(words[k].word)) {
        run_end = k + 1;
      } else if (!is_point_or_and(words[k].word)) {
        break;
      }
    }

    const bool unit_follows = run_end < words.size() && is_unit_word(words, run_end);
    std::string run_text;
    for (size_t k = i; k < run_end; ++k) {
      if (k > i) run_text += ' ';
      run_text.append(text::trim(words[k].word));
    }
    std::optional<std::string> digits;
    if (unit_follows || is_confident_english_number_phrase(run_text)) digits = english_number_words_to_digits(run_text);
    if (!digits) {
      out.insert(out.end(), words.begin() + static_cast<long>(i), words.begin() + static_cast<long>(run_end));
      i = run_end;
      continue;
    }

    WordTimestamp merged;
    // The blanks around the run are the word boundaries a recogniser wrote.
    const std::string_view first = words[i].word;
    const std::string_view last = words[run_end - 1].word;
    // The leading blank of the first word is put back, so "twenty" and "five" with a blank before
    // each become 25 with one blank before it.
    merged.word = std::string(first.substr(0, first.size() - text::trim_start(first).size())) + *digits;
    const std::string trail(last.substr(text::trim_end(last).size()));
    merged.start = words[i].start;
    merged.end = words[run_end - 1].end;
    size_t next = run_end;
    if (unit_follows) {
      const std::string unit = lower_trimmed(words[run_end].word);
      // x, k, percent and the bet words are taken into the number. Other units, such as "dollars",
      // confirm it but stay a word of their own.
      std::optional<std::string> suffix;
      if (unit == "x") {
        suffix = "x";
      } else if (unit == "k") {
        suffix = "K";
      } else if ((unit == "bet" || unit == "bid" || unit == "bit") &&
                 (*digits == "3" || *digits == "4" || *digits == "5")) {
        suffix = "-bet";
      } else if (unit == "percent" || unit == "percentage") {
        suffix = "%";
      }
      if (suffix) {
        merged.word += *suffix;
        merged.end = words[run_end].end;
        next = run_end + 1;
      }
    }
    const std::string_view after = words[next - 1].word;
    // The trailing blank is that of the last word used, which is the unit when one was taken in.
    merged.word += next == run_end ? trail : std::string(after.substr(text::trim_end(after).size()));
    out.push_back(std::move(merged));
    i = next;
  }
  return out;
}

}  // namespace brelvo::numbers
