// Scene cuts of a decoded video, found while it decodes, and their refinement
// with the video's speech spans.
//
// `StreamingSceneDetector` scores each frame against the one before it with
// the content score over 8-bit HSV planes (OpenCV's conversion: hue in
// degrees / 2, saturation 255 x (max - min) / max, value the largest of B, G,
// R): the mean absolute change of hue, saturation and value, each weighted
// 1.0, divided by 3.0. A frame whose score reaches the threshold cuts when
// the last cut lies at least the minimum scene length before it (the first
// cut is never held back). `finish` turns the cuts into contiguous scenes.
//
// `refine_scenes_with_vads` cuts each scene with speech at the middle of its
// speech pauses longer than the minimum pause, and each scene without speech
// longer than the maximum unsplit length into forced pieces; each piece says
// why it ends ("scene", "vad", "forced").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace brelvo::run_scenesdetect {

struct SceneDetectionConfig {
  double threshold = 27.0;
  std::uint64_t min_scene_seconds = 1;
  std::uint32_t min_scene_nanos = 0;
};

enum class SegmentSource : std::uint8_t { Scene = 0, Vad = 1, Forced = 2 };
std::string_view segment_source_text(SegmentSource s);  // "scene", "vad", "forced"

struct DetectedScene {
  std::int64_t start_us = 0;
  std::int64_t end_us = 0;
  SegmentSource source = SegmentSource::Scene;
  bool operator==(const DetectedScene&) const = default;
};

struct VoiceSpan {
  double start = 0.0;  // seconds
  double end = 0.0;
};

// The frame fields the detector reads.
struct SceneFrame {
  std::span<const std::uint8_t> pixels;  // BGR
  std::int64_t pts = 0;                  // microseconds
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
};

class StreamingSceneDetector {
 public:
  static Result<StreamingSceneDetector> create(const SceneDetectionConfig& config);
  Status push(const SceneFrame& frame);
  std::vector<DetectedScene> finish(std::int64_t end_us) &&;
  // The content score of the last frame pushed (none for the first).
  std::optional<double> last_score() const { return last_score_; }
  const std::vector<std::int64_t>& cuts() const { return cuts_; }

 private:
  StreamingSceneDetector() = default;
  double threshold_ = 0.0;
  std::int64_t min_scene_us_ = 0;
  std::vector<std::uint8_t> previous_hsv_;  // h, s, v per pixel
  std::vector<std::uint8_t> current_hsv_;
  std::optional<std::int64_t> first_pts_;
  std::optional<std::int64_t> previous_pts_;
  std::optional<std::int64_t> last_cut_;  // the detector's own, in microseconds
  std::optional<double> last_score_;
  std::vector<std::int64_t> cuts_;
};

// One pixel in OpenCV's 8-bit HSV (h 0..179).
void bgr_to_hsv(std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t out[3]);

}  // namespace brelvo::run_scenesdetect

namespace brelvo::segment_builder {

struct SegmentBuildConfig {
  double forced_split_length = 10.0;
  double min_tail_length = 5.0;
  double max_unsplit_length = 20.0;
  double max_merged_length = 25.0;
  double min_pause = 0.3;
};

struct SceneSeconds {
  double start = 0.0;
  double end = 0.0;
};

struct SegmentPiece {
  std::size_t index = 0;
  double start = 0.0;
  double end = 0.0;
  double duration = 0.0;
  run_scenesdetect::SegmentSource source = run_scenesdetect::SegmentSource::Scene;
};

Result<std::vector<SegmentPiece>> build_segments(std::span<const SceneSeconds> scenes,
                                                 std::span<const run_scenesdetect::VoiceSpan> spans,
                                                 const SegmentBuildConfig& config);

}  // namespace brelvo::segment_builder

namespace brelvo::run_scenesdetect {

Result<std::vector<DetectedScene>> refine_scenes_with_vads(std::span<const DetectedScene> scenes,
                                                           std::span<const VoiceSpan> spans,
                                                           const segment_builder::SegmentBuildConfig& config);

}  // namespace brelvo::run_scenesdetect
