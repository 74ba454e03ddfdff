/*
 * Assembles the analysis bundle around a voice-activity detector, which the bundle both owns and
 * exposes through a plain pointer.
 */
#include "commands/workspace/application_analysis.hpp"

#include "core/indexing/analysis/firered_detector.hpp"

namespace brelvo::commands::workspace {

std::shared_ptr<WorkspaceAnalysis> make_application_analysis(const AppContext* app) {
  auto analysis = std::make_shared<WorkspaceAnalysis>();
  std::shared_ptr<indexing::analysis::VoiceActivityDetector> vad =
      indexing::analysis::make_firered_voice_activity_detector(app);
  // Must come before the move below: moving from `vad` leaves it null, and `get()` would then
  // store a null detector. The pointer stays valid for as long as `owned` keeps its entry.
  analysis->analyzers.voice_activity = vad.get();
  analysis->owned.push_back(std::move(vad));
  return analysis;
}

}  // namespace brelvo::commands::workspace
