// The file-level understanding of a video from a few representative key
// frames (at most 10): a summary, a content type, categories and scenes. The
// shot-understanding model plugs in behind this interface.
//
// `progress` receives whole percents 0..100; its answers are the caller's
// business (the call goes on). Blocks; errors are texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "common/result.hpp"
#include "core/indexing/analysis/analyzers.hpp"
#include "models/media_files/media_files.hpp"

namespace brelvo::indexing::analysis {

class VideoUnderstander {
 public:
  virtual ~VideoUnderstander() = default;
  virtual std::optional<MissingModel> missing_model() { return std::nullopt; }
  virtual Result<FileVideoUnderstanding> comprehend_file_video_frames_with_progress(
      std::span<const std::filesystem::path> frames, const std::function<void(std::uint32_t percent)>& progress) = 0;
};

}  // namespace brelvo::indexing::analysis
