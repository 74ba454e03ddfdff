/*
 * Runs the steps of a foreground transcription in order and passes the stored record from one to
 * the next. The local run yields the first record, speaker recognition replaces it when its stage
 * is ready, and the vector stage works on whichever record is then current. The audio for
 * recognition is looked up in the workspace's content database, with the media file as the
 * fallback.
 */
#include "core/transcription/transcribe_media.hpp"

#include "common/text.hpp"
#include "core/transcription/optional_stages.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "core/transcripts/transcript_helpers.hpp"
#include "models/db/schemas.hpp"
#include "models/media_files/media_files.hpp"
#include "models/workspace/workspace.hpp"

namespace brelvo::transcription {
namespace fs = std::filesystem;

Result<fs::path> resolve_media_audio_path(const brelvo::workspace::WorkspaceFile& media,
                                          const fs::path& content_database, std::int32_t workspace_id) {
  BRELVO_TRY(std::string relative, media.relative_path());
  BRELVO_TRY(auto record, models::media_files::load_indexed_media_asset(content_database, workspace_id, relative));
  if (record && record->derived_audio_path) {
    // The error-code overload does not throw: an extract that was deleted or cannot be queried
    // simply falls through to the media file.
    std::error_code ec;
    const fs::path derived = *record->derived_audio_path;
    if (fs::is_regular_file(derived, ec)) return derived;
  }
  return media.given();
}

Result<std::string> load_speaker_recognition_audio_path(const fs::path& app_database, std::int32_t workspace_id,
                                                        const fs::path& media_path) {
  BRELVO_TRY(auto workspace, models::workspace::load_workspace(app_database, workspace_id));
  const fs::path root = workspace.local_path;
  const fs::path content = transcripts::workspace_hidden_database_path(root);
  BRELVO_TRY(const brelvo::workspace::WorkspaceFile media,
             brelvo::workspace::WorkspaceFile::inside(root, media_path));
  {
    // Opened only to put the schema in place, then closed; the lookup below opens the same
    // database by its path and needs the tables to exist.
    BRELVO_TRY(db::Pool pool, transcripts::open_workspace_pool(content, db::content_schema_sql()));
    pool.close();
  }
  BRELVO_TRY(fs::path audio, resolve_media_audio_path(media, content, workspace_id));
  return text::from_utf8_lossy(audio.native());
}

Result<StoredTranscriptRecord> transcribe_media_file(const AppContext& app, const TranscriptionServices& services,
                                                     const fs::path& app_database, std::int32_t workspace_id,
                                                     const fs::path& media_path, const WorkerLaunch& launch) {
  LocalRunOptions options;
  options.launch = launch;
  BRELVO_TRY(StoredTranscriptRecord first,
             run_local_transcription(app, app_database, workspace_id, media_path, options));
  const StageRun stage{&app, std::nullopt, app_database, workspace_id, media_path, nullptr};
  // Without its model speaker recognition is skipped (and told): the stored
  // transcript is the answer.
  StoredTranscriptRecord record = std::move(first);
  if (speaker_stage_ready(stage, services.open_model)) {
    BRELVO_TRY(std::string audio, load_speaker_recognition_audio_path(app_database, workspace_id, media_path));
    // Reached only when the stage is ready, so an empty recognizer is an error here, whereas a
    // stage that is not ready skips recognition and still goes on to the vectors.
    if (!services.recognize_speakers) return err(std::string(kSpeakerRecognitionUnavailable));
    SpeakerRecognitionRequest request;
    request.app = &app;
    request.app_database = app_database;
    request.workspace_id = workspace_id;
    request.media_path = media_path;
    request.audio_path = audio;
    request.segments = record.segments;
    // Replaces the record as a whole, so the answer and the vector stage both use the segments as
    // reloaded after the speakers were stored.
    BRELVO_TRY(record, services.recognize_speakers(request));
  }
  // Runs last because vectors are stored under segment ids, which must be those of the final
  // record. A failure here fails the call.
  BRELVO_CHECK(run_subtitle_vector_stage(stage, services.subtitle_encoder.get(), record.segments, {}));
  return record;
}

}  // namespace brelvo::transcription
