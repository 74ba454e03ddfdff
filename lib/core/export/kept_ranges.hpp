// Time texts of the export requests and the ranges they name. The media and
// the timeline exports keep the same ranges of the same request: clamped
// into the media, sorted, overlapping and touching ones merged
// (`build_export_ranges`). Every failure is a catalogue text that quotes the
// segment's texts as received.
#pragma once

#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "core/export/export_requests.hpp"

namespace brelvo::export_media {

// One range in seconds, start < end.
struct TimeRange {
  double start = 0.0;
  double end = 0.0;
};

// "12.5", "1e1" (a finite, non-negative decimal number) or "mm:ss" /
// "hh:mm:ss" with each part a number ("1:02.5"); surrounding white space is
// ignored. Otherwise "export.error.invalid_segment_time" with the text as
// received.
Result<double> parse_segment_time(std::string_view text);

// The kept ranges of an export: every segment clamped into [0, duration]
// (an empty one fails with "export.error.invalid_segment_range"), sorted,
// overlapping and touching ones merged; highlight mode keeps them (none:
// "export.error.no_segments_for_highlight"), delete mode keeps the rest
// (no segments: the whole file; nothing left:
// "export.error.no_exportable_segments").
Result<std::vector<TimeRange>> build_export_ranges(ExportMode mode, const std::vector<ExportSegmentInput>& segments,
                                                   double duration);

// What remains of [0, duration] once the checked `ranges` are cut out.
std::vector<TimeRange> complement_ranges(const std::vector<TimeRange>& ranges, double duration);

}  // namespace brelvo::export_media
