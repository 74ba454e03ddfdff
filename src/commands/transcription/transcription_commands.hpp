// The transcript commands of the front end: reading a media file's stored
// transcript and editing it. Every body opens the workspace content
// database for its one call, works on the file's latest transcript and
// answers with the reloaded record (or the list it changed). Bodies block
// and run on the worker pool.
#pragma once

namespace brelvo::bindings {
class Registry;
}

namespace brelvo::commands::transcription {

void register_transcription_commands(bindings::Registry& registry);

}  // namespace brelvo::commands::transcription
