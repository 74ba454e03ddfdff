/*
 * Looks up, creates and loads the speakers of a workspace. The two find_or_create_speaker
 * overloads share one path: the pool version borrows a connection and passes it to the connection
 * version, which normalises the name, searches for it and inserts it when the search finds
 * nothing. The plain look-up and create functions use the name as given, so their callers must
 * normalise it first.
 */
#include "models/speakers/speakers.hpp"

#include <fmt/core.h>

#include "common/text.hpp"
#include "models/transcripts/transcription_values.hpp"

namespace brelvo::models::speakers {

Result<std::string> normalize_speaker_name(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty()) return err("Speaker name cannot be empty");
  return std::string(trimmed);
}

// An empty optional means that no such speaker exists, which is a success; the error side is left
// to failures of the pool or the query.
Result<std::optional<std::int64_t>> find_speaker_id(const db::Pool& pool, std::int64_t project_space_id,
                                                    std::string_view display_name) {
  auto conn = pool.acquire();
  if (!conn) return err("Failed to query speaker id: " + conn.error());
  auto id = (*conn)->query_optional<std::int64_t>(
      "SELECT id FROM speakers WHERE project_space_id = ?1 AND display_name = ?2 LIMIT 1", project_space_id,
      display_name);
  if (!id) return err("Failed to query speaker id: " + id.error());
  return *id;
}

Result<std::int64_t> create_speaker(const db::Pool& pool, std::int64_t project_space_id, std::string_view display_name,
                                    std::optional<std::string_view> speaker_code,
                                    std::optional<std::string_view> voice_profile_json) {
  const std::int64_t now = models::transcripts::unix_timestamp_now();
  auto conn = pool.acquire();
  if (!conn) return err("Failed to create speaker: " + conn.error());
  // ?5 is bound once and used twice, so a new row starts with equal created_at and updated_at.
  // RETURNING gives the id in the same statement.
  auto id = (*conn)->query_one<std::int64_t>(
      "INSERT INTO speakers (project_space_id, display_name, speaker_code, voice_profile_json, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5) RETURNING id",
      project_space_id, display_name, speaker_code, voice_profile_json, now);
  if (!id) return err("Failed to create speaker: " + id.error());
  return *id;
}

// Opens no transaction of its own. The look-up and the insert are two statements, so a caller that
// needs them to stand or fall with its other writes must hold a transaction on this connection.
Result<std::int64_t> find_or_create_speaker(db::Connection& conn, std::int64_t project_space_id,
                                            std::string_view display_name) {
  // Searching with the normalised name is what makes " Ana " find the stored "Ana" instead of
  // adding a second speaker.
  BRELVO_TRY(std::string name, normalize_speaker_name(display_name));
  auto existing = conn.query_optional<std::int64_t>(
      "SELECT id FROM speakers WHERE project_space_id = ?1 AND display_name = ?2 LIMIT 1", project_space_id, name);
  if (!existing) return err("Failed to query speaker id: " + existing.error());
  // The outer level is the query's success, the inner one whether a row was found.
  if (*existing) return **existing;
  const std::int64_t now = models::transcripts::unix_timestamp_now();
  auto id = conn.query_one<std::int64_t>(
      "INSERT INTO speakers (project_space_id, display_name, speaker_code, voice_profile_json, created_at, "
      "updated_at) VALUES (?1, ?2, NULL, NULL, ?3, ?3) RETURNING id",
      project_space_id, name, now);
  if (!id) return err("Failed to create speaker: " + id.error());
  return *id;
}

Result<std::int64_t> find_or_create_speaker(const db::Pool& pool, std::int64_t project_space_id,
                                            std::string_view display_name) {
  // Normalising here refuses a blank name before a connection is taken. The other overload
  // normalises again, which leaves a trimmed name unchanged.
  BRELVO_TRY(std::string name, normalize_speaker_name(display_name));
  auto conn = pool.acquire();
  if (!conn) return err("Failed to query speaker id: " + conn.error());
  return find_or_create_speaker(**conn, project_space_id, name);
}

Result<std::optional<WorkspaceSpeakerRecord>> load_workspace_speaker(const db::Pool& pool,
                                                                     std::int64_t project_space_id,
                                                                     std::int64_t speaker_id) {
  const std::string prefix = fmt::format("Failed to load speaker {}: ", speaker_id);
  auto conn = pool.acquire();
  if (!conn) return err(prefix + conn.error());
  // The left join keeps a speaker without segments, and COUNT(ts.id) skips the NULL it yields, so
  // the count is 0, not 1. GROUP BY matters too: without it the aggregate would return one row
  // even when no speaker matches, and the empty result below would not occur.
  auto stmt = (*conn)->prepare(
      "SELECT s.id, s.display_name, COUNT(ts.id) FROM speakers s "
      "LEFT JOIN transcript_segments ts ON ts.speaker_id = s.id "
      "WHERE s.project_space_id = ?1 AND s.id = ?2 GROUP BY s.id, s.display_name LIMIT 1");
  if (!stmt) return err(prefix + stmt.error());
  if (Status st = stmt->bind_all(project_space_id, speaker_id); !st) return err(prefix + st.error());
  auto has_row = stmt->step();
  if (!has_row) return err(prefix + has_row.error());
  if (!*has_row) return std::optional<WorkspaceSpeakerRecord>{};
  const db::Row row = stmt->row();
  WorkspaceSpeakerRecord r;
  // The columns are 64-bit and the record's fields 32-bit. A failed conversion returns its own
  // text, without the prefix used above.
  BRELVO_TRY(r.id, models::transcripts::to_i32(row.i64(0), "speaker.id"));
  r.display_name = row.text(1);
  BRELVO_TRY(r.segment_count, models::transcripts::to_i32(row.i64(2), "speaker.segment_count"));
  return std::optional<WorkspaceSpeakerRecord>(std::move(r));
}

}  // namespace brelvo::models::speakers
