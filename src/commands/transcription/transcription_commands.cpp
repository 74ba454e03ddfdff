#include "commands/transcription/transcription_commands.hpp"

#include <string>

#include "bindings/registry.hpp"
#include "commands/transcription/transcription_types.hpp"
#include "core/transcripts/stored_transcripts.hpp"

namespace brelvo::commands::transcription {

void register_transcription_commands(bindings::Registry& registry) {
  registry.add(
      "get_media_transcript",
      [](std::int32_t workspace_id, std::string media_file_path) {
        return load_workspace_media_transcript(workspace_id, media_file_path);
      },
      "The latest stored transcript of a media file of the workspace, or null when it has none.");
}

}  // namespace brelvo::commands::transcription
