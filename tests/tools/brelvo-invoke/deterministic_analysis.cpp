/*
 * Builds a set of analysis parts whose answers follow from fixed values and the request alone, so
 * repeated runs index the same way. The shot part cuts no video itself: it turns the speech spans
 * of its request into shots and key frames, one for one. Text queries get the vector that the
 * first shot gets, which makes that shot the exact match and leaves shots on other axes orthogonal
 * to it.
 */
#include "deterministic_analysis.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "core/indexing/analysis/scene_vectors.hpp"
#include "core/indexing/analysis/text_embedder.hpp"
#include "core/indexing/analysis/voice_activity.hpp"
#include "models/shots/video_shots.hpp"

namespace brelvo::testkit {
namespace {

namespace an = indexing::analysis;
constexpr std::size_t kDim = models::video_shots::kKeyframeEmbeddingDimension;

// The axis wraps at the dimension, so shot kDim shares its vector with shot 0.
std::vector<float> axis(std::size_t k) {
  std::vector<float> v(kDim, 0.0f);
  v[k % kDim] = 1.0f;
  return v;
}

// The path is ignored: the file is not opened, and a missing or silent one gives the same two
// spans.
class FixedVad final : public an::VoiceActivityDetector {
 public:
  Result<std::vector<transcript::VadSegment>> detect_vad_segments_from_wav(const std::filesystem::path&) override {
    return std::vector<transcript::VadSegment>{{0.1, 0.4}, {0.5, 0.9}};
  }
};

// Names an image path for each key frame but writes no image there. A request without spans yields
// no shots and still succeeds.
class SpanShots final : public an::SceneVectorizer {
 public:
  Result<an::SceneVectorResult> video_to_vec_with_vads_and_progress(
      const an::SceneVectorRequest& request, const an::VideoVectorProgressFn& progress) override {
    an::SceneVectorResult out;
    out.frames_dir = request.frames_dir;
    out.embedding_length = kDim;
    out.embedding_model = request.model_file_name;
    std::int64_t k = 0;
    for (const auto& span : request.speech_spans) {
      // Seconds to whole microseconds, rounded since a product such as 0.1 * 1e6 need not be
      // exact: the span 0.1 to 0.4 gives 100000 and 400000, hence a key frame at pts 250000 and
      // 250 ms.
      const auto start = static_cast<std::int64_t>(std::llround(span.start * 1e6));
      const auto end = static_cast<std::int64_t>(std::llround(span.end * 1e6));
      out.shots.push_back({start, end, an::ShotOrigin::Vad});
      an::SceneKeyframe frame;
      frame.embedding = axis(static_cast<std::size_t>(k));
      frame.image_path = request.frames_dir / ("shot-" + std::to_string(k) + ".jpg");
      frame.segment_number = static_cast<std::uint64_t>(k);
      frame.pts = (start + end) / 2;
      frame.timestamp_ms = frame.pts / 1000;
      frame.shot_index = k;
      out.keyframes.push_back(std::move(frame));
      ++k;
    }
    if (progress) {
      // An error from the callback ends the call with that error, and the shots built so far are
      // dropped.
      if (Status s = progress({an::VideoVectorStage::Completed, 100, out.keyframes.size(), out.keyframes.size()}); !s) {
        return err(s.error());
      }
    }
    return out;
  }
};

class AxisZeroText final : public an::TextEmbedder {
 public:
  Result<std::vector<std::vector<float>>> embed_texts(std::string_view, std::span<const std::string> texts) override {
    return std::vector<std::vector<float>>(texts.size(), axis(0));
  }
};

}  // namespace

std::shared_ptr<commands::workspace::WorkspaceAnalysis> make_deterministic_analysis() {
  auto vad = std::make_shared<FixedVad>();
  auto scenes = std::make_shared<SpanShots>();
  auto text = std::make_shared<AxisZeroText>();
  auto analysis = std::make_shared<commands::workspace::WorkspaceAnalysis>();
  // The analyzers hold raw pointers, so the same objects must also go into owned below, which
  // keeps them alive after the local shared pointers are gone.
  analysis->analyzers.voice_activity = vad.get();
  analysis->analyzers.scene_vectors = scenes.get();
  analysis->text_embedder = text.get();
  analysis->owned = {vad, scenes, text};
  return analysis;
}

}  // namespace brelvo::testkit
