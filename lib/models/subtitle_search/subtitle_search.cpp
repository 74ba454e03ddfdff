#include "models/subtitle_search/subtitle_search.hpp"

#include <algorithm>
#include <set>

#include <fmt/core.h>

#include "common/text.hpp"
#include "models/db/database.hpp"
#include "models/db/schemas.hpp"
#include "models/db/vec_db.hpp"

namespace brelvo::models::subtitle_search {

namespace {

// Segments of the latest transcript (greatest updated_at, then id) of each
// media file of the workspace. ?1, ?2: the excluded events; ?3: the
// workspace; ?4: only segments overlapping a selected highlight.
constexpr std::string_view kCandidateSql = R"sql(
SELECT
  s.id AS segment_id,
  mf.id AS media_file_id,
  COALESCE((SELECT m.metadata_value FROM media_file_metadata m
            WHERE m.media_file_id = mf.id AND m.metadata_key = 'relative_path'), mf.file_name) AS relative_path,
  mf.file_name AS file_name,
  s.start_ms AS start_ms,
  s.end_ms AS end_ms,
  s.text AS text,
  s.speaker_id AS speaker_id,
  sp.display_name AS speaker_name,
  COALESCE((SELECT json_group_array(e.emotion) FROM (
              SELECT DISTINCT v.emotion AS emotion FROM vads v
              WHERE v.id IN (SELECT value FROM json_each(s.vad_ids))
                AND v.emotion IS NOT NULL AND TRIM(v.emotion) <> ''
              ORDER BY v.emotion) e), '[]') AS emotions_json,
  COALESCE((SELECT json_group_array(json_object('id', x.event_id, 'label', x.label)) FROM (
              SELECT DISTINCT se.event_id AS event_id, se.label AS label FROM soundevents se
              WHERE se.video_id = mf.id AND se.event_id NOT IN (?1, ?2)
                AND se.start_time * 1000.0 < s.end_ms AND se.end_time * 1000.0 > s.start_ms
              ORDER BY se.label, se.event_id) x), '[]') AS audio_events_json
FROM media_files mf
JOIN transcripts t ON t.id = (SELECT t2.id FROM transcripts t2 WHERE t2.media_file_id = mf.id
                              ORDER BY t2.updated_at DESC, t2.id DESC LIMIT 1)
JOIN transcript_segments s ON s.transcript_id = t.id
LEFT JOIN speakers sp ON sp.id = s.speaker_id
WHERE mf.project_space_id = ?3
  AND (?4 = 0 OR EXISTS (SELECT 1 FROM highlights h WHERE h.video_id = mf.id AND h.selected = 1
                           AND h.start_time * 1000.0 < s.end_ms AND h.end_time * 1000.0 > s.start_ms))
ORDER BY relative_path ASC, s.start_ms ASC, s.id ASC
)sql";

constexpr std::string_view kSpeakerFacetSql =
    "SELECT id, display_name FROM speakers WHERE project_space_id = ?1 AND voice_profile_json IS NOT NULL "
    "AND TRIM(voice_profile_json) <> '' ORDER BY display_name COLLATE NOCASE ASC, id ASC";

constexpr std::string_view kEmotionFacetSql =
    "SELECT DISTINCT v.emotion FROM vads v JOIN media_files mf ON mf.id = v.video_id "
    "WHERE mf.project_space_id = ?1 AND v.emotion IS NOT NULL AND TRIM(v.emotion) <> '' ORDER BY v.emotion ASC";

constexpr std::string_view kSoundEventFacetSql =
    "SELECT se.event_id, MIN(se.label) AS label FROM soundevents se JOIN media_files mf ON mf.id = se.video_id "
    "WHERE mf.project_space_id = ?1 AND se.event_id NOT IN (?2, ?3) "
    "GROUP BY se.event_id ORDER BY label ASC, se.event_id ASC";

// ?1: the phrase expression; ?2: the workspace.
constexpr std::string_view kWordMatchSql =
    "SELECT d.source_record_id FROM media_search_fts f JOIN media_search_documents d ON d.id = f.rowid "
    "WHERE media_search_fts MATCH ?1 AND d.project_space_id = ?2 AND d.document_type = 'transcript_segment' "
    "AND d.source_table = 'transcript_segments' ORDER BY f.rank ASC, d.source_record_id ASC";

Result<int> column(const db::Row& row, std::string_view name) {
  for (int i = 0; i < row.column_count(); ++i) {
    if (row.column_name(i) == name) return i;
  }
  return err(fmt::format("no column named {}", name));
}

}  // namespace

