// The scene vectoriser of a video: cuts the video into shots (by scene cuts,
// by speech spans, or forced at a maximum length), picks key frames, writes
// them into a frames folder and embeds them with the image model. The
// embedding library plugs in behind it.
//
// The vectoriser reports each step through `progress`; a progress answer
// that is an error ends the call with that error text unchanged. Blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "core/indexing/analysis/analyzers.hpp"
#include "core/workspace/workspace_file.hpp"
#include "models/transcripts/transcript.hpp"

namespace brelvo::indexing::analysis {

enum class VideoVectorStage : std::uint8_t {
  DetectingScenes = 0,
  ExtractingFrames = 1,
  SavingFrames = 2,
  LoadingImageModel = 3,
  EmbeddingFrames = 4,
  Completed = 5,
};

struct VideoVectorProgress {
  VideoVectorStage stage = VideoVectorStage::DetectingScenes;
  std::uint8_t overall_percent = 0;  // 0..100 over the whole vectorisation
  std::uint64_t completed = 0;       // items done in this stage
  std::optional<std::uint64_t> total;
};

enum class ShotOrigin { Scene, Vad, Forced };

struct SceneShot {
  std::int64_t start_pts = 0;  // microseconds
  std::int64_t end_pts = 0;
  ShotOrigin origin = ShotOrigin::Scene;
};

struct SceneKeyframe {
  std::vector<float> embedding;
  std::filesystem::path image_path;
  std::uint64_t segment_number = 0;
  std::uint64_t frame_number = 0;
  std::int64_t pts = 0;  // microseconds
  std::int64_t timestamp_ms = 0;
  std::int64_t shot_index = 0;
};

struct RepresentativeKeyframe {
  std::filesystem::path image_path;
};

struct SceneVectorResult {
  std::vector<SceneShot> shots;
  std::vector<RepresentativeKeyframe> representative_keyframes;
  std::vector<SceneKeyframe> keyframes;
  std::size_t embedding_length = 0;
  // The image model that made the key frames' vectors (blank: none made).
  std::string embedding_model;
  std::filesystem::path frames_dir;
};

struct SceneVectorRequest {
  brelvo::workspace::WorkspaceFile video;
  std::filesystem::path frames_dir;
  std::string model_file_name;
  std::span<const transcript::VadSegment> speech_spans;
  std::optional<std::uint64_t> expected_frame_count;
  std::optional<std::uint32_t> sample_fps;  // none: precise mode
  // False when the image model is missing: shots and key frames are found
  // and saved all the same, and the key frames carry no embedding.
  bool embed_frames = true;
};

using VideoVectorProgressFn = std::function<Status(const VideoVectorProgress&)>;

class SceneVectorizer {
 public:
  virtual ~SceneVectorizer() = default;
  // The image model named `model_file_name` when it cannot be found.
  virtual std::optional<MissingModel> missing_model(std::string_view /*model_file_name*/) { return std::nullopt; }
  // The model that embeds the key frames when `model_file_name` is asked
  // for, as their vectors record it.
  virtual std::string serving_model(std::string_view model_file_name) { return std::string(model_file_name); }
  virtual Result<SceneVectorResult> video_to_vec_with_vads_and_progress(const SceneVectorRequest& request,
                                                                        const VideoVectorProgressFn& progress) = 0;
};

}  // namespace brelvo::indexing::analysis
