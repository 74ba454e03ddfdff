/*
 * Turns the segments a user typed into the time ranges an export keeps. Each start and end is
 * parsed to seconds and clamped to the duration, then the ranges are sorted and merged. Highlight
 * mode keeps the merged ranges themselves; otherwise they are cut out and complement_ranges gives
 * what remains. The first bad segment ends the work with an error text.
 */
#include "core/export/kept_ranges.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "locales/locales.hpp"

namespace brelvo::export_media {
namespace {

std::string_view trim_kept_range_text(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The whole text as a floating-point number, nothing else around it.
bool parse_whole_double(std::string_view s, double& out) {
  if (s.empty()) return false;
  const char c = s.front();
  // strtod would skip leading white space, so it is refused here; "1: 30" is therefore no valid
  // time.
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return false;
  // strtod needs a terminating null, which a view into a longer text does not have.
  const std::string text(s);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // Anything left over refuses the text, such as "12s". "inf" and "nan" do pass, so callers test
  // for finite values themselves.
  if (end != text.c_str() + text.size()) return false;
  // strtod reads hexadecimal floats; time texts are decimal only.
  if (text.find_first_of("xX") != std::string::npos) return false;
  out = v;
  return true;
}

std::string invalid_time(std::string_view text) {
  return locales::message_with_args("export.error.invalid_segment_time", {{"value", std::string(text)}});
}

}  // namespace

Result<double> parse_segment_time(std::string_view text) {
  const auto trimmed = trim_kept_range_text(text);
  if (trimmed.empty()) return err(invalid_time(text));
  double plain = 0.0;
  // Plain seconds. A negative or non-finite number falls through and is refused below as a text
  // with a single part.
  if (parse_whole_double(trimmed, plain) && std::isfinite(plain) && plain >= 0.0) return plain;
  std::vector<std::string_view> parts;
  size_t from = 0;
  while (true) {
    const auto colon = trimmed.find(':', from);
    // An empty piece, as in "1::2" or "1:", is kept as a part and refused when it is parsed.
    parts.push_back(trimmed.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  if (parts.size() != 2 && parts.size() != 3) return err(invalid_time(text));
  double value = 0.0;
  for (const auto part : parts) {
    double v = 0.0;
    if (!parse_whole_double(part, v)) return err(invalid_time(text));
    // "1:02:03.5" goes 1, then 62, then 3723.5. Parts are not held below 60, so "90:00" is 5400
    // seconds.
    value = value * 60.0 + v;
  }
  if (!std::isfinite(value)) return err(invalid_time(text));
  return value;
}

Result<std::vector<TimeRange>> build_export_ranges(ExportMode mode, const std::vector<ExportSegmentInput>& segments,
                                                   double duration) {
  std::vector<TimeRange> ranges;
  ranges.reserve(segments.size());
  for (const auto& segment : segments) {
    BRELVO_TRY(double start, parse_segment_time(segment.start));
    BRELVO_TRY(double end, parse_segment_time(segment.end));
    // Needs a duration of at least 0, as std::clamp is undefined with crossed bounds. With 60 s,
    // 50-90 becomes 50-60, while 70-90 collapses to 60-60 and is refused below.
    start = std::clamp(start, 0.0, duration);
    end = std::clamp(end, 0.0, duration);
    if (end <= start) {
      return err(locales::message_with_args("export.error.invalid_segment_range",
                                            {{"start", segment.start}, {"end", segment.end}}));
    }
    ranges.push_back({start, end});
  }
  // The merge compares each range with the last merged one only, which is enough once starts are
  // in rising order.
  std::stable_sort(ranges.begin(), ranges.end(), [](const TimeRange& a, const TimeRange& b) { return a.start < b.start; });
  std::vector<TimeRange> merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && r.start <= merged.back().end) {
      // The max keeps a range inside an earlier one from shortening it: 0-10 and 2-3 stay 0-10.
      // Touching ranges join as well, 0-5 and 5-8 giving 0-8.
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  if (mode == ExportMode::Highlight) {
    if (merged.empty()) return err(locales::message("export.error.no_segments_for_highlight"));
    return merged;
  }
  // Nothing to cut out means the whole duration is kept, whereas an empty list is an error for a
  // highlight.
  if (merged.empty()) return std::vector<TimeRange>{{0.0, duration}};
  auto kept = complement_ranges(merged, duration);
  if (kept.empty()) return err(locales::message("export.error.no_exportable_segments"));
  return kept;
}

// Walks a cursor along the gaps and expects ranges sorted by start. With a duration of 60, 10-20
// and 30-40 leave 0-10, 20-30 and 40-60.
std::vector<TimeRange> complement_ranges(const std::vector<TimeRange>& ranges, double duration) {
  std::vector<TimeRange> kept;
  double cursor = 0.0;
  for (const auto& r : ranges) {
    // The strict comparison adds no empty range when one starts at 0 or right at the cursor.
    if (cursor < r.start) kept.push_back({cursor, r.start});
    cursor = std::max(cursor, r.end);
  }
  if (cursor < duration) kept.push_back({cursor, duration});
  return kept;
}

}  // namespace brelvo::export_media
