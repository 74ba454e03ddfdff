// Faces found on a video's key frames, in the workspace's vector database:
// one occurrence row per face (time, box, score, thumbnail, shot), its face
// vector, and optionally its automatic cluster (a per-video group of similar
// faces). Clusters can be assigned to a person (a workspace speaker id, kept
// only by the application) or have their assignment cleared.
//
// A video's faces are replaced as a whole in one transaction; a replacement
// takes the video's faces out of every person, and the persons concerned get
// their vectors recomputed after the commit (`refresh_person_embedding`), so
// a refresh failure is reported while the faces stay committed. The video's
// shots must be stored first: each face names its shot by shot index.
//
// Every failure reads "Face vector database operation failed: <why>", except
// the dimension mismatch of "models/faces/face_vectors.hpp" and the sqlite-vec
// registration error, which come back unchanged. All calls block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "models/db/vector_model.hpp"
#include "models/faces/face_vectors.hpp"

namespace brelvo::db {
class Pool;
}

namespace brelvo::models::face_embeddings {

// Box values are fractions of the frame: x and y place the box, w and h size
// it, and x + w, y + h stay within 1 (with a tolerance of 1e-6 for rounding).
inline constexpr double kBoxEdgeTolerance = 1.000001;

// One face in general form, as `validate_occurrence` checks it.
struct FaceOccurrenceInput {
  std::optional<std::int64_t> shot_id;    // 1 or more
  std::optional<std::int64_t> person_id;  // 1 or more
  std::optional<double> face_quality;     // finite, 0 to 1
  std::optional<double> yaw;
  std::optional<double> pitch;
  std::optional<double> roll;
  std::vector<float> embedding;
  std::int64_t video_id = 0;  // 1 or more
  std::int64_t pts = 0;
  std::int64_t timestamp_ms = 0;
  double bbox_x = 0.0;  // finite, 0 to 1
  double bbox_y = 0.0;
  double bbox_w = 0.0;  // finite, above 0, at most 1
  double bbox_h = 0.0;
  double detection_score = 0.0;  // finite, 0 to 1
};

// One face of a video handed to the replacement.
struct VideoFaceOccurrenceInput {
  std::optional<std::int64_t> cluster_id;  // absent: the face joins no cluster
  std::string thumbnail_path;              // not blank
  std::vector<float> embedding;            // same length for every face of a call
  // The recogniser that made the vector; a blank name stores it as made by
  // an unknown model.
  vec_db::VectorModel model;
  std::int64_t shot_index = 0;             // a shot of the video
  std::int64_t pts = 0;
  std::int64_t timestamp_ms = 0;
  double bbox_x = 0.0;
  double bbox_y = 0.0;
  double bbox_w = 0.0;
  double bbox_h = 0.0;
  double detection_score = 0.0;
};

// One cluster as the front end sees it.
struct WorkspaceFaceClusterRecord {
  std::int32_t video_id = 0;
  std::int32_t cluster_id = 0;
  std::string thumbnail_path;  // one of its faces' thumbnails, or empty
  std::int32_t occurrence_count = 0;
  std::optional<std::int32_t> person_id;  // set when every face has this one person
};
BRELVO_JSON_RECORD(WorkspaceFaceClusterRecord, json::field<&Self::video_id>("videoId"),
                   json::field<&Self::cluster_id>("clusterId"), json::field<&Self::thumbnail_path>("thumbnailPath"),
                   json::field<&Self::occurrence_count>("occurrenceCount"), json::field<&Self::person_id>("personId"));

// Field rules ("invalid face occurrence fields"), then `validate_vector`.
// Bare texts.
Status validate_occurrence(const FaceOccurrenceInput& face);
// The face as an occurrence, then its shot index, cluster and thumbnail
// ("invalid video face occurrence fields"). Bare texts.
Status validate_video_occurrence(const VideoFaceOccurrenceInput& face);

// A one-connection pool on an existing vector database; no schema runs. The
// caller runs the vector schema step on the file first.
Result<db::Pool> open_face_database(const std::filesystem::path& path);

// Replaces the video's faces, clusters and face vectors; returns the number
// of faces written. The first face's vector length fixes the dimension
// (`ensure_face_embedding_dimension`).
Result<std::size_t> replace_video_face_occurrences(const db::Pool& pool, std::int64_t video_id,
                                                   std::span<const VideoFaceOccurrenceInput> faces);

// Every cluster of the workspace, by video id descending, then cluster number.
// Faces without a cluster are not listed.
Result<std::vector<WorkspaceFaceClusterRecord>> list_face_clusters(const std::filesystem::path& path);

// Assigns every face of the video's cluster to `person_id`, or clears the
// assignment when it is absent; returns the number of faces changed.
Result<std::int64_t> assign_face_cluster_person(const std::filesystem::path& path, std::int64_t video_id,
                                                std::int64_t cluster_id, std::optional<std::int64_t> person_id);

}  // namespace brelvo::models::face_embeddings
