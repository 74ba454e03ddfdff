// The face pass over a video: each key frame is extracted again at 640
// pixels on its longer side into a private temporary folder, its faces are
// detected and embedded by the face layer, the faces of the whole video are
// clustered into persons (maximum cosine distance 0.5), one thumbnail per
// cluster is written to the thumbnail folder, and one row per clustered face
// comes back.
//
// Progress goes to `progress` as (done, total) with total = 2 × key frames:
// one step per extracted frame, one per examined frame. An error answer
// ends the pass at once with that text unchanged (the task queue's pause and
// abort sentinels among them). The temporary folder is removed on every way
// out. Blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.hpp"
#include "common/result.hpp"
#include "core/workspace/workspace_file.hpp"
#include "models/faces/face_occurrences.hpp"

namespace brelvo::indexing {

namespace analysis {
class FaceModels;
}

struct FaceKeyframe {
  std::int64_t shot_index = 0;
  std::int64_t pts = 0;  // microseconds
  std::int64_t timestamp_ms = 0;
};

struct NormalizedFaceBox {
  double x = 0, y = 0, width = 0, height = 0;  // fractions of the frame
};

struct VideoFaceRow {
  std::uint32_t cluster_id = 0;
  std::string thumbnail_path;
  std::vector<float> embedding;
  FaceKeyframe keyframe;
  NormalizedFaceBox box;
  double detection_score = 0;
};

// The pass's rows as the vector database stores them (moved out of `rows`),
// each recording the recogniser `model`, and how many persons they name.
struct FaceOccurrences {
  std::vector<models::face_embeddings::VideoFaceOccurrenceInput> rows;
  std::size_t clusters = 0;
};
FaceOccurrences face_occurrences_of(std::vector<VideoFaceRow> rows, std::string_view model);

using FaceProgressFn = std::function<Status(std::uint64_t done, std::uint64_t total)>;

Result<std::vector<VideoFaceRow>> video_face_rows(analysis::FaceModels& faces, std::span<const FaceKeyframe> keyframes,
                                                  const std::filesystem::path& ffmpeg,
                                                  const brelvo::workspace::WorkspaceFile& video,
                                                  const std::filesystem::path& thumbnail_dir, std::string_view label,
                                                  const FaceProgressFn& progress);

// One PNG at `seconds` (written with 6 decimals), the longer side 640 px.
Status extract_face_detection_frame(const std::filesystem::path& ffmpeg,
                                    const brelvo::workspace::WorkspaceFile& video,
                                    const std::filesystem::path& output, double seconds);

// The box clipped to the image, as fractions; none when nothing is left.
std::optional<NormalizedFaceBox> normalized_face_box(float x, float y, float width, float height,
                                                     std::uint32_t image_width, std::uint32_t image_height);

// frame-<index, 5 digits>-<max(pts, 0), 12 digits>.png
std::string face_frame_file_name(std::size_t index, std::int64_t pts);

// A private folder for the detection frames, removed with its content when
// the guard goes. The name carries "brelvo_face_frames_<pid>_" and random
// characters, so the next start sweeps it once the process is gone.
class TemporaryFaceFrameDirectory {
 public:
  static Result<TemporaryFaceFrameDirectory> create(std::string_view label);
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  explicit TemporaryFaceFrameDirectory(files::TempDir dir) : dir_(std::move(dir)) {}
  files::TempDir dir_;
};

}  // namespace brelvo::indexing
