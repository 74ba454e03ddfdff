#include "core/text/numbers/english_numbers.hpp"

#include <array>

#include <fmt/core.h>

#include "common/regex.hpp"
#include "common/text.hpp"

namespace brelvo::numbers {
namespace {

using regex::Captures;
using regex::Regex;
using transcript::WordTimestamp;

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

std::optional<std::uint64_t> parse_english_number_words(const std::vector<std::string>& pieces) {
  std::uint64_t total = 0;
  std::uint64_t current = 0;
  bool any = false;
  for (const std::string& raw : pieces) {
    const std::string piece = lower_trimmed(raw);
    if (piece == "and") continue;
    any = true;
    if (piece == "a") {
      if (current == 0) current = 1;
    } else if (piece == "hundred") {
      if (__builtin_mul_overflow(current == 0 ? 1 : current, 100u, &current)) return std::nullopt;
    } else if (const auto scale = scale_value(piece)) {
      std::uint64_t part = 0;
      if (__builtin_mul_overflow(current == 0 ? 1 : current, *scale, &part) ||
          __builtin_add_overflow(total, part, &total)) {
        return std::nullopt;
      }
      current = 0;
    } else if (const auto small = english_small_number_value(piece)) {
      if (__builtin_add_overflow(current, *small, &current)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (!any) return std::nullopt;
  std::uint64_t value = 0;
  if (__builtin_add_overflow(total, current, &value)) return std::nullopt;
  return value;
}

std::optional<std::string> english_number_words_to_digits(std::string_view phrase) {
  const std::vector<std::string> pieces = split_pieces(phrase);
  for (size_t p = 0; p < pieces.size(); ++p) {
    if (pieces[p] != "point") continue;
    if (p == 0 || p + 1 == pieces.size()) return std::nullopt;
    const auto integer = parse_english_number_words({pieces.begin(), pieces.begin() + static_cast<long>(p)});
    if (!integer) return std::nullopt;
    std::string fraction;
    for (size_t i = p + 1; i < pieces.size(); ++i) {
      const auto v = english_small_number_value(pieces[i]);
      if (!v) return std::nullopt;
      fraction += fmt::format("{}", *v);
    }
    return fmt::format("{}.{}", *integer, fraction);
  }
  const auto value = parse_english_number_words(pieces);
  if (!value) return std::nullopt;
  return fmt::format("{}", *value);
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
  std::string s =
      bet_pattern().replace_all_with(input, [](const Captures& caps) { return bet_digit(caps.get(1)->text) + "-bet"; });
  {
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
      WordTimestamp w = words[i];
      w.word = apply_english_number_rules(w.word);
      out.push_back(std::move(w));
      ++i;
      continue;
    }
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
    merged.word = *digits;
    merged.start = words[i].start;
    merged.end = words[run_end - 1].end;
    size_t next = run_end;
    if (unit_follows) {
      const std::string unit = lower_trimmed(words[run_end].word);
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
    out.push_back(std::move(merged));
    i = next;
  }
  return out;
}

}  // namespace brelvo::numbers
