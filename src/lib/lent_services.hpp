// The parts the shell lends the commands and task handlers that reach past
// their own modules: the transcriptions' services (speaker identification,
// the subtitle text encoder, the audio analysis through the analysis helper)
// and the workspace views' analysis (the speech engine's voice-activity
// detector, the face layer of the embedding library, the scene vectoriser
// over ffmpeg and CLIP's image tower, the sound-event and emotion analysers
// over the analysis helper, and the shot search's text encoder; the other
// analysis parts stay null until their libraries exist, so runs that need
// them fail with their step's message). The desktop set-up and
// brelvo-invoke both take them from here, so what one lends the other lends
// too.
#pragma once

#include <memory>

#include "commands/workspace/views.hpp"
#include "core/transcription/services.hpp"

namespace brelvo::shell {

std::shared_ptr<transcription::TranscriptionServices> make_transcription_services(
    const AppContext* app);  // borrowed for the process
std::shared_ptr<commands::workspace::WorkspaceAnalysis> make_workspace_analysis(
    const AppContext* app);  // borrowed for the process

}  // namespace brelvo::shell
