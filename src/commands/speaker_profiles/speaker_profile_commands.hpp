// The speaker commands of the transcript editor: the application-wide store
// of registered speakers (list, rename, delete), the workspace speakers
// that carry a voice profile, a voiceprint from a transcript segment, the
// recognition audio of a media file, and the speaker recognition run.
#pragma once

#include "core/speakers/profiles.hpp"
#include "models/transcripts/stored_transcript.hpp"
#include "types/named_types.hpp"

namespace brelvo::bindings {
class Registry;
}

namespace brelvo::speakers {
BRELVO_NAMED_TYPE(RegisteredSpeakerProfile, types::describe_record<RegisteredSpeakerProfile>);
}  // namespace brelvo::speakers

namespace brelvo::commands::speaker_profiles {

void register_speaker_profile_commands(bindings::Registry& registry);

}  // namespace brelvo::commands::speaker_profiles