std::string database_error(std::string_view error) { return std::string(error); }

std::optional<std::string> canonical_search_emotion(std::string_view emotion) {
  std::string s(text::trim(emotion));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (s == "eu" || s == "neu" || s == "neutral") return "eu";
  if (s == "hap" || s == "happy") return "hap";
  if (s == "ang" || s == "angry") return "ang";
  if (s == "sad") return "sad";
  return std::nullopt;
}

bool candidate_matches_filters(const SubtitleSearchCandidate& c, const SubtitleSearchFilters& f) {
  if (f.speaker_id && c.speaker_id != f.speaker_id) return false;
  if (f.emotion) {
    const std::optional<std::string> code = canonical_search_emotion(*f.emotion);
    if (!code || std::find(c.emotions.begin(), c.emotions.end(), *code) == c.emotions.end()) return false;
  }
  if (f.audio_event_id) {
    const bool heard = std::any_of(c.audio_events.begin(), c.audio_events.end(),
                                   [&](const SubtitleSearchAudioEvent& e) { return e.id == *f.audio_event_id; });
    if (!heard) return false;
  }
  return true;
}

Result<SubtitleSearchCandidate> map_candidate_row(const db::Row& row) {
  BRELVO_TRY(int emotions_col, column(row, "emotions_json"));
  BRELVO_TRY(int events_col, column(row, "audio_events_json"));
  BRELVO_TRY(std::vector<std::string> emotion_names,
             json::read_record<std::vector<std::string>>(row.text_view(emotions_col)));
  std::set<std::string> codes;
  for (const std::string& name : emotion_names) {
    if (auto code = canonical_search_emotion(name)) codes.insert(std::move(*code));
  }

  SubtitleSearchCandidate c;
  BRELVO_TRY(int segment_id, column(row, "segment_id"));
  BRELVO_TRY(int media_file_id, column(row, "media_file_id"));
  BRELVO_TRY(int relative_path, column(row, "relative_path"));
  BRELVO_TRY(int file_name, column(row, "file_name"));
  BRELVO_TRY(int start_ms, column(row, "start_ms"));
  BRELVO_TRY(int end_ms, column(row, "end_ms"));
  BRELVO_TRY(int text_col, column(row, "text"));
  BRELVO_TRY(int speaker_id, column(row, "speaker_id"));
  BRELVO_TRY(int speaker_name, column(row, "speaker_name"));
  c.segment_id = row.i64(segment_id);
  c.media_file_id = row.i64(media_file_id);
  c.relative_path = row.text(relative_path);
  c.file_name = row.text(file_name);
  c.start_ms = row.i64(start_ms);
  c.end_ms = row.i64(end_ms);
  c.text = row.text(text_col);
  c.speaker_id = row.opt_i64(speaker_id);
  c.speaker_name = row.opt_text(speaker_name);
  c.emotions.assign(codes.begin(), codes.end());
  BRELVO_TRY(c.audio_events, json::read_record<std::vector<SubtitleSearchAudioEvent>>(row.text_view(events_col)));
  return c;
}

Result<db::Pool> open_subtitle_search_database(const std::filesystem::path& database) {
  BRELVO_CHECK(db::open_database_with_schema(database, db::content_schema_sql()));
  return db::open_single_connection_pool(database);
}

