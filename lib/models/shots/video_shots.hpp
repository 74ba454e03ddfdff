// The shots of a video and their key frames, in the workspace's vector
// database. A video is named by its media file id; the vector database keeps
// it as a plain `video_id` with no link across the two files.
//
// A video's shot structure is replaced as a whole in one transaction: every
// earlier shot, key frame, key-frame vector, face cluster and face vector of
// the video goes, and so do its face occurrences (through the shots). The
// persons who had faces in the video get their vectors recomputed after the
// commit; a failure there is reported while the new shots stay committed.
// The understanding fields and the highlight flag live on the shot rows, so a
// replacement loses them.
//
// Units: `*_ms` count milliseconds from the start of the media file; `*pts`
// are the decoded frames' integer presentation timestamps.
//
// Errors read "Failed to persist video shot vectors: <why>" in the current
// locale, except: `set_shots_highlighted` returns its own catalogue texts for
// bad ids and a shot of another video; a person refresh returns the face
// database's text; and the sqlite-vec registration and schema step of the
// operations that open the file themselves return their texts unchanged.
//
// The pool operations take the caller's pool on the vector database; the
// path operations open the file (registration, vector schema, a private
// one-connection pool) and close it again. All calls block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "models/db/vector_model.hpp"

namespace brelvo::db {
class Pool;
}

