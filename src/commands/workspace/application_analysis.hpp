// The analysis parts this application has, as the desktop set-up and
// brelvo-invoke lend them to the workspace views and the index task: the
// speech engine's voice-activity detector. The other parts (scene vectors,
// faces, sound events, emotions, video understanding, the shot text encoder)
// stay null until their libraries exist, so runs that need them fail with
// their step's message.
#pragma once

#include <memory>

#include "commands/workspace/views.hpp"

namespace brelvo::commands::workspace {

std::shared_ptr<WorkspaceAnalysis> make_application_analysis(const AppContext* app);  // borrowed for the process

}  // namespace brelvo::commands::workspace
