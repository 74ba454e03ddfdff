// The scene vectorisation run of one video: one ffmpeg decode feeds the scene
// detector and the frame collector; the scenes are refined with the speech
// spans; key frames and one representative per scene are chosen and written
// as PNG files into the output folder; the image model embeds each key
// frame. Progress goes out in six stages (the index's labels).
//
// The image model is found by name: "clip-vit-large-patch14.gguf" through
// the model search (BRELVO_CLIP_IMAGE_MODEL first), a WeMM name
// ("wemm-embedding-…", BRELVO_WEMM_MODEL, its projector beside it or through
// BRELVO_WEMM_MMPROJ), any other name through the search alone, or an
// absolute path to an existing file as is (a relative name is always
// searched for, never read from the working folder). CLIP's input is the frame scaled (Lanczos, radius 3)
// so that its shorter side is 224 and centre-cropped to 224 x 224, written
// for the library into a private folder of the run (0700) and removed after
// the call.
//
// Errors are plain English texts; the index wraps them into its message.
// Saved PNG files stay when a later step fails. Blocks its thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_context.hpp"
#include "common/result.hpp"
#include "core/image/rgb_image.hpp"
#include "core/indexing/analysis/scene_vectors.hpp"
#include "core/indexing/analysis/text_embedder.hpp"
#include "core/video/frame_select.hpp"
#include "core/video/scene_detect.hpp"

namespace brelvo::run_embed {
class VitImageEmbedder;
}

namespace brelvo::video_to_vec {

inline constexpr std::string_view kClipImageModelFile = "clip-vit-large-patch14.gguf";
inline constexpr std::string_view kClipImageModelEnv = "BRELVO_CLIP_IMAGE_MODEL";
inline constexpr std::uint32_t kClipInputSide = 224;

using indexing::analysis::VideoVectorProgress;
using indexing::analysis::VideoVectorProgressFn;

struct SavedSceneFrame {
  std::filesystem::path path;
  std::uint64_t scene_index = 0;
  std::uint64_t segment_index = 0;
  std::uint64_t frame_ordinal = 0;
  std::int64_t time_us = 0;
  std::uint64_t hash = 0;
  float score = 0.0f;
};

struct SavedRepresentativeFrame {
  std::filesystem::path path;
  std::int64_t time_us = 0;
  std::int64_t time_ms = 0;
  std::uint64_t scene_index = 0;
  std::uint64_t hash = 0;
  float score = 0.0f;
};

struct SceneFrameEmbedding {
  std::vector<float> embedding;
  std::filesystem::path path;
  std::int64_t time_us = 0;
  std::int64_t time_ms = 0;
  std::uint64_t scene_index = 0;
  std::uint64_t segment_index = 0;
  std::uint64_t frame_ordinal = 0;
  std::uint64_t hash = 0;
  float score = 0.0f;
};

struct VideoVectorization {
  std::vector<run_scenesdetect::DetectedScene> scenes;
  std::vector<SavedRepresentativeFrame> representatives;
  std::vector<SceneFrameEmbedding> keyframes;
  std::filesystem::path model_path;
  std::uint64_t dimension = 0;
};

struct VideoToVecRequest {
  std::filesystem::path video_path;
  std::filesystem::path output_dir;
  std::string model_name;
  std::vector<run_scenesdetect::VoiceSpan> voice_segments;
  std::optional<std::uint64_t> expected_frames;
  std::optional<std::uint32_t> sample_fps;
  // False: no image model is loaded, and the key frames carry no embedding.
  bool embed_frames = true;
};

// `app` (may be null) gives the model search its folders.
Result<VideoVectorization> video_to_vec_with_vads_and_progress(const AppContext* app, const VideoToVecRequest& request,
                                                               const VideoVectorProgressFn& progress);

Result<std::filesystem::path> resolve_video_embedding_model_path(const AppContext* app, std::string_view model_name);
Result<std::filesystem::path> resolve_wemm_projector_path(const AppContext* app,
                                                          const std::filesystem::path& model_path);
bool is_wemm_model_file(const std::filesystem::path& path);

// The WeMM model the key frames and the shot queries use when its files are
// found.
inline constexpr std::string_view kWemmModelFile = "WeMM-Embedding-2B-Q4_K_M.gguf";
// Its vision tower, looked for beside the model first.
inline constexpr std::string_view kWemmProjectorFile = "mmproj-WeMM-Embedding-2B-BF16.gguf";
// The model that serves a configured key-frame model name: WeMM (the name
// given, or kWemmModelFile for CLIP's image model) when the WeMM model and
// its projector are both found; otherwise the name given, or CLIP's image
// model for a WeMM name whose files are not there.
std::string serving_model_name(const AppContext* app, std::string_view model_name);
// The text vectors of `texts` in the key-frame space of `model_name`'s
// WeMM model (after serving_model_name), on the process's one cached WeMM
// handle, kept while the model and projector paths stay the same.
Result<std::vector<std::vector<float>>> embed_wemm_texts(const AppContext* app, std::string_view model_name,
                                                         std::span<const std::string> texts);
// The shot search's text encoder: the WeMM text side when WeMM serves the
// model name, else `clip` (CLIP's text tower).
std::shared_ptr<indexing::analysis::TextEmbedder> make_shot_text_embedder(
    const AppContext* app, std::shared_ptr<indexing::analysis::TextEmbedder> clip);

// An opened image model.
class FrameEmbedder {
 public:
  static Result<FrameEmbedder> load(const AppContext* app, const std::filesystem::path& model_path);
  Result<std::vector<float>> embed_frame(const std::filesystem::path& image_path);
  std::uint64_t dimension() const;

  FrameEmbedder(FrameEmbedder&&) noexcept;
  FrameEmbedder& operator=(FrameEmbedder&&) noexcept;
  ~FrameEmbedder();

 private:
  FrameEmbedder();
  struct State;
  std::unique_ptr<State> s_;
};

Status prepare_output_directory(const std::filesystem::path& path);
std::string format_frame_timestamp(std::int64_t time_us);
std::string selected_frame_name(const SelectedSceneFrame& frame);
std::string representative_frame_name(const SceneRepresentative& frame);
Status write_frame_png(std::uint64_t scene_index, const FrameCandidate& candidate, const std::filesystem::path& path);

// 8-bit RGB images for the CLIP input (core/image).
using image::encode_png_rgb;
using image::read_png_rgb;
using image::resize_lanczos3;
using image::RgbImage;
// Shorter side to 224, then the centre 224 x 224.
Result<RgbImage> clip_input(const RgbImage& image);

// The scene vectoriser the index calls, over the run above.
std::shared_ptr<indexing::analysis::SceneVectorizer> make_scene_vectorizer(const AppContext* app);

}  // namespace brelvo::video_to_vec
