// The read side of the transcript store: the workspace pool opener of the
// transcription commands, the loader of a media file's latest stored
// transcript (`StoredTranscriptRecord`: speakers, segments, words, marks),
// and the workspace-level loader that checks the file against its workspace.
//
// A media file is found by the text of its canonical path, the key of its
// checked `workspace::WorkspaceFile` (links and ".." resolved when it was
// made; invalid UTF-8 becomes U+FFFD). Its latest
// transcript is the 'transcription' row with the greatest `updated_at`, then
// the greatest id. "No transcript" is not an error: the loaders return none.
// 64-bit values pass through `to_i32` ("<label> is out of i32 range: <v>").
// Stored words that do not read (or an empty list) come back as none; word
// texts are kept in step with an edited segment text (`sync_stored_words`).
//
// Blocking; the queries run one after another on the caller's pool without
// a transaction. Errors are texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "core/workspace/workspace_file.hpp"
#include "models/db/pool.hpp"
#include "models/transcripts/stored_transcript.hpp"

namespace brelvo::transcripts {

// Runs the schema step for the file with `schema`, then opens a pool of one
// connection on it (created when missing). Errors: the schema step's text,
// or "Failed to open SQLite pool <path>: <error>".
Result<db::Pool> open_workspace_pool(const std::filesystem::path& database, std::string_view schema);

Result<std::optional<models::transcripts::StoredTranscriptRecord>> query_stored_transcript(const db::Pool& pool,
                                                                      const workspace::WorkspaceFile& media);
// The same record as JSON text, byte for byte what writing the record of
// `query_stored_transcript` gives, for the front end: a segment's stored
// words that are in the writer's form and need no re-cut are copied as they
// are stored, without reading and writing them again.
Result<std::optional<json::Prewritten<models::transcripts::StoredTranscriptRecord>>> query_stored_transcript_json(
    const db::Pool& pool, const workspace::WorkspaceFile& media);

Result<std::optional<std::int64_t>> query_transcript_id_for_media_path(const db::Pool& pool,
                                                                       const workspace::WorkspaceFile& media);

// The segment ids of the transcript `query_stored_transcript` reads, in
// segment order, with its media file: no text, no words.
struct TranscriptSegmentIds {
  std::int64_t transcript_id = 0;
  std::int64_t media_file_id = 0;
  std::vector<std::int64_t> segment_ids;
};
Result<std::optional<TranscriptSegmentIds>> query_segment_ids_for_media_path(const db::Pool& pool,
                                                                             const workspace::WorkspaceFile& media);

// The marks of one kind ("deleted" or "highlighted"), by segment id.
Result<std::map<std::int32_t, std::vector<models::transcripts::TranscriptTextRangeRecord>>> load_segment_text_marks(
    const db::Pool& pool, std::string_view kind, std::int64_t transcript_id);

// The stored transcript of a media file of an active workspace of the
// application database `app_database`: loads the workspace, checks the file
// lies inside its root (`WorkspaceFile::inside`, the one place this path is
// resolved), opens the workspace content database (creating it
// and its schema when missing) for this one query and closes it again.
Result<std::optional<models::transcripts::StoredTranscriptRecord>> load_workspace_media_transcript(const std::filesystem::path& app_database,
                                                                              std::int32_t workspace_id,
                                                                              const std::filesystem::path& media_path);
// The same on the configured application database.
Result<std::optional<models::transcripts::StoredTranscriptRecord>> load_workspace_media_transcript(std::int32_t workspace_id,
                                                                              const std::filesystem::path& media_path);
// The same as JSON text (`query_stored_transcript_json`).
Result<std::optional<json::Prewritten<models::transcripts::StoredTranscriptRecord>>> load_workspace_media_transcript_json(
    const std::filesystem::path& app_database, std::int32_t workspace_id, const std::filesystem::path& media_path);

// <root>/.brelvo/db.sqlite, joined without resolving or checking anything.
std::filesystem::path workspace_hidden_database_path(const std::filesystem::path& root);

}  // namespace brelvo::transcripts
