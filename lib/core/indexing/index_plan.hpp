// What an index run does and how its progress is counted: the indexing
// settings ("settings.indexing") and their defaults, the media types by
// extension, the collection of a folder's media files, the unit plan of one
// file's run and the reporter through which a run sends its per-file
// progress.
//
// Units of one file: 6 base units (probe, base metadata, audio, peaks,
// speech spans, final metadata and search document); a video adds 101 for
// its scene vectors, 102 for a face pass and 24 for the video
// understanding; sound events and speaker emotions add 100 each for any
// media type.
//
// Everything here is plain and stateless; the reporter borrows its context.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace brelvo::indexing {

class IndexProgressSink;

inline constexpr std::string_view kSettingsIndexingKey = "settings.indexing";
inline constexpr std::string_view kSceneVectorModel = "clip-vit-large-patch14.gguf";
inline constexpr std::uint32_t kDefaultSceneSampleFps = 10;

// Readers of the "settings.indexing" value (absent, not an object or a
// member of another JSON type: the default). They never fail.
bool configured_auto_video_understanding(const json::Value* settings);         // default true
bool configured_auto_analyze_sound_events(const json::Value* settings);        // default false
bool configured_auto_recognize_speaker_emotions(const json::Value* settings);  // default true
// None for "sceneDetectionMode" exactly "precise", else 10.
std::optional<std::uint32_t> configured_scene_detection_sample_fps(const json::Value* settings);

// "video" or "audio" for a lower-cased extension of the two lists.
std::optional<std::string> detect_media_type(std::optional<std::string_view> extension);
bool is_supported_media_path(const std::filesystem::path& path);
bool is_supported_video_path(const std::filesystem::path& path);

// The media files under `folder`, depth first, hidden entries (a name
// beginning with ".") skipped, links not followed, sorted by path component
// by component. The first read error ends the walk with its message.
Result<std::vector<std::filesystem::path>> collect_media_files(const std::filesystem::path& folder);

std::uint32_t index_steps_for_media_type(std::string_view media_type, bool faces, bool understanding, bool sound_events,
                                         bool emotions);

// Modification time in whole Unix seconds; none when unknown or before 1970.
std::optional<std::int64_t> modified_timestamp(std::filesystem::file_time_type modified);

// <root>/.brelvo/db.sqlite, pure.
std::filesystem::path workspace_hidden_database_path(const std::filesystem::path& root);

// The figures of a batch that a file's events carry.
struct BatchCounters {
  std::int32_t discovered = 0;
  std::int32_t indexed = 0;
  std::int32_t failed = 0;
  std::int32_t total_steps = 0;
};

// What the reporter needs for one file's run. With `batch` null the events
// are single-file shaped: counters 1, 0, 0 and the file's own total.
struct IndexProgressContext {
  IndexProgressSink* sink = nullptr;
  std::int32_t workspace_id = 0;
  const BatchCounters* batch = nullptr;
  std::uint32_t units_before = 0;  // batch units completed before this file
  std::uint32_t file_total_units = 0;
  std::string current_file_path;
  std::string current_media_type;
};

// A "file_progress" event with min(units, the file's total) units of this
// file and `label` as its step; the sink's answer comes back unchanged.
Status report_file_progress(const IndexProgressContext& ctx, std::uint32_t units, std::string_view label);

}  // namespace brelvo::indexing
