// The records of the workspace views (playback, index assets, analysis
// lists, shots and highlights, index runs) as the front end receives them,
// with their JSON forms (members in the order written) and their type
// descriptions. Ids and indexes are 32-bit; a value that does not fit fails
// the command instead of wrapping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "core/indexing/index_batch.hpp"
#include "core/indexing/index_record.hpp"
#include "types/named_types.hpp"

namespace brelvo::indexing {
// These records are not defined in this header. The registrations sit in a reopened
// brelvo::indexing so that the unqualified type names resolve there.
BRELVO_NAMED_TYPE(IndexedMediaAsset, types::describe_record<IndexedMediaAsset>);
BRELVO_NAMED_TYPE(IndexStepNote, types::describe_record<IndexStepNote>);
BRELVO_NAMED_TYPE(IndexedMediaFile, types::describe_record<IndexedMediaFile>);
BRELVO_NAMED_TYPE(IndexingFailure, types::describe_record<IndexingFailure>);
BRELVO_NAMED_TYPE(BatchIndexResult, types::describe_record<BatchIndexResult>);
}  // namespace brelvo::indexing

namespace brelvo::commands::workspace {

// The number of peaks is not fixed by the type, and an empty list is a valid value.
struct WaveformPeaksPayload {
  std::vector<double> peaks;
  // Unset means the duration is unknown, which stays distinct from a stored 0.0.
  std::optional<double> duration_seconds;
};
// The pointer selects the C++ member and the string fixes its JSON key. A member can be renamed in
// C++ without changing the JSON as long as the string stays. The list follows the struct because a
// member pointer needs the member to be declared first.
BRELVO_JSON_RECORD(WaveformPeaksPayload, json::field<&Self::peaks>("peaks"),
                   json::field<&Self::duration_seconds>("durationSeconds"));

// Carries three identifiers that must not be mixed up: id and event_index are numbers, event_id is
// text.
struct WorkspaceSoundEvent {
  std::int32_t id = 0;
  // Fractional values, so a start such as 1.25 survives; the type does not enforce that end_time
  // is at or after start_time.
  double start_time = 0.0;
  double end_time = 0.0;
  std::string event_id;
  std::int32_t event_index = 0;
  std::string label;
  double confidence = 0.0;
};
BRELVO_JSON_RECORD(WorkspaceSoundEvent, json::field<&Self::id>("id"), json::field<&Self::start_time>("startTime"),
                   json::field<&Self::end_time>("endTime"), json::field<&Self::event_id>("eventId"),
                   json::field<&Self::event_index>("eventIndex"), json::field<&Self::label>("label"),
                   json::field<&Self::confidence>("confidence"));

// One emotion label with its confidence over a time range, plus three measures that may be missing
// independently of each other.
struct WorkspaceEmotionClip {
  std::int32_t id = 0;
  double start_time = 0.0;
  double end_time = 0.0;
  std::string emotion;
  double confidence = 0.0;
  // Optional rather than defaulted to 0.0, because a zero would read as a real measurement. Code
  // that fills the record should leave these unset when it has no value.
  std::optional<double> valence;
  std::optional<double> arousal;
  std::optional<double> dominance;
};
BRELVO_JSON_RECORD(WorkspaceEmotionClip, json::field<&Self::id>("id"), json::field<&Self::start_time>("startTime"),
                   json::field<&Self::end_time>("endTime"), json::field<&Self::emotion>("emotion"),
                   json::field<&Self::confidence>("confidence"), json::field<&Self::valence>("valence"),
                   json::field<&Self::arousal>("arousal"), json::field<&Self::dominance>("dominance"));

// Only the id, the relative path and the file name are plain values; details that may be unknown
// are optional, and the two lists are empty when there is nothing to show.
struct WorkspaceCategoryVideo {
  std::int32_t media_file_id = 0;
  std::string relative_path;
  std::string file_name;
  std::optional<std::string> thumbnail_path;
  // A double holds whole numbers exactly up to 2^53, so large files fit: 3000000000 bytes is exact
  // here but is past the 32-bit limit of 2147483647.
  std::optional<double> file_size_bytes;
  std::optional<double> duration_ms;
  std::optional<std::string> content_type;
  // Plain vectors, not optionals, so "none" has a single form, the empty list.
  std::vector<std::string> categories;
  std::vector<std::string> scenes;
};
BRELVO_JSON_RECORD(WorkspaceCategoryVideo, json::field<&Self::media_file_id>("mediaFileId"),
                   json::field<&Self::relative_path>("relativePath"), json::field<&Self::file_name>("fileName"),
                   json::field<&Self::thumbnail_path>("thumbnailPath"),
                   json::field<&Self::file_size_bytes>("fileSizeBytes"), json::field<&Self::duration_ms>("durationMs"),
                   json::field<&Self::content_type>("contentType"), json::field<&Self::categories>("categories"),
                   json::field<&Self::scenes>("scenes"));

// The bounds and the highlight flag are always present, while the descriptive texts are optional,
// so a shot can be sent before or without any of them being filled.
struct WorkspaceVideoShot {
  std::int32_t id = 0;
  std::int32_t shot_index = 0;
  // Whole milliseconds in 32 bits reach 2147483647, a little under 25 days, which bounds the
  // position a shot can have.
  std::int32_t start_ms = 0;
  std::int32_t end_ms = 0;
  // An unset text and an empty one are different states here; a reader has to test for presence
  // before using the value.
  std::optional<std::string> asr_text;
  bool is_highlighted = false;
  std::optional<std::string> segment_source;
  std::optional<std::string> summary;
  std::optional<std::string> scene_primary;
  std::optional<std::string> primary_action;
  std::optional<std::string> shot_size;
  std::optional<std::string> ocr_text;
  std::optional<std::string> schema_version;
  std::optional<std::string> visual_model;
  std::optional<std::string> thumbnail_path;
  // Holds ids only, so a shot may refer to several clusters or, with an empty list, to none.
  std::vector<std::int32_t> face_cluster_ids;
};
BRELVO_JSON_RECORD(WorkspaceVideoShot, json::field<&Self::id>("id"), json::field<&Self::shot_index>("shotIndex"),
                   json::field<&Self::start_ms>("startMs"), json::field<&Self::end_ms>("endMs"),
                   json::field<&Self::asr_text>("asrText"), json::field<&Self::is_highlighted>("isHighlighted"),
                   json::field<&Self::segment_source>("segmentSource"), json::field<&Self::summary>("summary"),
                   json::field<&Self::scene_primary>("scenePrimary"),
                   json::field<&Self::primary_action>("primaryAction"), json::field<&Self::shot_size>("shotSize"),
                   json::field<&Self::ocr_text>("ocrText"), json::field<&Self::schema_version>("schemaVersion"),
                   json::field<&Self::visual_model>("visualModel"), json::field<&Self::thumbnail_path>("thumbnailPath"),
                   json::field<&Self::face_cluster_ids>("faceClusterIds"));

// A scored range of a video. highlight_type and source are plain strings that default to empty,
// unlike title and reason, which can be absent.
struct WorkspaceVideoHighlight {
  std::int32_t id = 0;
  // Doubles, unlike the integer bounds of a shot: 1234.5 is kept here, while converting it to a
  // shot's 32-bit field would drop the half.
  double start_ms = 0.0;
  double end_ms = 0.0;
  double score = 0.0;
  std::string highlight_type;
  std::optional<std::string> title;
  std::optional<std::string> reason;
  // Each partial score can be missing on its own, so one that was not computed does not pass for a
  // score of zero.
  std::optional<double> content_score;
  std::optional<double> emotion_score;
  std::optional<double> audio_score;
  std::optional<double> visual_score;
  std::optional<double> novelty_score;
  std::optional<double> context_score;
  std::optional<double> social_score;
  std::optional<double> reaction_score;
  std::string source;
};
BRELVO_JSON_RECORD(WorkspaceVideoHighlight, json::field<&Self::id>("id"), json::field<&Self::start_ms>("startMs"),
                   json::field<&Self::end_ms>("endMs"), json::field<&Self::score>("score"),
                   json::field<&Self::highlight_type>("highlightType"), json::field<&Self::title>("title"),
                   json::field<&Self::reason>("reason"), json::field<&Self::content_score>("contentScore"),
                   json::field<&Self::emotion_score>("emotionScore"), json::field<&Self::audio_score>("audioScore"),
                   json::field<&Self::visual_score>("visualScore"), json::field<&Self::novelty_score>("noveltyScore"),
                   json::field<&Self::context_score>("contextScore"), json::field<&Self::social_score>("socialScore"),
                   json::field<&Self::reaction_score>("reactionScore"), json::field<&Self::source>("source"));

// Groups highlights under the file they belong to. The highlight record itself has no file id or
// path, so this grouping is what links a highlight to its video.
struct WorkspaceHighlightFile {
  std::int32_t media_file_id = 0;
  std::string relative_path;
  std::string file_name;
  std::string file_path;
  // Owned by value: copying the file record copies its highlights too.
  std::vector<WorkspaceVideoHighlight> highlights;
};
BRELVO_JSON_RECORD(WorkspaceHighlightFile, json::field<&Self::media_file_id>("mediaFileId"),
                   json::field<&Self::relative_path>("relativePath"), json::field<&Self::file_name>("fileName"),
                   json::field<&Self::file_path>("filePath"), json::field<&Self::highlights>("highlights"));

// The payload of "workspace-proxy-video-progress".
struct ProxyVideoProgressEvent {
  // Identifies the workspace together with relative_path, so a listener can match an event to the
  // video it is waiting for.
  std::int32_t workspace_id = 0;
  std::string relative_path;
  // An 8-bit field can hold 0 to 255; keeping the value a percentage is up to the code that fills
  // it.
  std::uint8_t progress_percent = 0;
  std::string phase;  // "started", "progress" or "completed"
};
BRELVO_JSON_RECORD(ProxyVideoProgressEvent, json::field<&Self::workspace_id>("workspaceId"),
                   json::field<&Self::relative_path>("relativePath"),
                   json::field<&Self::progress_percent>("progressPercent"), json::field<&Self::phase>("phase"));

// The registrations come last because the structs they name must already be declared.
// ProxyVideoProgressEvent has a JSON form above but no entry in this block.
BRELVO_NAMED_TYPE(WaveformPeaksPayload, types::describe_record<WaveformPeaksPayload>);
BRELVO_NAMED_TYPE(WorkspaceSoundEvent, types::describe_record<WorkspaceSoundEvent>);
BRELVO_NAMED_TYPE(WorkspaceEmotionClip, types::describe_record<WorkspaceEmotionClip>);
BRELVO_NAMED_TYPE(WorkspaceCategoryVideo, types::describe_record<WorkspaceCategoryVideo>);
BRELVO_NAMED_TYPE(WorkspaceVideoShot, types::describe_record<WorkspaceVideoShot>);
BRELVO_NAMED_TYPE(WorkspaceVideoHighlight, types::describe_record<WorkspaceVideoHighlight>);
BRELVO_NAMED_TYPE(WorkspaceHighlightFile, types::describe_record<WorkspaceHighlightFile>);

using indexing::checked_i32;

}  // namespace brelvo::commands::workspace
