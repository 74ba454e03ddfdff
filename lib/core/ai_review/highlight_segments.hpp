// The records of highlight detection and the checking of candidates: which
// transcript segments are offered (a segment with deleted text is not, and
// its time span becomes an excluded range), and how candidate spans from an
// LLM or an outside agent are cut down to whole eligible segments, merged
// and scored. Times are seconds; segment ids are the transcript's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace brelvo::models::highlights {
struct HighlightRow;
}

namespace brelvo::identify_highlight_segments {

inline constexpr std::string_view default_highlight_type = "other";
inline constexpr std::string_view kDefaultReason = "llm_highlight";
inline constexpr std::string_view HIGHLIGHT_TYPES[] = {
    "key_point", "insight",  "quote",       "controversial_opinion", "argument", "story_climax", "reveal", "emotional",
    "funny",     "surprise", "achievement", "failure",               "reaction", "educational",  "other"};

struct HighlightAudioEvent {
  std::string label;
  double score = 0.0;
  bool operator==(const HighlightAudioEvent&) const = default;
};
BRELVO_JSON_RECORD(HighlightAudioEvent, json::field<&Self::label>("label"), json::field<&Self::score>("score"));

// One eligible segment; written with its keys in ascending order.
struct HighlightSegment {
  std::vector<HighlightAudioEvent> audio_events;
  std::optional<HighlightAudioEvent> emotion;
  double end = 0.0;
  std::int64_t id = 0;
  std::string speaker;
  double start = 0.0;
  std::string text;
  bool operator==(const HighlightSegment&) const = default;
};
BRELVO_JSON_RECORD(HighlightSegment, json::field<&Self::audio_events>("audio_events"),
                   json::field<&Self::emotion>("emotion"), json::field<&Self::end>("end"),
                   json::field<&Self::id>("id"), json::field<&Self::speaker>("speaker"),
                   json::field<&Self::start>("start"), json::field<&Self::text>("text"));

struct HighlightScores {
  double content = 0.0;
  double emotion = 0.0;
  double audio = 0.0;
  double standalone = 0.0;
  double shareability = 0.0;
  double overall = 0.0;
  bool operator==(const HighlightScores&) const = default;
};
BRELVO_JSON_RECORD(HighlightScores, json::field<&Self::content>("content").or_default(),
                   json::field<&Self::emotion>("emotion").or_default(),
                   json::field<&Self::audio>("audio").or_default(),
                   json::field<&Self::standalone>("standalone").or_default(),
                   json::field<&Self::shareability>("shareability").or_default(),
                   json::field<&Self::overall>("overall").or_default());

// One candidate as the LLM (or an agent) writes it.
struct LlmHighlight {
  std::int64_t start_segment_id = 0;
  std::int64_t end_segment_id = 0;
  double start = 0.0;  // read, never used
  double end = 0.0;    // read, never used
  std::string type = std::string(default_highlight_type);
  std::string title;
  std::string reason;
  HighlightScores scores;
};
BRELVO_JSON_RECORD(LlmHighlight, json::field<&Self::start_segment_id>("start_segment_id"),
                   json::field<&Self::end_segment_id>("end_segment_id"),
                   json::field<&Self::start>("start").or_default(), json::field<&Self::end>("end").or_default(),
                   json::field<&Self::type>("type").or_default(), json::field<&Self::title>("title").or_default(),
                   json::field<&Self::reason>("reason").or_default(),
                   json::field<&Self::scores>("scores").or_default());

struct LlmHighlightResponse {
  std::vector<LlmHighlight> highlights;
};
BRELVO_JSON_RECORD(LlmHighlightResponse, json::field<&Self::highlights>("highlights").or_default());

// One accepted candidate; scores 0..100.
struct NormalizedHighlight {
  std::int64_t start_segment_id = 0;
  std::int64_t end_segment_id = 0;
  double start = 0.0;
  double end = 0.0;
  std::string highlight_type;
  std::optional<std::string> title;
  std::string reason;
  HighlightScores scores;
  bool operator==(const NormalizedHighlight&) const = default;
};
BRELVO_JSON_RECORD(NormalizedHighlight, json::field<&Self::start_segment_id>("start_segment_id"),
                   json::field<&Self::end_segment_id>("end_segment_id"), json::field<&Self::start>("start"),
                   json::field<&Self::end>("end"), json::field<&Self::highlight_type>("highlight_type"),
                   json::field<&Self::title>("title"), json::field<&Self::reason>("reason"),
                   json::field<&Self::scores>("scores"));

using TimeRange = std::pair<double, double>;

// A transcript segment as the eligibility rules read it. `deleted`: its
// deleted text ranges, (start, end) in UTF-16 units of `text`.
struct TranscriptRowView {
  std::int64_t id = 0;
  std::string speaker;
  std::string text;
  double start = 0.0;
  double end = 0.0;
  std::vector<std::pair<std::int64_t, std::int64_t>> deleted;
};

// A speaker emotion span or a sound event of the media file.
struct LabelledSpan {
  std::string label;
  double start = 0.0;
  double end = 0.0;
  double confidence = 0.0;
};

std::optional<std::string> non_empty_trimmed(std::string_view text);
HighlightScores clamp_highlight_scores(const HighlightScores& scores);

// True when one of the row's deleted ranges takes away some of its text.
bool has_deleted_text(const TranscriptRowView& row);

// The row as an offered segment, or none when it carries deleted text, is
// blank, or has unusable times.
std::optional<HighlightSegment> build_highlight_segment(const TranscriptRowView& row,
                                                        const std::vector<LabelledSpan>& emotions,
                                                        const std::vector<LabelledSpan>& sound_events);
// The time span of a row with deleted text (and usable times).
std::optional<TimeRange> excluded_time_range(const TranscriptRowView& row);

// `index`: positions of segment ids (the later one of a repeated id).
std::optional<NormalizedHighlight> convert_llm_highlight(const LlmHighlight& highlight,
                                                         const std::vector<HighlightSegment>& segments);
// The first and last positions of the segments lying wholly inside [a, b].
std::optional<std::pair<std::size_t, std::size_t>> snap_piece_to_segments(double a, double b,
                                                                          const std::vector<HighlightSegment>& segments);
// Candidates checked against the segments, merged, cut at the excluded
// ranges and snapped to whole segments, by start, then merged again across
// gaps of at most 0.5 s that no excluded range spans. Never fails.
std::vector<NormalizedHighlight> normalize_highlights(const std::vector<LlmHighlight>& highlights,
                                                      const std::vector<HighlightSegment>& segments,
                                                      const std::vector<TimeRange>& excluded_ranges);

// The stored row of a highlight: scores divided by 100 and clamped to 0..1,
// source "llm", selected.
models::highlights::HighlightRow to_highlight_row(const NormalizedHighlight& highlight);

}  // namespace brelvo::identify_highlight_segments
