/*
 * Adapts the file-level video understanding of this namespace to the interface the index pipeline
 * calls. The pipeline can first ask which model file is missing, then hand over frames; both go
 * through the stored app pointer, and no model stays loaded between calls.
 */
#include "core/shot_comprehend/file_understander.hpp"

#include "core/indexing/analysis/video_understanding.hpp"
#include "core/shot_comprehend/shot_comprehend.hpp"

namespace brelvo::shot_comprehend {

namespace {

class LfmVideoUnderstander final : public indexing::analysis::VideoUnderstander {
 public:
  explicit LfmVideoUnderstander(const AppContext* app) : app_(app) {}
  std::optional<indexing::analysis::MissingModel> missing_model() override {
    // The lookup names the same file, variables and error key as the session load, but loads
    // nothing. The model comes first because its folder is also searched for the projector file.
    auto model = resolve_model_file(app_, std::nullopt, kVisionModelFile, {"BRELVO_LFM25VL_MODEL", "LFM25VL_MODEL"}, {},
                                    "shot_comprehend.error.model_not_found");
    if (!model) return indexing::analysis::MissingModel{std::string(kVisionModelFile), model.error()};
    auto mmproj = resolve_mmproj_path(app_, std::nullopt, *model);
    if (!mmproj) return indexing::analysis::MissingModel{std::string(kVisionMmprojFile), mmproj.error()};
    return std::nullopt;
  }
  Result<brelvo::FileVideoUnderstanding> comprehend_file_video_frames_with_progress(
      std::span<const std::filesystem::path> frames, const std::function<void(std::uint32_t)>& progress) override {
    // The namespace must be spelled out: this method has the same name as the free function and
    // would hide it. Only the percentage is passed on.
    auto result = shot_comprehend::comprehend_file_video_frames_with_progress(
        frames,
        [&](const ShotComprehendProgress& p) {
          if (progress) progress(p.percent);
        },
        app_);
    if (!result) return std::move(result).take_error();
    return brelvo::FileVideoUnderstanding{std::move(result->summary), std::move(result->content_type),
                                          std::move(result->categories), std::move(result->scenes)};
  }

 private:
  const AppContext* app_;
};

}  // namespace

std::shared_ptr<indexing::analysis::VideoUnderstander> make_video_understander(const AppContext* app) {
  return std::make_shared<LfmVideoUnderstander>(app);
}

}  // namespace brelvo::shot_comprehend
