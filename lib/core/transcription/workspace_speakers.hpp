// The workspace's own speakers and where they appear: the named speakers of
// a workspace (list, create, rename, delete), a speaker assigned to one
// transcript segment or carried forward from a segment, and the face
// clusters of the workspace's videos with the speaker each one shows.
//
// Speaker names are trimmed of Unicode white space and compared exactly
// (case counts) within one workspace; a blank name is refused ("Speaker name
// cannot be empty"), except in the assignments, where it clears the speaker.
// Every call opens the workspace's databases for itself and closes them
// before it returns. An assignment (its segment's check, the speaker it
// makes for a new name and the update) is one write transaction of the
// content database, so a speaker made for it never stays behind when the
// segment is gone; the face-cluster update is one transaction of the vector
// database; the other calls run their statements one by one.
// Deleting a speaker leaves its segments and VAD rows without one (foreign
// keys) and touches nothing else.
//
// Blocking; errors are texts. `app_database` is the application database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "models/faces/face_occurrences.hpp"
#include "models/speakers/speakers.hpp"
#include "models/transcripts/stored_transcript.hpp"

namespace brelvo::transcription {

using models::transcripts::StoredTranscriptRecord;
using models::face_embeddings::WorkspaceFaceClusterRecord;
using models::speakers::WorkspaceSpeakerRecord;

Result<std::vector<WorkspaceSpeakerRecord>> list_workspace_speakers(const std::filesystem::path& app_database,
                                                                    std::int32_t workspace_id);
// "Speaker name already exists" comes back as the catalogue's text.
Result<WorkspaceSpeakerRecord> create_workspace_speaker(const std::filesystem::path& app_database,
                                                        std::int32_t workspace_id, std::string_view display_name);
Result<WorkspaceSpeakerRecord> rename_workspace_speaker(const std::filesystem::path& app_database,
                                                        std::int32_t workspace_id, std::int32_t speaker_id,
                                                        std::string_view next_name);
Status delete_workspace_speaker(const std::filesystem::path& app_database, std::int32_t workspace_id,
                                std::int32_t speaker_id);

// Sets the speaker of one segment of the file's latest transcript (a new
// name becomes a workspace speaker; blank clears it) and returns the
// reloaded transcript. The speaker counts as set by hand unless `set_by_hand`
// is false (an undo giving back what a recognition run had replaced).
Result<StoredTranscriptRecord> assign_transcript_segment_speaker(const std::filesystem::path& app_database,
                                                                 std::int32_t workspace_id,
                                                                 const std::filesystem::path& media_path,
                                                                 std::int32_t segment_id,
                                                                 std::string_view speaker_name,
                                                                 bool set_by_hand = true);
// The same for the segment and every later one of the same transcript that
// had its former speaker (or, when it had none, every later one without).
Result<StoredTranscriptRecord> assign_transcript_speaker_from_segment(const std::filesystem::path& app_database,
                                                                      std::int32_t workspace_id,
                                                                      const std::filesystem::path& media_path,
                                                                      std::int32_t segment_id,
                                                                      std::string_view speaker_name);

Result<std::vector<WorkspaceFaceClusterRecord>> list_workspace_face_clusters(const std::filesystem::path& app_database,
                                                                             std::int32_t workspace_id);
// Assigns the speaker (of this workspace) to every face of the cluster, or
// clears it, and refreshes the averaged face vectors of the speakers
// concerned.
Status assign_face_cluster_speaker(const std::filesystem::path& app_database, std::int32_t workspace_id,
                                   std::int32_t video_id, std::int32_t cluster_id,
                                   std::optional<std::int32_t> speaker_id);

}  // namespace brelvo::transcription