Result<std::vector<SubtitleSearchCandidate>> load_subtitle_search_candidates(const std::filesystem::path& database,
                                                                             std::int64_t workspace_id,
                                                                             const SubtitleSearchFilters& filters) {
  BRELVO_TRY(db::Pool pool, open_subtitle_search_database(database));
  std::vector<SubtitleSearchCandidate> kept;
  {
    BRELVO_TRY(db::PooledConnection conn, pool.acquire());
    BRELVO_TRY(db::Statement stmt, conn->prepare(kCandidateSql));
    BRELVO_CHECK(stmt.bind_all(kSpeechEventId, kSilenceEventId, workspace_id, filters.only_highlights));
    std::optional<std::string> row_error;
    Status walk = stmt.for_each([&](const db::Row& row) -> Status {
      auto c = map_candidate_row(row);
      if (!c) {
        row_error = c.error();
        return err(c.error());
      }
      if (candidate_matches_filters(*c, filters)) kept.push_back(std::move(*c));
      return ok_status();
    });
    if (!walk) return err(row_error ? *row_error : walk.error());
  }
  pool.close();
  return kept;
}

Result<SubtitleSearchFacets> load_subtitle_search_facets(const std::filesystem::path& database,
                                                         std::int64_t workspace_id) {
  BRELVO_TRY(db::Pool pool, open_subtitle_search_database(database));
  SubtitleSearchFacets facets;
  {
    BRELVO_TRY(db::PooledConnection conn, pool.acquire());

    BRELVO_TRY(db::Statement speakers, conn->prepare(kSpeakerFacetSql));
    BRELVO_CHECK(speakers.bind_all(workspace_id));
    BRELVO_CHECK(speakers.for_each([&](const db::Row& row) { facets.speakers.emplace_back(row.i64(0), row.text(1)); }));

    BRELVO_TRY(db::Statement emotions, conn->prepare(kEmotionFacetSql));
    BRELVO_CHECK(emotions.bind_all(workspace_id));
    std::set<std::string> codes;
    BRELVO_CHECK(emotions.for_each([&](const db::Row& row) {
      if (auto code = canonical_search_emotion(row.text_view(0))) codes.insert(std::move(*code));
    }));
    facets.emotions.assign(codes.begin(), codes.end());

    BRELVO_TRY(db::Statement events, conn->prepare(kSoundEventFacetSql));
    BRELVO_CHECK(events.bind_all(workspace_id, kSpeechEventId, kSilenceEventId));
    BRELVO_CHECK(
        events.for_each([&](const db::Row& row) { facets.audio_events.emplace_back(row.text(0), row.text(1)); }));
  }
  pool.close();
  return facets;
}

std::string word_match_expression(std::string_view query) {
  std::string out = "content_text : \"";
  for (char c : query) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Result<std::vector<std::int64_t>> load_word_match_segment_ids(const std::filesystem::path& vector_database,
                                                              std::int64_t workspace_id, std::string_view query) {
  std::vector<std::int64_t> ids;
  if (text::trim(query).empty()) return ids;
  BRELVO_CHECK(vec_db::ensure_sqlite_vec_extension_registered());
  db::PoolOptions options;
  options.max_connections = 1;
  options.connect.mode = db::OpenMode::ReadWrite;
  BRELVO_TRY(db::Pool pool, db::Pool::open(vector_database, options));
  {
    BRELVO_TRY(db::PooledConnection conn, pool.acquire());
    BRELVO_TRY(db::Statement stmt, conn->prepare(kWordMatchSql));
    BRELVO_CHECK(stmt.bind_all(word_match_expression(text::trim(query)), workspace_id));
    BRELVO_CHECK(stmt.for_each([&](const db::Row& row) { ids.push_back(row.i64(0)); }));
  }
  pool.close();
  return ids;
}

}  // namespace brelvo::models::subtitle_search
