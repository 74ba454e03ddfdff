// The parts the shell lends the commands and task handlers that reach past
// their own modules: the transcriptions' services (speaker identification,
// the subtitle text encoder) and the workspace views' analysis (the shot
// search's text encoder). The desktop set-up and brelvo-invoke both take
// them from here, so what one lends the other lends too.
#pragma once

#include <memory>

#include "commands/workspace/views.hpp"
#include "core/transcription/services.hpp"

namespace brelvo::shell {

std::shared_ptr<transcription::TranscriptionServices> make_transcription_services();
std::shared_ptr<commands::workspace::WorkspaceAnalysis> make_workspace_analysis();

}  // namespace brelvo::shell
