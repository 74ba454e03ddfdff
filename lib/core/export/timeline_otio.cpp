// The OpenTimelineIO document: typed records whose members are written in
// their declared order, pretty-printed.
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "core/export/timeline_export.hpp"
#include "core/stores/pretty_json.hpp"

namespace brelvo::export_timeline {
namespace otio {

struct RationalTimeOtio {
  std::string schema = "RationalTime.1";
  double value = 0.0;
  double rate = 30.0;
};
BRELVO_JSON_RECORD(RationalTimeOtio, json::field<&Self::schema>("OTIO_SCHEMA"), json::field<&Self::value>("value"),
                   json::field<&Self::rate>("rate"));

struct TimeRangeOtio {
  std::string schema = "TimeRange.1";
  RationalTimeOtio start_time;
  RationalTimeOtio duration;
};
BRELVO_JSON_RECORD(TimeRangeOtio, json::field<&Self::schema>("OTIO_SCHEMA"),
                   json::field<&Self::start_time>("start_time"), json::field<&Self::duration>("duration"));

struct ExternalReferenceOtio {
  std::string schema = "ExternalReference.1";
  std::string target_url;
  TimeRangeOtio available_range;
};
BRELVO_JSON_RECORD(ExternalReferenceOtio, json::field<&Self::schema>("OTIO_SCHEMA"),
                   json::field<&Self::target_url>("target_url"),
                   json::field<&Self::available_range>("available_range"));

struct MediaReferencesOtio {
  ExternalReferenceOtio default_media;
};
BRELVO_JSON_RECORD(MediaReferencesOtio, json::field<&Self::default_media>("DEFAULT_MEDIA"));

struct ClipOtio {
  std::string schema = "Clip.2";
  std::string name;
  MediaReferencesOtio media_references;
  std::string active_media_reference_key = "DEFAULT_MEDIA";
  TimeRangeOtio source_range;
};
BRELVO_JSON_RECORD(ClipOtio, json::field<&Self::schema>("OTIO_SCHEMA"), json::field<&Self::name>("name"),
                   json::field<&Self::media_references>("media_references"),
                   json::field<&Self::active_media_reference_key>("active_media_reference_key"),
                   json::field<&Self::source_range>("source_range"));

struct TrackOtio {
  std::string schema = "Track.1";
  std::string name;
  std::string kind;
  std::vector<ClipOtio> children;
};
BRELVO_JSON_RECORD(TrackOtio, json::field<&Self::schema>("OTIO_SCHEMA"), json::field<&Self::name>("name"),
                   json::field<&Self::kind>("kind"), json::field<&Self::children>("children"));

struct StackOtio {
  std::string schema = "Stack.1";
  std::vector<TrackOtio> children;
};
BRELVO_JSON_RECORD(StackOtio, json::field<&Self::schema>("OTIO_SCHEMA"), json::field<&Self::children>("children"));

struct TimelineOtio {
  std::string schema = "Timeline.1";
  std::string name;
  StackOtio tracks;
};
BRELVO_JSON_RECORD(TimelineOtio, json::field<&Self::schema>("OTIO_SCHEMA"), json::field<&Self::name>("name"),
                   json::field<&Self::tracks>("tracks"));

// Whole frames when the time is within a millionth of one, else three decimals.
double snap_rational_value(double seconds, double rate) {
  const double v = seconds * rate;
  const double r = text::round_half_away_from_zero(v);
  if (std::fabs(v - r) < 0.000001) return r;
  return text::round_half_away_from_zero(v * 1000.0) / 1000.0;
}

RationalTimeOtio rational(double seconds, double rate) {
  return {"RationalTime.1", snap_rational_value(seconds, rate), rate};
}

}  // namespace otio

std::string render_otio(const TimelineInput& in) {
  using namespace otio;
  const double rate = in.media.fps;
  TrackOtio track;
  track.name = in.media.has_video ? "Video Track" : "Audio Track";
  track.kind = in.media.has_video ? "Video" : "Audio";
  ExternalReferenceOtio reference;
  reference.target_url = in.media_url;
  reference.available_range.start_time = rational(0.0, rate);
  reference.available_range.duration = rational(in.media.duration, rate);
  for (std::size_t i = 0; i < in.ranges.size(); ++i) {
    const auto& r = in.ranges[i];
    ClipOtio clip;
    clip.name = in.ranges.size() == 1 ? in.clip_name : numbered_clip_name(in.clip_name, i + 1);
    clip.media_references.default_media = reference;
    clip.source_range.start_time = rational(r.start, rate);
    clip.source_range.duration = rational(r.end - r.start, rate);
    track.children.push_back(std::move(clip));
  }
  TimelineOtio timeline;
  timeline.name = in.timeline_name;
  timeline.tracks.children.push_back(std::move(track));
  return stores::to_pretty_string(json::to_ordered_value(timeline)) + "\n";
}

}  // namespace brelvo::export_timeline
