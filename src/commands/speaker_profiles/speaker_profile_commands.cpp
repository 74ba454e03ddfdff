/*
 * Registers the speaker commands and routes each to the speaker code by where its data lives.
 * Commands on the application-wide store resolve the data folder and run on the blocking pool,
 * while the calling thread waits. Commands on a workspace pass the workspace database path instead
 * and run on the calling thread. The recognition command first checks the media and audio paths
 * against the workspace, and only then starts the run.
 */
#include "commands/speaker_profiles/speaker_profile_commands.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "bindings/registry.hpp"
#include "commands/transcription/transcription_types.hpp"
#include "common/runtime.hpp"
#include "core/speakers/recognition_run.hpp"
#include "core/speakers/workspace_voiceprints.hpp"
#include "core/transcripts/transcript_helpers.hpp"
#include "models/db/database.hpp"
#include "models/workspace/workspace.hpp"

namespace brelvo::commands::speaker_profiles {
namespace {

namespace fs = std::filesystem;
namespace sp = ::brelvo::speakers;

// An empty folder is refused here because a path joined to an empty root is relative, which would
// put the store under the current directory of the process.
Result<std::filesystem::path> app_data_dir(const AppContext& app) {
  if (app.app_data_dir.empty()) return err("Failed to resolve app data directory: no application data folder");
  return app.app_data_dir;
}

// The store's file work on the blocking pool, waited for here.
template <class F>
auto on_blocking_pool(std::string_view failure, F work) -> decltype(work()) {
  // get() blocks until the job ends and rethrows what the job threw, so the catch covers both
  // starting the job and running it. An error the job returns as a Result passes through
  // unchanged, without the failure text in front.
  try {
    return runtime().spawn_blocking_future(std::move(work)).get();
  } catch (const std::exception& e) {
    // The text is known only at run time, hence fmt::runtime. It may hold just one {}: with
    // "Failed to list registered speakers: {}" and an exception saying "disk full", the caller
    // gets "Failed to list registered speakers: disk full". A second {} would make fmt throw out
    // of this handler.
    return err(fmt::format(fmt::runtime(std::string(failure)), e.what()));
  }
}

}  // namespace

void register_speaker_profile_commands(bindings::Registry& registry) {
  registry.add("list_registered_speaker_profiles", [](const bindings::CommandContext& cx,
                                                      std::optional<std::string> speaker_model) {
    // The job captures copies of the context and the arguments, so it does not depend on
    // references into this call.
    return on_blocking_pool("Failed to list registered speakers: {}",
                            [app = cx.app(), speaker_model]() -> Result<std::vector<sp::RegisteredSpeakerProfile>> {
                              BRELVO_TRY(auto root, app_data_dir(app));
                              return sp::list_registered_speaker_profiles(root, speaker_model);
                            });
  });
  registry.add("rename_registered_speaker", [](const bindings::CommandContext& cx, std::string old_name,
                                               std::string new_name, std::optional<std::string> speaker_model) {
    return on_blocking_pool(
        "Failed to rename registered speaker: {}",
        [app = cx.app(), old_name, new_name, speaker_model]() -> Result<sp::RegisteredSpeakerProfile> {
          BRELVO_TRY(auto root, app_data_dir(app));
          return sp::rename_registered_speaker(root, old_name, new_name, speaker_model);
        });
  });
  registry.add("delete_registered_speaker", [](const bindings::CommandContext& cx, std::string speaker_name,
                                               std::optional<std::string> speaker_model) {
    // The return type declared on the job, here Status, becomes that of on_blocking_pool through
    // decltype(work()).
    return on_blocking_pool("Failed to delete registered speaker: {}",
                            [app = cx.app(), speaker_name, speaker_model]() -> Status {
                              BRELVO_TRY(auto root, app_data_dir(app));
                              return sp::delete_registered_speaker(root, speaker_name, speaker_model);
                            });
  });
  registry.add("list_workspace_registered_speaker_profiles", [](std::int32_t workspace_id,
                                                                std::optional<std::string> speaker_model) {
    // No CommandContext is needed here, since the database path comes from db and not from the
    // application data folder.
    return sp::list_workspace_registered_speaker_profiles(db::workspace_database_path(), workspace_id, speaker_model);
  });
  registry.add("get_transcript_speaker_recognition_context", [](std::int32_t workspace_id,
                                                                std::string media_file_path) {
    return sp::get_transcript_speaker_recognition_context(db::workspace_database_path(), workspace_id, media_file_path);
  });
  registry.add("create_workspace_speaker_from_segment",
               [](const bindings::CommandContext& cx, std::int32_t workspace_id, std::string media_file_path,
                  std::int32_t segment_id, std::string display_name) {
                 return sp::create_workspace_speaker_from_segment(cx.app(), db::workspace_database_path(), workspace_id,
                                                                  media_file_path, segment_id, display_name);
               });
  registry.add("recognize_transcript_speakers",
               [](const bindings::CommandContext& cx, std::int32_t workspace_id, std::string media_file_path,
                  std::string audio_path, std::vector<models::transcripts::StoredTranscriptSegment> segments)
                   -> Result<models::transcripts::StoredTranscriptRecord> {
                 // The audio is read, so it must be the file's own audio extract (in the
                 // workspace's hidden data folder, as the recognition context names it)
                 // or a file the workspace shows.
                 BRELVO_TRY(auto workspace,
                            models::workspace::load_workspace(db::workspace_database_path(), workspace_id));
                 // The media path is tied to the workspace folder first, because the expected
                 // audio path below is derived from this checked file.
                 BRELVO_TRY(const auto media,
                            brelvo::workspace::WorkspaceFile::inside(workspace.local_path, media_file_path));
                 std::error_code ec;
                 // equivalent compares the files themselves, not the spelling of their paths, so
                 // another path to the same extract also matches. With ec it returns false on an
                 // error instead of throwing; a missing extract therefore leads to the workspace
                 // check below, and the error itself is not reported.
                 if (!fs::equivalent(audio_path, sp::load_speaker_recognition_audio_path(media, workspace_id), ec)) {
                   BRELVO_CHECK(brelvo::transcripts::verify_workspace_file_path(workspace.local_path, audio_path));
                 }
                 // The segments as the user has them are labelled where they stand.
                 sp::RecognitionRunOptions options;
                 options.label_in_place = true;
                 return sp::recognize_transcript_speakers_internal(cx.app(), db::workspace_database_path(),
                                                                   workspace_id, media_file_path, audio_path, segments,
                                                                   options);
               });
}

}  // namespace brelvo::commands::speaker_profiles
