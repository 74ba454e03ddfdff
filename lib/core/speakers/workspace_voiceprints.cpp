/*
 * Ties registered voiceprints to the hidden database of a workspace. Each call that takes a
 * workspace id first loads that workspace from the application database, and its local path then
 * leads to the files and the hidden database. Registration reads the segment's times, has the
 * voiceprint files made, writes the speaker row and reads the transcript back, with a separate
 * pool for each database stage. Listing reads the metadata from the speaker rows and keeps the
 * profiles of one model. The two meet in the metadata JSON.
 */
#include "core/speakers/workspace_voiceprints.hpp"

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/wav.hpp"
#include "core/ffmpeg/ffmpeg_binary.hpp"
#include "core/speakers/embedder.hpp"
#include "core/speakers/recognition_run.hpp"
#include "core/speakers/voiceprint.hpp"
#include "core/speakers/voiceprint_file.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "core/transcripts/transcript_helpers.hpp"
#include "core/transcripts/transcription_settings.hpp"
#include "models/db/database.hpp"
#include "models/db/schemas.hpp"
#include "models/db/sqlite.hpp"
#include "models/speakers/speakers.hpp"
#include "models/transcripts/transcription_values.hpp"
#include "models/workspace/workspace.hpp"

namespace brelvo::speakers {
namespace fs = std::filesystem;
namespace {

const log::Target kVoiceprintsLog{"brelvo::speakers"};

}  // namespace

// Keeps the text after the last slash or backslash, so "/models/a.onnx" and "C:\models\a.onnx"
// both reduce to "a.onnx" before the key is made. A value without a separator passes whole; one
// that ends in a separator leaves an empty name.
std::string speaker_model_key_from_path_or_name(std::string_view value) {
  std::string last(value);
  if (auto slash = last.find_last_of("/\\"); slash != std::string::npos) last = last.substr(slash + 1);
  return speaker_model_key_from_option(last);
}

Result<models::transcripts::SpeakerRecognitionContext> get_transcript_speaker_recognition_context(const fs::path& app_database,
                                                                                 std::int32_t workspace_id,
                                                                                 const fs::path& media_path) {
  BRELVO_TRY(auto workspace, models::workspace::load_workspace(app_database, workspace_id));
  // The media path must pass this check against the workspace folder before it is used to look for
  // audio.
  BRELVO_TRY(const brelvo::workspace::WorkspaceFile media,
             brelvo::workspace::WorkspaceFile::inside(workspace.local_path, media_path));
  const fs::path audio = load_speaker_recognition_audio_path(media, workspace_id);
  return models::transcripts::SpeakerRecognitionContext{text::from_utf8_lossy(audio.string())};
}

Result<models::transcripts::StoredTranscriptRecord> create_workspace_speaker_from_segment(
    const AppContext& app, const fs::path& app_database, std::int32_t workspace_id, const fs::path& media_path,
    std::int32_t segment_id, const std::string& display_name) {
  BRELVO_TRY(auto workspace, models::workspace::load_workspace(app_database, workspace_id));
  const fs::path root = workspace.local_path;
  BRELVO_TRY(const brelvo::workspace::WorkspaceFile media,
             brelvo::workspace::WorkspaceFile::inside(root, media_path));
  const fs::path audio = load_speaker_recognition_audio_path(media, workspace_id);
  const fs::path content_db = transcripts::workspace_hidden_database_path(root);
  // Filled by the block below and used after it. The block closes its pool before the model work
  // starts, so that pool is not held open while audio is converted and embedded.
  std::int32_t start_ms = 0, end_ms = 0;
  {
    BRELVO_TRY(db::Pool pool, transcripts::open_workspace_pool(content_db, db::content_schema_sql()));
    BRELVO_TRY(auto transcript_id, transcripts::query_transcript_id_for_media_path(pool, media));
    if (!transcript_id) return err("Transcript was not found for this media file");
    std::optional<std::pair<std::int64_t, std::int64_t>> timing;
    {
      // This scope ends before the pool is closed: the statement is destroyed first, then the
      // connection it was prepared on.
      auto conn = pool.acquire();
      if (!conn) return err(fmt::format("Failed to load transcript segment timing: {}", conn.error()));
      // Asking for both ids makes a segment of another media file's transcript count as not found,
      // even when its id exists in the table.
      auto stmt = (*conn)->prepare(
          "\n        SELECT start_ms, end_ms\n        FROM transcript_segments\n        WHERE id = ?\n"
          "          AND transcript_id = ?\n        LIMIT 1\n        ");
      if (!stmt) return err(fmt::format("Failed to load transcript segment timing: {}", stmt.error()));
      if (auto st = stmt->bind_all(static_cast<std::int64_t>(segment_id), *transcript_id); !st) {
        return err(fmt::format("Failed to load transcript segment timing: {}", st.error()));
      }
      auto has = stmt->step();
      if (!has) return err(fmt::format("Failed to load transcript segment timing: {}", has.error()));
      // A missing row is not a database error: timing stays empty and the check below reports the
      // segment id.
      if (*has) timing = std::pair{stmt->row().i64(0), stmt->row().i64(1)};
    }
    if (!timing) return err(fmt::format("Transcript segment {} was not found", segment_id));
    // The columns are read as 64-bit integers, while create_speaker_profile takes 32-bit times. A
    // value the conversion refuses ends the call before a voiceprint is made.
    BRELVO_TRY(auto start32, models::transcripts::to_i32(timing->first, "segment.start_ms"));
    BRELVO_TRY(auto end32, models::transcripts::to_i32(timing->second, "segment.end_ms"));
    start_ms = start32;
    end_ms = end32;
    pool.close();
  }
  BRELVO_TRY(auto settings, transcripts::load_speaker_recognition_settings(app));
  BRELVO_TRY(auto model, resolve_speaker_model_path(app, settings.speaker_model));
  kVoiceprintsLog.info("Create workspace speaker from segment: model={} segment_id={} start_ms={} end_ms={}",
                       model.string(), segment_id, start_ms, end_ms);
  // Declared out here because recognition_wav may fill it with the folder that holds wav_path; it
  // has to live until create_speaker_profile has read that file.
  std::optional<files::TempDir> temp;
  BRELVO_TRY(auto wav_path, recognition_wav(audio, temp));
  // The voiceprint comes before the speaker row, so a failure here leaves the row untouched. A
  // failure further down leaves the new voiceprint files in place.
  BRELVO_TRY(auto created, create_speaker_profile(root, display_name, model, wav_path, segment_id, start_ms, end_ms));
  // Named references rather than a structured binding: clang 14 cannot
  // capture a binding in a lambda.
  const auto& code = created.first;
  const auto& metadata = created.second;

  // Gathers the database steps in one lambda so that their errors pass through
  // localize_speaker_model_error at a single place.
  auto store_row = [&]() -> Status {
    BRELVO_TRY(db::Pool pool, models::speakers::open_speakers_database(content_db));
    BRELVO_TRY(auto name, models::speakers::normalize_speaker_name(display_name));
    // The normalised name decides between update and insert: registering the same name again
    // replaces the code and metadata of the existing row instead of adding a second speaker.
    BRELVO_TRY(auto existing, models::speakers::find_speaker_id(pool, workspace_id, name));
    std::int64_t id = 0;
    if (existing) {
      id = *existing;
      auto conn = pool.acquire();
      if (!conn) return err(fmt::format("Failed to update speaker voice profile: {}", conn.error()));
      auto r = (*conn)->execute(
          "\n        UPDATE speakers\n        SET speaker_code = ?,\n            voice_profile_json = ?,\n"
          "            updated_at = ?\n        WHERE id = ?\n          AND project_space_id = ?\n        ",
          code, metadata, models::transcripts::unix_timestamp_now(), id, static_cast<std::int64_t>(workspace_id));
      if (!r) return err(fmt::format("Failed to update speaker voice profile: {}", r.error()));
    } else {
      BRELVO_TRY(auto created_id, models::speakers::create_speaker(pool, workspace_id, name, code, metadata));
      id = created_id;
    }
    // An UPDATE that matches no row still succeeds in SQLite, so reading the speaker back is what
    // shows that the row is there, for example when it was deleted after find_speaker_id.
    BRELVO_TRY(auto loaded, models::speakers::load_workspace_speaker(pool, workspace_id, id));
    if (!loaded) return err(fmt::format("Speaker {} was not found after profile update", id));
    pool.close();
    return ok_status();
  };
  if (auto st = store_row(); !st) return err(transcripts::localize_speaker_model_error(st.error(), std::nullopt));

  // Reads the transcript only now, so the returned record reflects the database after the speaker
  // row was written.
  BRELVO_TRY(db::Pool pool, transcripts::open_workspace_pool(content_db, db::content_schema_sql()));
  BRELVO_TRY(auto record, transcripts::query_stored_transcript(pool, media));
  if (!record) return err("Transcript row was not found after speaker registration");
  pool.close();
  return std::move(*record);
}

Result<std::vector<RegisteredSpeakerProfile>> list_workspace_registered_speaker_profiles(
    const fs::path& app_database, std::int32_t workspace_id, const std::optional<std::string>& model) {
  BRELVO_TRY(auto workspace, models::workspace::load_workspace(app_database, workspace_id));
  const std::string key = speaker_model_key_from_option(model);
  BRELVO_TRY(db::Pool pool,
             models::speakers::open_speakers_database(transcripts::workspace_hidden_database_path(workspace.local_path)));
  // The rows are copied out first, so the connection is returned and the pool closed before the
  // JSON is parsed.
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto conn = pool.acquire();
    if (!conn) return err(fmt::format("Failed to list speaker voice profiles: {}", conn.error()));
    // Blank metadata is left out here because it would fail to parse below. NOCASE folds ASCII
    // letters only, and the id settles the order of equal names.
    auto stmt = (*conn)->prepare(
        "\n        SELECT display_name, voice_profile_json\n        FROM speakers\n"
        "        WHERE project_space_id = ?\n          AND voice_profile_json IS NOT NULL\n"
        "          AND TRIM(voice_profile_json) != ''\n        ORDER BY display_name COLLATE NOCASE ASC, id ASC\n"
        "        ");
    if (!stmt) return err(fmt::format("Failed to list speaker voice profiles: {}", stmt.error()));
    if (auto st = stmt->bind_all(static_cast<std::int64_t>(workspace_id)); !st) {
      return err(fmt::format("Failed to list speaker voice profiles: {}", st.error()));
    }
    auto walk = stmt->for_each([&](const db::Row& row) { rows.emplace_back(row.text(0), row.text(1)); });
    if (!walk) return err(fmt::format("Failed to list speaker voice profiles: {}", walk.error()));
  }
  pool.close();
  std::vector<RegisteredSpeakerProfile> out;
  for (const auto& [name, profile_json] : rows) {
    // The model is known only after parsing, so one unreadable row ends the whole listing with an
    // error, even when it belongs to another model.
    auto meta = json::read_record<WorkspaceSpeakerVoiceProfileMetadata>(profile_json);
    if (!meta) return err(fmt::format("Failed to parse speaker voice profile metadata for {}: {}", name, meta.error()));
    // Compares keys, not the stored texts, so metadata that holds the full path of a model still
    // matches a request by its bare file name.
    if (speaker_model_key_from_path_or_name(meta->speaker_model) != key) continue;
    out.push_back({name, meta->sample_audio_path, key});
  }
  return out;
}

}  // namespace brelvo::speakers