namespace brelvo::models::video_shots {

inline constexpr std::size_t kKeyframeEmbeddingDimension = 2048;
// A narrower vector (CLIP's 768 values) widened to the table's width with
// zeros: cosine distances between widened vectors are those of the originals,
// so key frames and queries of one model compare as they would unwidened.
// A vector that is already as wide, or wider, comes back unchanged.
std::vector<float> zero_extended(std::vector<float> v);
// The workspace shot search keeps matches up to this cosine distance.
inline constexpr float kShotSearchMaxDistance = 0.6f;

// The model that made a key frame's vector: its file name and the number of
// values it gave before the widening.
using VectorModel = vec_db::VectorModel;

struct VideoShotInput {
  std::string segment_source;   // exactly "scene", "vad" or "forced"
  std::int64_t shot_index = 0;  // unique per video, 0 or more
  std::int64_t start_pts = 0;
  std::int64_t end_pts = 0;  // greater than start_pts
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;  // not less than start_ms
};

struct KeyframeInput {
  std::string sample_position;   // "middle", "start" or another word of the extractor
  std::string thumbnail_path;    // not blank
  // Exactly 2048 finite values, or none: a key frame kept without the image
  // model, which the shot search then never finds.
  std::vector<float> embedding;
  std::int64_t shot_index = 0;  // one of the shots handed in
  std::int64_t pts = 0;
  std::int64_t timestamp_ms = 0;
  // Recorded with the vector; a blank name stores it as made by an unknown
  // model, which no search uses.
  VectorModel model;
};

// The numbers of rows handed in.
struct ReplacedVideoShots {
  std::size_t shot_count = 0;
  std::size_t keyframe_count = 0;
};

struct ShotKeyframeThumbnails {
  std::vector<std::string> thumbnail_paths;
  std::int64_t shot_id = 0;
  std::int64_t shot_index = 0;
};

struct KeyframeTime {
  std::int64_t shot_index = 0;
  std::int64_t pts = 0;
  std::int64_t timestamp_ms = 0;
};

// The flattened fields of the vision model's answer for one shot.
struct ShotVisualUpdate {
  std::string summary;
  std::string scene_primary;
  std::string primary_action;
  std::string shot_size;
  std::string ocr_text;
  std::string schema_version;
  std::string visual_model;
  std::int64_t shot_id = 0;
};

// A row of the shot list and the shot search, as the database gives it.
struct VideoShotSummaryQueryRow {
  std::int64_t id = 0;
  std::int64_t shot_index = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::optional<std::string> asr_text;
  std::int64_t is_highlighted = 0;
  std::string segment_source;
  std::optional<std::string> summary;
  std::optional<std::string> scene_primary;
  std::optional<std::string> primary_subject_type;
  std::optional<std::string> primary_action;
  std::optional<std::string> primary_emotion;
  std::int64_t people_count = 0;
  std::optional<std::string> shot_size;
  std::optional<std::string> ocr_text;
  std::optional<std::string> schema_version;
  std::optional<std::string> visual_model;
  std::optional<std::string> thumbnail_path;  // the shot's first key frame, "middle" first
  std::string face_cluster_ids;               // comma-separated, possibly empty
};

struct VideoShotSummaryRecord {
  std::int64_t id = 0;
  std::int64_t shot_index = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::optional<std::string> asr_text;
  bool is_highlighted = false;
  std::string segment_source;
  std::optional<std::string> summary;
  std::optional<std::string> scene_primary;
  std::optional<std::string> primary_subject_type;
  std::optional<std::string> primary_action;
  std::optional<std::string> primary_emotion;
  std::int64_t people_count = 0;
  std::optional<std::string> shot_size;
  std::optional<std::string> ocr_text;
  std::optional<std::string> schema_version;
  std::optional<std::string> visual_model;
  std::optional<std::string> thumbnail_path;
  std::vector<std::int32_t> face_cluster_ids;
};

// The cluster ids are the pieces between commas that read as decimal 32-bit
// integers (an optional sign, nothing else); other pieces are dropped.
VideoShotSummaryRecord to_summary_record(VideoShotSummaryQueryRow row);

// "Failed to persist video shot vectors: <inner>".
std::string persistence_error(std::string_view inner);

// The checks of the replacement, first failure only; the text is bare.
Status validate_video_shot_index(std::int64_t video_id, std::span<const VideoShotInput> shots,
                                 std::span<const KeyframeInput> keyframes);

// ---- on the caller's pool ----

Result<ReplacedVideoShots> replace_video_shots(const db::Pool& pool, std::int64_t video_id,
                                               std::span<const VideoShotInput> shots,
                                               std::span<const KeyframeInput> keyframes);
// One entry per shot in shot order, with its non-blank key-frame thumbnails
// by time.
Result<std::vector<ShotKeyframeThumbnails>> list_video_shot_thumbnails(const db::Pool& pool, std::int64_t video_id);
Result<std::vector<KeyframeTime>> list_video_keyframe_times(const db::Pool& pool, std::int64_t video_id);
// Shot id to the thumbnail of its earliest non-blank "middle" key frame.
Result<std::map<std::int64_t, std::string>> list_middle_keyframe_thumbnails(const db::Pool& pool,
                                                                            std::int64_t video_id);
// Fails unless the shot is the video's.
Status update_shot_visual_fields(const db::Pool& pool, std::int64_t video_id, const ShotVisualUpdate& update);

// ---- on the vector database file ----

Result<std::vector<VideoShotSummaryRecord>> list_video_shots(const std::filesystem::path& path, std::int64_t video_id);
struct ShotSearchResult {
  std::vector<VideoShotSummaryRecord> shots;
  // The video's key frames have vectors, and none of them was made by the
  // query's model (older vectors, which name no model, count as another's).
  bool other_model = false;
};
// The video's shots whose nearest key frame of the query's `model` lies
// within `max_distance` (cosine) of the 2048-float query, nearest first,
// then by shot index; vectors of any other model are left out.
Result<ShotSearchResult> search_video_shots(const std::filesystem::path& path, std::int64_t video_id,
                                            std::span<const float> query, const VectorModel& model,
                                            std::size_t limit, float max_distance);
// Marks or unmarks the shots, all or none; returns the number of distinct
// ids. An empty list does not touch the file.
Result<std::int64_t> set_shots_highlighted(const std::filesystem::path& path, std::int64_t video_id,
                                           std::span<const std::int64_t> shot_ids, bool highlighted);

}  // namespace brelvo::models::video_shots
