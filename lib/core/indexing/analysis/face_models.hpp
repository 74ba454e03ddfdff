// The face layer of the embedding library: a detector and a recogniser
// loaded together, the clustering of a video's faces into persons and the
// cluster thumbnails. The embedding library plugs in behind this interface.
//
// Error texts are the layer's own display texts (catalogue keys under
// "face_vec.error." and "face_cluster.error."). Everything blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "core/indexing/analysis/analyzers.hpp"

namespace brelvo::indexing::analysis {

struct DetectedFace {
  float x = 0, y = 0, width = 0, height = 0;  // pixels of the image
  float score = 0;
  std::vector<float> embedding;
  std::optional<std::uint32_t> cluster_id;
};

struct FaceImageResult {
  std::vector<DetectedFace> faces;  // in the library's order
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Set (with no faces) when the image could not be decoded: the pass
  // reports the frame and goes on.
  std::optional<std::string> unreadable;
};

// The two loaded models; released when the object goes.
class LoadedFaceModels {
 public:
  virtual ~LoadedFaceModels() = default;
  virtual Result<FaceImageResult> extract(const std::filesystem::path& image) = 0;
};

struct FaceModelSettings {
  float confidence_threshold = 0.5f;
  std::int32_t detector_size = 640;
  std::int32_t threads = 0;
};

class FaceModels {
 public:
  virtual ~FaceModels() = default;
  // The detector or the recogniser, when one of them cannot be found.
  virtual std::optional<MissingModel> missing_model() { return std::nullopt; }
  // The name of the recogniser model whose vectors a pass makes now, which
  // they record (blank: not known).
  virtual std::string recognizer_model() { return {}; }
  virtual Result<std::unique_ptr<LoadedFaceModels>> load(const FaceModelSettings& settings) = 0;
  // Writes the cluster ids into the faces (clearing earlier ones); returns
  // the number of clusters.
  virtual Result<std::size_t> cluster_face_results(std::vector<FaceImageResult>& frames,
                                                   double max_cosine_distance) = 0;
  // Cluster id to its thumbnail; removes the label's old thumbnails first.
  virtual Result<std::map<std::uint32_t, std::filesystem::path>> save_face_cluster_thumbnails(
      std::span<const FaceImageResult> frames, std::span<const std::filesystem::path> images,
      const std::filesystem::path& folder, std::string_view label) = 0;
};

}  // namespace brelvo::indexing::analysis
