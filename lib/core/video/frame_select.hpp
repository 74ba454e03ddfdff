// The two selection stages of a video's key frames.
//
// While the video decodes, `SparseFrameCollector` scores each frame for
// visual quality and keeps, per 200 ms of video, the best frame overall and
// the best "informative" one (enough detail, neither nearly black nor nearly
// white), JPEG-compressed at quality 85 (libjpeg-turbo), so memory stays
// small however long the video is.
//
// Once the scenes are known, `SceneFrameSelector` takes the decompressed
// candidates in time order: it cuts each scene into segments of at most 12 s,
// fills time slots in each with the best informative candidate near the
// slot's time, and at the end keeps per segment 2 to 8 key frames spread over
// time after removing near-duplicates (64-bit perceptual hashes at most 4
// bits apart). Each scene also gets one representative, its best-scoring
// frame.
//
// Times are microseconds from the first frame.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "core/video/scene_detect.hpp"

namespace brelvo::video_to_vec {

struct FrameCandidate {
  std::vector<std::uint8_t> pixels;  // BGR24, rows of width x 3 bytes
  std::int64_t time_us = 0;
  std::uint64_t hash = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float score = 0.0f;
};

// A frame's quality score and whether it is informative.
struct FrameQuality {
  float score = 0.0f;
  bool informative = false;
};
FrameQuality frame_quality(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                           std::uint32_t stride);

struct SparseFrameCandidate {
  std::vector<std::uint8_t> jpeg;
  std::int64_t time_us = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float score = 0.0f;
  bool informative = false;

  static Result<SparseFrameCandidate> encode(const FrameCandidate& frame, bool informative);
  // The frame (hash 0); the flag stays on this record.
  Result<FrameCandidate> decode() const;
};

class SparseFrameCollector {
 public:
  // Frames in decoding order. Fails only when the JPEG encoder does.
  Status push(std::span<const std::uint8_t> pixels, std::int64_t pts, std::uint32_t width, std::uint32_t height,
              std::uint32_t stride);
  Result<std::vector<SparseFrameCandidate>> finish() &&;

 private:
  Status flush();
  std::optional<std::uint64_t> open_bucket_;
  std::vector<SparseFrameCandidate> candidates_;
  std::optional<FrameCandidate> best_informative_;
  std::optional<FrameCandidate> best_overall_;
};

struct SelectedSceneFrame {
  FrameCandidate candidate;
  std::uint64_t scene_index = 0;
  std::uint64_t segment_index = 0;
  std::uint64_t frame_ordinal = 0;
};

struct SceneRepresentative {
  FrameCandidate candidate;
  std::uint64_t scene_index = 0;
};

struct SceneFrameSelection {
  std::vector<SelectedSceneFrame> selected;          // by time
  std::vector<SceneRepresentative> representatives;  // by scene, at most one each
};

struct CandidateSlot {
  std::int64_t target_us = 0;
  std::optional<FrameCandidate> candidate;
};

struct SceneSegment {
  std::vector<CandidateSlot> slots;
  std::uint64_t segment_index = 0;
  std::uint64_t picks = 0;
};

Status validate_scenes(std::span<const run_scenesdetect::DetectedScene> scenes);

class SceneFrameSelector {
 public:
  static Result<SceneFrameSelector> create(std::span<const run_scenesdetect::DetectedScene> scenes);
  // Candidates in ascending time order.
  void push_candidate(const FrameCandidate& candidate, bool informative);
  SceneFrameSelection finish() &&;
  const std::vector<std::vector<SceneSegment>>& segments() const { return segments_; }

 private:
  SceneFrameSelector() = default;
  std::vector<run_scenesdetect::DetectedScene> scenes_;
  std::vector<std::vector<SceneSegment>> segments_;
  std::vector<std::optional<FrameCandidate>> scene_best_;
  std::size_t current_scene_ = 0;
};

std::uint64_t perceptual_hash(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                              std::uint32_t stride);
// Kept positions of `n` time-ordered frames when `picks` may stay.
std::vector<std::size_t> spread_positions(std::size_t n, std::size_t picks);

}  // namespace brelvo::video_to_vec
