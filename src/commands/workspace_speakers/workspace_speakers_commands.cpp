/*
 * Binds the front end's speaker and face-cluster command names to the functions in
 * `brelvo::transcription`. Each handler is a single call that puts the workspace database path and
 * the workspace id first, passes its other arguments on in the order received, and returns the
 * callee's result unchanged. The handlers share no state and capture nothing, so they can be
 * called in any order once registered.
 */
#include "commands/workspace_speakers/workspace_speakers_commands.hpp"

#include <string>

#include "bindings/registry.hpp"
#include "commands/transcription/transcription_types.hpp"
#include "core/transcription/workspace_speakers.hpp"
#include "models/db/database.hpp"

namespace brelvo::commands::workspace_speakers {

namespace ts = brelvo::transcription;

// The database path is asked for inside each handler, so it is looked up when a command runs and
// not when it is registered. Registration itself needs no database path.
void register_workspace_speaker_commands(bindings::Registry& registry) {
  registry.add("list_workspace_speakers", [](std::int32_t workspace_id) {
    return ts::list_workspace_speakers(db::workspace_database_path(), workspace_id);
  });
  registry.add("create_workspace_speaker", [](std::int32_t workspace_id, std::string display_name) {
    return ts::create_workspace_speaker(db::workspace_database_path(), workspace_id, display_name);
  });
  registry.add(
      "rename_workspace_speaker", [](std::int32_t workspace_id, std::int32_t speaker_id, std::string next_name) {
        return ts::rename_workspace_speaker(db::workspace_database_path(), workspace_id, speaker_id, next_name);
      });
  registry.add("delete_workspace_speaker", [](std::int32_t workspace_id, std::int32_t speaker_id) {
    return ts::delete_workspace_speaker(db::workspace_database_path(), workspace_id, speaker_id);
  });
  registry.add("assign_transcript_segment_speaker",
               [](std::int32_t workspace_id, std::string media_file_path, std::int32_t segment_id,
                  std::string speaker_name, std::optional<bool> set_by_hand) {
    // An omitted `set_by_hand` counts as true: a caller has to send false explicitly to have the
    // assignment recorded as anything but manual.
    return ts::assign_transcript_segment_speaker(db::workspace_database_path(), workspace_id, media_file_path,
                                                 segment_id, speaker_name, set_by_hand.value_or(true));
  });
  registry.add("assign_transcript_speaker_from_segment", [](std::int32_t workspace_id, std::string media_file_path,
                                                            std::int32_t segment_id, std::string speaker_name) {
    return ts::assign_transcript_speaker_from_segment(db::workspace_database_path(), workspace_id, media_file_path,
                                                      segment_id, speaker_name);
  });
  registry.add("list_workspace_face_clusters", [](std::int32_t workspace_id) {
    return ts::list_workspace_face_clusters(db::workspace_database_path(), workspace_id);
  });
  registry.add("assign_face_cluster_speaker", [](std::int32_t workspace_id, std::int32_t video_id,
                                                 std::int32_t cluster_id, std::optional<std::int32_t> speaker_id) {
    // Unlike `set_by_hand` above, a missing `speaker_id` gets no default here. It is handed on as
    // an empty optional, so the callee can tell "no speaker" from any number.
    return ts::assign_face_cluster_speaker(db::workspace_database_path(), workspace_id, video_id, cluster_id,
                                           speaker_id);
  });
}

}  // namespace brelvo::commands::workspace_speakers
