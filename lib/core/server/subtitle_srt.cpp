// The SRT file the plug-in imports after clips went in with their subtitles.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "common/text.hpp"
#include "core/server/davinci_records.hpp"
#include "locales/locales.hpp"

namespace brelvo::server {
namespace {

constexpr char32_t kBreakPunctuation[] = {0x002C, 0x002E, 0x003F, 0x037E, 0x055E, 0x0589, 0x060C, 0x061F,
                                          0x0964, 0x0965, 0x3001, 0x3002, 0xFF0C, 0xFF0E, 0xFF1F, 0xFF61};

bool srt_numeric(char32_t c) { return (c >= U'0' && c <= U'9') || text::is_numeric(c); }

// Milliseconds, half away from zero; negative values (and not-a-number) 0.
std::uint64_t srt_ms(double seconds) {
  const double ms = text::round_half_away_from_zero(seconds * 1000.0);
  if (!(ms > 0.0)) return 0;
  if (ms >= 1.8e19) return UINT64_MAX;
  return static_cast<std::uint64_t>(ms);
}

std::string trimmed(const std::u32string& s) { return std::string(text::trim(text::encode(s))); }

// The lines of a subtitle text, trimmed, without the empty ones. Every line
// break an SRT reader may take for one ends a line here (CR, VT, FF, NEL and
// the Unicode line and paragraph separators as well as LF), and NUL bytes
// are dropped: a cue's text can then never hold a blank line or a line
// break, so no text can end its cue early or start a cue of its own with
// times it made up.
std::vector<std::u32string> srt_lines(std::string_view subtitle_text) {
  std::vector<std::u32string> out;
  std::u32string line;
  auto keep = [&] {
    std::u32string t = text::decode(text::trim(text::encode(line)));
    if (!t.empty()) out.push_back(std::move(t));
    line.clear();
  };
  for (char32_t c : text::decode(subtitle_text)) {
    if (c == U'\0') continue;
    if (c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x85 || c == 0x2028 || c == 0x2029) {
      keep();
      continue;
    }
    line.push_back(c);
  }
  keep();
  return out;
}

// The clauses of a subtitle text, trailing punctuation kept.
std::vector<std::u32string> srt_clauses(std::string_view subtitle_text) {
  std::vector<std::u32string> out;
  auto keep = [&](const std::u32string& seg) {
    std::string t = trimmed(seg);
    if (!t.empty()) out.push_back(text::decode(t));
  };
  for (const std::u32string& line : srt_lines(subtitle_text)) {
    std::u32string seg;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char32_t c = line[i];
      seg.push_back(c);
      if (!is_subtitle_break_punctuation(c)) continue;
      const bool has_next = i + 1 < line.size();
      if (has_next && is_subtitle_break_punctuation(line[i + 1])) continue;
      const bool number_sep = (c == U',' || c == U'.' || c == 0xFF0E) && i > 0 && srt_numeric(line[i - 1]) &&
                              has_next && srt_numeric(line[i + 1]);
      if (number_sep) continue;
      // Nor does a full stop inside a word: U.S., e.g., brelvo.com.
      const bool in_word = (c == U'.' || c == 0xFF0E) && i > 0 && text::is_alphabetic(line[i - 1]) && has_next &&
                           text::is_alphabetic(line[i + 1]);
      if (in_word) continue;
      keep(seg);
      seg.clear();
    }
    keep(seg);
  }
  std::erase_if(out, [](const std::u32string& c) {
    return std::all_of(c.begin(), c.end(), [](char32_t ch) { return is_subtitle_break_punctuation(ch); });
  });
  return out;
}

std::string without_trailing_break(std::u32string clause) {
  while (!clause.empty() && is_subtitle_break_punctuation(clause.back())) clause.pop_back();
  return text::encode(clause);
}

std::string srt_ms_text(std::uint64_t ms) {
  return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60, ms % 1000);
}

}  // namespace

bool is_subtitle_break_punctuation(char32_t c) {
  return std::find(std::begin(kBreakPunctuation), std::end(kBreakPunctuation), c) != std::end(kBreakPunctuation);
}

std::string format_srt_timestamp(double seconds) { return srt_ms_text(srt_ms(seconds)); }


Result<std::string> build_subtitle_srt(const std::vector<DavinciSubtitle>& subtitles) {
  auto invalid = [] { return Error{locales::message("socket.error.subtitle_mapping_invalid")}; };
  for (const DavinciSubtitle& s : subtitles) {
    if (!std::isfinite(s.start_seconds) || !std::isfinite(s.end_seconds) || s.start_seconds < 0.0 ||
        !(s.end_seconds > s.start_seconds) || s.end_seconds > kMaxTimelineSeconds ||
        !(text::round_half_away_from_zero(s.end_seconds * 1000.0) >
          text::round_half_away_from_zero(s.start_seconds * 1000.0)) ||
        srt_lines(s.text).empty()) {
      return invalid();
    }
  }
  std::vector<const DavinciSubtitle*> order;
  for (const DavinciSubtitle& s : subtitles) order.push_back(&s);
  std::stable_sort(order.begin(), order.end(),
                   [](const DavinciSubtitle* a, const DavinciSubtitle* b) { return a->start_seconds < b->start_seconds; });
  std::string out;
  std::uint64_t counter = 0;
  for (const DavinciSubtitle* s : order) {
    std::vector<std::u32string> clauses = srt_clauses(s->text);
    const std::uint64_t start_ms = srt_ms(s->start_seconds);
    const std::uint64_t end_ms = srt_ms(s->end_seconds);
    const std::uint64_t duration = end_ms - start_ms;
    if (duration < clauses.size()) {
      std::u32string joined;
      for (std::size_t i = 0; i < clauses.size(); ++i) {
        if (i) joined.push_back(U' ');
        joined += clauses[i];
      }
      clauses = {joined};
    }
    if (clauses.empty()) continue;
    std::uint64_t total = 0;
    for (const auto& c : clauses) total += c.size();
    std::uint64_t cursor = start_ms;
    std::uint64_t sum = 0;
    const std::size_t k = clauses.size();
    for (std::size_t i = 0; i < k; ++i) {
      sum += clauses[i].size();
      std::uint64_t end = end_ms;
      if (i + 1 < k) {
        const double share = text::round_half_away_from_zero(static_cast<double>(duration) * static_cast<double>(sum) /
                                                             static_cast<double>(total)) +
                             static_cast<double>(start_ms);
        end = share <= 0.0 ? 0 : static_cast<std::uint64_t>(share);
        end = std::max(end, cursor + 1);
        end = std::min<std::uint64_t>(end, end_ms - (k - 1 - i));
      }
      ++counter;
      out += fmt::format("{}\n{} --> {}\n{}\n\n", counter, srt_ms_text(cursor),
                         srt_ms_text(end), without_trailing_break(clauses[i]));
      cursor = end;
    }
  }
  if (out.empty()) return invalid();
  return out;
}

}  // namespace brelvo::server
