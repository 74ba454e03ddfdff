// The workspace speaker commands of the front end: the workspace's named
// speakers, assigning them to transcript segments, and the face clusters of
// its videos with their speakers (core/transcription/workspace_speakers.hpp
// holds the bodies). Plain request and answer: no task, no events.
#pragma once

#include "models/faces/face_occurrences.hpp"
#include "models/speakers/speakers.hpp"
#include "types/named_types.hpp"

namespace brelvo::bindings {
class Registry;
}

namespace brelvo::models::speakers {
BRELVO_NAMED_TYPE(WorkspaceSpeakerRecord, types::describe_record<WorkspaceSpeakerRecord>);
}  // namespace brelvo::models::speakers

namespace brelvo::models::face_embeddings {
BRELVO_NAMED_TYPE(WorkspaceFaceClusterRecord, types::describe_record<WorkspaceFaceClusterRecord>);
}  // namespace brelvo::models::face_embeddings

namespace brelvo::commands::workspace_speakers {

void register_workspace_speaker_commands(bindings::Registry& registry);

}  // namespace brelvo::commands::workspace_speakers
