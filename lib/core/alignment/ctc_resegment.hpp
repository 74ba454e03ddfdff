// Re-segmentation of aligned transcript segments into subtitle-sized pieces,
// and the settings and small text utilities it reads.
//
// `resegment_segment_at_ctc_breaks` cuts a segment whose words carry CTC
// timings at the best word boundaries: pauses, clause punctuation, growing
// length and duration, and (English, Japanese) word seams. It never fails and
// never loses text: the pieces hold the input's words, in order, and a cut
// whose texts would not add up to the input's text is dropped in favour of
// the input. Accepted breaks (and, with ZEBONE_CTC_BREAK_DEBUG, the gap
// statistics and the rejected last candidate) are written to standard error
// as "[CTC_BREAK] ..." lines.
//
// `split_words_with_context` walks a word list lazily, handing each word with
// the neighbouring characters to a sentence splitter supplied by the caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "models/transcripts/transcript.hpp"

namespace brelvo::alignment {

// Tunables of one language profile. With the Japanese profile, `unit_counts`
// and `min_piece_units` count the non-whitespace characters of the units'
// texts; the windows always count units.
struct CtcBreakProfile {
  std::array<double, 4> gap_ms{};              // gap-score breakpoints G1..G4
  std::array<double, 3> duration_ms{};         // D1 (target), D2 (cut above), D3 (full pressure)
  std::array<std::uint64_t, 3> unit_counts{};  // L1, L2, L3 on the same plan
  std::uint64_t min_piece_units = 0;
  std::uint64_t window_before = 0;
  std::uint64_t window_after = 0;
};

struct CtcResegmentConfig {
  CtcBreakProfile english;
  CtcBreakProfile japanese;
  CtcBreakProfile other;
  double min_piece_ms = 700.0;
  bool enabled = true;
  bool use_punctuation = true;
  bool use_linguistic = true;
  bool debug = false;

  // The defaults; `debug` is true when ZEBONE_CTC_BREAK_DEBUG is set to
  // anything but "0" (an empty value counts as set).
  CtcResegmentConfig();
};

// One content word with the punctuation-only words after it; times in
// seconds, end >= start.
struct CtcBreakUnit {
  std::string text;
  std::size_t first_word = 0;
  std::size_t end_word = 0;  // exclusive
  double start = 0.0;
  double end = 0.0;
};

// Characters that are not Unicode White_Space.
std::uint64_t count_non_whitespace_chars(std::string_view text);
// Characters that `is_cjk_ideograph` accepts.
std::uint64_t count_cjk_ideographs(std::string_view text);
// Appends round(max(next.start - prev.end, 0) * 1000) for every adjacent pair.
void unit_gaps_ms(std::span<const CtcBreakUnit> units, std::vector<double>& out);
// min(start, min over i of max(v[i], v[i+1])), NaN operands ignored.
double min_adjacent_max(std::span<const double> values, double start);

// The segment cut into one or more pieces (the input itself when no cut is
// made). `language` is the transcription's language code ("en", "ja-JP",
// "auto", ...).
std::vector<transcript::Segment> resegment_segment_at_ctc_breaks(const transcript::Segment& segment,
                                                                 std::string_view language);

// A lazy walk over `words`: for word i, `splitter(copy of word i, character
// before, character after)` is called and its pieces are yielded in order.
// The character before is the last character of the nearest earlier word
// with a non-empty text, the one after the first character of the nearest
// later such word (none at either end); neighbours always come from `words`.
// `words` must outlive the walk.
template <class Splitter>
class SplitWordsWithContext {
 public:
  using Pieces =
      std::invoke_result_t<Splitter&, transcript::WordTimestamp, std::optional<char32_t>, std::optional<char32_t>>;
  using Piece = typename Pieces::value_type;

  SplitWordsWithContext(const std::vector<transcript::WordTimestamp>& words, Splitter splitter)
      : words_(&words), splitter_(std::move(splitter)) {}

  // The next piece, or none when every word has been split.
  std::optional<Piece> next() {
    while (pos_ >= pieces_.size()) {
      if (word_ >= words_->size()) return std::nullopt;
      pieces_ = splitter_((*words_)[word_], before(word_), after(word_));
      pos_ = 0;
      ++word_;
    }
    return std::move(pieces_[pos_++]);
  }

 private:
  std::optional<char32_t> before(std::size_t i) const {
    for (std::size_t k = i; k-- > 0;) {
      if (auto c = last_char((*words_)[k].word)) return c;
    }
    return std::nullopt;
  }
  std::optional<char32_t> after(std::size_t i) const {
    for (std::size_t k = i + 1; k < words_->size(); ++k) {
      if (auto c = first_char((*words_)[k].word)) return c;
    }
    return std::nullopt;
  }
  static std::optional<char32_t> first_char(const std::string& s);
  static std::optional<char32_t> last_char(const std::string& s);

  const std::vector<transcript::WordTimestamp>* words_;
  Splitter splitter_;
  Pieces pieces_{};
  std::size_t pos_ = 0;
  std::size_t word_ = 0;
};

namespace detail {
std::optional<char32_t> first_char_of(const std::string& s);
std::optional<char32_t> last_char_of(const std::string& s);
}  // namespace detail

template <class Splitter>
std::optional<char32_t> SplitWordsWithContext<Splitter>::first_char(const std::string& s) {
  return detail::first_char_of(s);
}
template <class Splitter>
std::optional<char32_t> SplitWordsWithContext<Splitter>::last_char(const std::string& s) {
  return detail::last_char_of(s);
}

template <class Splitter>
SplitWordsWithContext<Splitter> split_words_with_context(const std::vector<transcript::WordTimestamp>& words,
                                                         Splitter splitter) {
  return SplitWordsWithContext<Splitter>(words, std::move(splitter));
}

}  // namespace brelvo::alignment
