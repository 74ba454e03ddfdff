/*
 * Forwards each speech-span request to the worker layer's detection function together with the
 * application context. The adapter keeps nothing but that borrowed pointer, and the factory
 * returns it as the interface type, so the concrete class stays local.
 */
#include "core/indexing/analysis/firered_detector.hpp"

#include "core/worker/voice_activity.hpp"

namespace brelvo::indexing::analysis {
namespace {

class FireRedDetector final : public VoiceActivityDetector {
 public:
  explicit FireRedDetector(const AppContext* app) : app_(app) {}
  Result<std::vector<transcript::VadSegment>> detect_vad_segments_from_wav(
      const std::filesystem::path& wav_path) override {
    return worker::get_vads::detect_vad_segments_from_wav(wav_path, app_);
  }

 private:
  const AppContext* app_;  // the application's; outlives this object
};

}  // namespace

std::unique_ptr<VoiceActivityDetector> make_firered_voice_activity_detector(const AppContext* app) {
  return std::make_unique<FireRedDetector>(app);
}

}  // namespace brelvo::indexing::analysis
