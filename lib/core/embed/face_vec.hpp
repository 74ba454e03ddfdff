// Faces of still images (a video's key frames): the SCRFD detector and the
// AuraFace recogniser loaded together through the embedding library, the
// faces of each image, their clusters into persons across a video's frames
// (rule of face_cluster.hpp: coverage of at least 0.3 % of the frame, three
// members) and one thumbnail per cluster. Error texts are the catalogue's
// ("face_vec.error.", "face_cluster.error."). Everything blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_context.hpp"
#include "common/result.hpp"

struct orvikembed_face_model;

namespace brelvo::indexing::analysis {
class FaceModels;
}

namespace brelvo::face_vec {

inline constexpr std::string_view kScrfdModelFile = "scrfd-det-10g.gguf";
inline constexpr std::string_view kScrfdModelEnv = "BRELVO_SCRFD_MODEL";
inline constexpr std::string_view kAuraFaceModelFile = "auraface-v1-f16.gguf";
inline constexpr std::string_view kAuraFaceModelEnv = "BRELVO_AURAFACE_MODEL";
inline constexpr float kMinFaceCoverage = 0.003f;
inline constexpr std::uint32_t kThumbnailSide = 224;

struct FaceVectorizerOptions {
  float confidence_threshold = 0.5f;
  std::int32_t detector_size = 640;  // 0 = the model's own
  std::int32_t threads = 0;          // 0 = automatic
};

struct FaceDetection {
  std::vector<float> embedding;
  std::optional<std::uint32_t> cluster_id;
  float x = 0, y = 0, width = 0, height = 0;  // pixels, x and y the top-left corner
  std::array<float, 10> landmarks{};
  float score = 0;
};

struct FaceImageResult {
  std::vector<FaceDetection> faces;  // in the pipeline's order
  std::size_t dimension = 0;
  std::uint32_t width = 0, height = 0;
};

// The model file through the application's model search (the environment
// variable first).
Result<std::filesystem::path> resolve_face_model(const AppContext* app, std::string_view file_name,
                                                 std::string_view env_var, std::string_view label);

class FaceVectorizer {
 public:
  static Result<FaceVectorizer> load(const AppContext* app, const FaceVectorizerOptions& options);
  // The same with the two files given.
  static Result<FaceVectorizer> load_files(const std::filesystem::path& detector, const std::filesystem::path& recognizer,
                                           const FaceVectorizerOptions& options);
  // `undecodable`, when given, is set instead of failing for an image that
  // cannot be decoded (the decode error text is the error then).
  Result<FaceImageResult> extract(const std::filesystem::path& image, bool* undecodable = nullptr);
  std::size_t dimension() const { return dimension_; }

  FaceVectorizer(FaceVectorizer&& o) noexcept;
  FaceVectorizer& operator=(FaceVectorizer&& o) noexcept;
  ~FaceVectorizer();

 private:
  FaceVectorizer() = default;
  orvikembed_face_model* recognizer_ = nullptr;
  std::size_t dimension_ = 0;
  orvikembed_face_model* detector_ = nullptr;
  FaceVectorizerOptions options_;
};

// Writes the cluster ids (every earlier id cleared first); the number of
// clusters.
Result<std::size_t> cluster_face_results(std::vector<FaceImageResult>& results, float distance_threshold);

// Cluster id -> its thumbnail "<prefix>-cluster-NNNN.png" in `output_dir`
// (the best-scoring face's square crop, 1.2 × its box, cut at the borders,
// scaled to 224 × 224); the prefix's earlier thumbnails are removed first.
Result<std::map<std::uint32_t, std::filesystem::path>> save_face_cluster_thumbnails(
    std::span<const FaceImageResult> results, std::span<const std::filesystem::path> images,
    const std::filesystem::path& output_dir, std::string_view prefix);

// The index's face layer over these, the models found through the model
// search of `app` (borrowed for the process).
std::shared_ptr<indexing::analysis::FaceModels> make_face_models(const AppContext* app);

}  // namespace brelvo::face_vec
