// The timeline formats, declared once: each row below is a format's
// enumerator, its name (the text of requests and results, and of the front
// end's list, which is generated from the command descriptions) and the
// extension of its output file unless the request names one. Everything that
// differs by format is chosen by a switch over `TimelineFormat` without a
// default, compiled with -Wswitch as an error, so a row added here without
// its writer does not build.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/json.hpp"

// X(enumerator, name, extension), in the order the front end lists them.
#define BRELVO_TIMELINE_FORMATS(X)  \
  X(Otio, "otio", "otio")           \
  X(Fcpxml, "fcpxml", "fcpxml")     \
  X(Xmeml, "xml", "xml")            \
  X(Drt, "drt", "drt")              \
  X(Jianying, "jianying", "zip")

namespace brelvo::export_timeline {

#define BRELVO_TIMELINE_FORMAT_ENUMERATOR(id, name, extension) id,
enum class TimelineFormat { BRELVO_TIMELINE_FORMATS(BRELVO_TIMELINE_FORMAT_ENUMERATOR) };
#undef BRELVO_TIMELINE_FORMAT_ENUMERATOR

struct TimelineFormatName {
  TimelineFormat format;
  std::string_view name;
  std::string_view extension;
};

#define BRELVO_TIMELINE_FORMAT_ROW(id, name, extension) TimelineFormatName{TimelineFormat::id, name, extension},
// Every format, in declared order (the row of a format is at its value).
inline constexpr TimelineFormatName kTimelineFormats[] = {BRELVO_TIMELINE_FORMATS(BRELVO_TIMELINE_FORMAT_ROW)};
#undef BRELVO_TIMELINE_FORMAT_ROW

constexpr const TimelineFormatName& timeline_format_row(TimelineFormat format) {
  return kTimelineFormats[static_cast<std::size_t>(format)];
}
constexpr std::string_view timeline_format_name(TimelineFormat format) { return timeline_format_row(format).name; }
constexpr std::string_view timeline_format_extension(TimelineFormat format) {
  return timeline_format_row(format).extension;
}

#define BRELVO_TIMELINE_FORMAT_VARIANT(id, name, extension) {TimelineFormat::id, name},
BRELVO_JSON_ENUM(TimelineFormat, BRELVO_TIMELINE_FORMATS(BRELVO_TIMELINE_FORMAT_VARIANT));
#undef BRELVO_TIMELINE_FORMAT_VARIANT

}  // namespace brelvo::export_timeline
