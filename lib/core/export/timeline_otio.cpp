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

RationalTimeOtio rational(std::int64_t count, double rate) {
  return {"RationalTime.1", static_cast<double>(count), rate};
}

TimeRangeOtio time_range(std::int64_t start, std::int64_t count, double rate) {
  return {"TimeRange.1", rational(start, rate), rational(count, rate)};
}

std::int64_t count_at(double seconds, double rate) {
  return static_cast<std::int64_t>(text::round_half_away_from_zero(seconds * rate));
}

// One track of clips on `rate`: whole counts, each end rounded on its own so
// clips stay within half a unit of their ranges.
TrackOtio track(std::string_view kind, const TimelineInput& in, double rate, double available) {
  TrackOtio t;
  t.name = std::string(kind) + " Track";
  t.kind = std::string(kind);
  ExternalReferenceOtio reference;
  reference.target_url = in.media_url;
  reference.available_range = time_range(0, count_at(available, rate), rate);
  const auto frames = to_frame_ranges(in.ranges, rate);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ClipOtio clip;
    clip.name = in.ranges.size() == 1 ? in.clip_name : numbered_clip_name(in.clip_name, i + 1);
    clip.media_references.default_media = reference;
    clip.source_range = time_range(frames[i].start, frames[i].count, rate);
    t.children.push_back(std::move(clip));
  }
  return t;
}

}  // namespace otio

// A video track when the media has a picture and an audio track when it has
// sound, both with the same clips. Times are whole frames on the media's
// frame rate, or, for sound alone, whole samples on its sample rate; the
// available range is the media's length as the probe gives it (the audio
// stream's own length for the audio track when known).
std::string render_otio(const TimelineInput& in) {
  using namespace otio;
  const auto& m = in.media;
  TimelineOtio timeline;
  timeline.name = in.timeline_name;
  if (m.has_video) timeline.tracks.children.push_back(track("Video", in, m.fps, m.duration));
  if (m.has_audio || !m.has_video) {
    const double rate = m.has_video ? m.fps : static_cast<double>(m.sample_rate.value_or(48000));
    timeline.tracks.children.push_back(track("Audio", in, rate, m.audio_duration.value_or(m.duration)));
  }
  return stores::to_pretty_string(json::to_ordered_value(timeline)) + "\n";
}

}  // namespace brelvo::export_timeline
