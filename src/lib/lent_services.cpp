#include "lib/lent_services.hpp"

#include "core/embed/clip_text_embedder.hpp"
#include "core/embed/subtitle_to_vec.hpp"
#include "core/speakers/recognition_run.hpp"

namespace brelvo::shell {

std::shared_ptr<transcription::TranscriptionServices> make_transcription_services() {
  auto services = std::make_shared<transcription::TranscriptionServices>();
  services->recognize_speakers = speakers::make_speaker_recognizer();
  services->subtitle_encoder = subtitle_to_vec::make_subtitle_text_encoder();
  return services;
}

std::shared_ptr<commands::workspace::WorkspaceAnalysis> make_workspace_analysis() {
  auto text = embed::make_clip_text_embedder();
  auto analysis = std::make_shared<commands::workspace::WorkspaceAnalysis>();
  analysis->text_embedder = text.get();
  analysis->owned = {text};
  return analysis;
}

}  // namespace brelvo::shell
