/*
 * Finds the subtitle segments of a workspace, in one of two ways. The full way loads the segments
 * of each media file's latest transcript from the content database and filters them as it maps the
 * rows. The bounded way works on one connection to the vector database with the content database
 * attached: word matching and vector search each yield ranked segment ids, and a last statement
 * turns ids into candidate rows. The bounded statements share one SQL condition for what counts as
 * current and passing, so the steps agree on it. They call SQL functions registered when that
 * connection opens, and callers share one kept connection through a lease that holds its mutex.
 */
#include "models/subtitle_search/subtitle_search.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/core.h>

#include "common/scripts.hpp"
#include "common/text.hpp"
#include "models/db/database.hpp"
#include "models/db/schemas.hpp"
#include "models/db/vec_db.hpp"
#include "models/subtitle_embeddings/vector_memory.hpp"

namespace brelvo::models::subtitle_search {

namespace {

// The columns of a candidate row; {c} is the schema of the content tables
// ("" or "content."). :speech and :silence are the excluded events.
constexpr std::string_view kCandidateColumns = R"sql(
  s.id AS segment_id,
  mf.id AS media_file_id,
  COALESCE((SELECT m.metadata_value FROM {c}media_file_metadata m
            WHERE m.media_file_id = mf.id AND m.metadata_key = 'relative_path'), mf.file_name) AS relative_path,
  mf.file_name AS file_name,
  s.start_ms AS start_ms,
  s.end_ms AS end_ms,
  s.text AS text,
  s.speaker_id AS speaker_id,
  sp.display_name AS speaker_name,
  COALESCE((SELECT json_group_array(e.emotion) FROM (
              SELECT DISTINCT v.emotion AS emotion FROM {c}vads v
              WHERE v.id IN (SELECT value FROM json_each(s.vad_ids))
                AND v.emotion IS NOT NULL AND TRIM(v.emotion) <> ''
              ORDER BY v.emotion) e), '[]') AS emotions_json,
  COALESCE((SELECT json_group_array(json_object('id', x.event_id, 'label', x.label)) FROM (
              SELECT DISTINCT se.event_id AS event_id, se.label AS label FROM {c}soundevents se
              WHERE se.video_id = mf.id AND se.event_id NOT IN (:speech, :silence)
                AND se.start_time * 1000.0 < s.end_ms AND se.end_time * 1000.0 > s.start_ms
              ORDER BY se.label, se.event_id) x), '[]') AS audio_events_json)sql";

// Segments of the latest transcript (greatest updated_at, then id) of each
// media file of the workspace (:ws); :highlights keeps only segments
// overlapping a selected highlight.
constexpr std::string_view kFullCandidateSql = R"sql(
SELECT {columns}
FROM media_files mf
JOIN transcripts t ON t.id = (SELECT t2.id FROM transcripts t2 WHERE t2.media_file_id = mf.id
                              ORDER BY t2.updated_at DESC, t2.id DESC LIMIT 1)
JOIN transcript_segments s ON s.transcript_id = t.id
LEFT JOIN speakers sp ON sp.id = s.speaker_id
WHERE mf.project_space_id = :ws
  AND (:highlights = 0 OR EXISTS (SELECT 1 FROM highlights h WHERE h.video_id = mf.id AND h.selected = 1
                           AND h.start_time * 1000.0 < s.end_ms AND h.end_time * 1000.0 > s.start_ms))
ORDER BY relative_path ASC, s.start_ms ASC, s.id ASC
)sql";

// What makes the segment s (of transcript t, media file mf) a current
// segment of the workspace :ws that passes the filters: :speaker, :emotion
// (a canonical code), :event and :highlights, each off when NULL (0).
constexpr std::string_view kCurrentSegmentPassing = R"sql(
      mf.project_space_id = :ws
  AND t.id = (SELECT t2.id FROM content.transcripts t2 WHERE t2.media_file_id = t.media_file_id
              ORDER BY t2.updated_at DESC, t2.id DESC LIMIT 1)
  AND (:speaker IS NULL OR s.speaker_id = :speaker)
  AND (:emotion IS NULL OR EXISTS (SELECT 1 FROM json_each(s.vad_ids) j CROSS JOIN content.vads v ON v.id = j.value
                                   WHERE brelvo_emotion_code(v.emotion) = :emotion))
  AND (:event IS NULL OR EXISTS (SELECT 1 FROM content.soundevents se
                                 WHERE se.video_id = mf.id AND se.event_id = :event
                                   AND se.event_id NOT IN (:speech, :silence)
                                   AND se.start_time * 1000.0 < s.end_ms AND se.end_time * 1000.0 > s.start_ms))
  AND (:highlights = 0 OR EXISTS (SELECT 1 FROM content.highlights h
                                  WHERE h.video_id = mf.id AND h.selected = 1
                                    AND h.start_time * 1000.0 < s.end_ms AND h.end_time * 1000.0 > s.start_ms)))sql";

// The segment row of a hit by its id, with its transcript and media file.
// CROSS JOIN keeps SQLite's join order: from the hits to their rows, never
// from an index over the whole workspace to the hits.
constexpr std::string_view kSegmentOf = R"sql(
CROSS JOIN content.transcript_segments s ON s.id = {id}
CROSS JOIN content.transcripts t ON t.id = s.transcript_id
CROSS JOIN content.media_files mf ON mf.id = t.media_file_id)sql";

// The best :probe full-text matches (bm25, then document id), then those
// that are current segments of the workspace passing the filters; always
// the number of matches the probe returned (a row without an id when none
// passes).
constexpr std::string_view kWordMatchSql = R"sql(
WITH fts AS MATERIALIZED (
  SELECT rowid AS doc, rank AS rank FROM media_search_fts WHERE media_search_fts MATCH :match
  ORDER BY rank ASC, rowid ASC LIMIT :probe)
SELECT probed.n, hit.id
FROM (SELECT count(*) AS n FROM fts) probed
LEFT JOIN (
  SELECT s.id AS id, fts.rank AS rank
  FROM fts
  CROSS JOIN media_search_documents d ON d.id = fts.doc{segment}
  WHERE d.project_space_id = :ws AND d.document_type = 'transcript_segment'
    AND d.source_table = 'transcript_segments'
    AND {passing}
  ORDER BY fts.rank ASC, s.id ASC
  LIMIT :limit) hit
ORDER BY hit.rank ASC, hit.id ASC
)sql";

// Current segments of the workspace passing the filters whose text holds
// :needle (case-folded), in file and time order.
constexpr std::string_view kTextContainsSql = R"sql(
SELECT s.id FROM content.media_files mf
JOIN content.transcripts t ON t.media_file_id = mf.id
JOIN content.transcript_segments s ON s.transcript_id = t.id
WHERE {passing} AND brelvo_folded_holds(s.text, :needle)
ORDER BY mf.id ASC, s.start_ms ASC, s.id ASC
LIMIT :limit
)sql";

// Which of the ids are current segments of the workspace passing the filters.
constexpr std::string_view kPassingIdsSql = R"sql(
SELECT j.value FROM json_each(:ids) j{segment}
WHERE {passing}
)sql";

// Every current segment of the workspace passing the filters.
constexpr std::string_view kAllPassingSql = R"sql(
SELECT s.id FROM content.media_files mf
JOIN content.transcripts t ON t.media_file_id = mf.id
JOIN content.transcript_segments s ON s.transcript_id = t.id
WHERE {passing}
)sql";

// Rows come back in file and time order, not in the order of :ids, and an id that is no longer
// current or fails a filter yields no row. An id listed twice yields two equal rows side by side,
// because s.id closes the sort; load_candidates_by_id relies on that to drop the second.
constexpr std::string_view kCandidatesByIdSql = R"sql(
SELECT {columns}
FROM json_each(:ids) j{segment}
LEFT JOIN content.speakers sp ON sp.id = s.speaker_id
WHERE {passing}
ORDER BY relative_path ASC, s.start_ms ASC, s.id ASC
)sql";

// Puts each part's text in place of its {name} mark, one part after the other. A mark inside an
// inserted text is therefore filled only when its own part stands later in the list, and a mark
// without a part stays in the SQL, where preparing it fails.
std::string fill(std::string_view sql, std::initializer_list<std::pair<std::string_view, std::string_view>> parts) {
  std::string out(sql);
  for (const auto& [name, text] : parts) {
    const std::string mark = "{" + std::string(name) + "}";
    // The search resumes behind the inserted text, so a text that holds its own mark cannot loop
    // forever.
    for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + text.size())) {
      out.replace(at, mark.size(), text);
    }
  }
  return out;
}

// Built once on first use and kept for the life of the program, so views of the string stay valid.
// The empty schema prefix suits a connection that has the content database as its main one.
const std::string& full_candidate_sql() {
  // The inner fill returns a temporary that the pair merely views; it lives until the end of the
  // whole expression, by which time the outer fill has copied its text.
  static const std::string sql = fill(kFullCandidateSql, {{"columns", fill(kCandidateColumns, {{"c", ""}})}});
  return sql;
}
// Here the segment is reached from the search document: its source_record_id is the transcript
// segment's id.
const std::string& word_match_sql() {
  static const std::string sql = fill(
      kWordMatchSql, {{"segment", fill(kSegmentOf, {{"id", "d.source_record_id"}})}, {"passing", kCurrentSegmentPassing}});
  return sql;
}
// Here the segment is reached from the values of the JSON array bound to :ids.
const std::string& passing_ids_sql() {
  static const std::string sql =
      fill(kPassingIdsSql, {{"segment", fill(kSegmentOf, {{"id", "j.value"}})}, {"passing", kCurrentSegmentPassing}});
  return sql;
}
const std::string& all_passing_sql() {
  static const std::string sql = fill(kAllPassingSql, {{"passing", kCurrentSegmentPassing}});
  return sql;
}
const std::string& text_contains_sql() {
  static const std::string sql = fill(kTextContainsSql, {{"passing", kCurrentSegmentPassing}});
  return sql;
}
// The columns take the "content." prefix because this statement runs where the content database is
// attached, unlike the full candidate statement, which shares the same column list.
const std::string& candidates_by_id_sql() {
  static const std::string sql = fill(kCandidatesByIdSql, {{"columns", fill(kCandidateColumns, {{"c", "content."}})},
                                                           {"segment", fill(kSegmentOf, {{"id", "j.value"}})},
                                                           {"passing", kCurrentSegmentPassing}});
  return sql;
}

// Offers a speaker only when a voice profile that is not blank is stored; the id settles the order
// of equal names.
constexpr std::string_view kSpeakerFacetSql =
    "SELECT id, display_name FROM speakers WHERE project_space_id = ?1 AND voice_profile_json IS NOT NULL "
    "AND TRIM(voice_profile_json) <> '' ORDER BY display_name COLLATE NOCASE ASC, id ASC";

// Yields the names as stored, so "happy" and "hap" are two rows here; load_subtitle_search_facets
// folds them into one code.
constexpr std::string_view kEmotionFacetSql =
    "SELECT DISTINCT v.emotion FROM vads v JOIN media_files mf ON mf.id = v.video_id "
    "WHERE mf.project_space_id = ?1 AND v.emotion IS NOT NULL AND TRIM(v.emotion) <> '' ORDER BY v.emotion ASC";

// One row per event id: when the stored labels of an id differ, the smallest in text order stands
// for it.
constexpr std::string_view kSoundEventFacetSql =
    "SELECT se.event_id, MIN(se.label) AS label FROM soundevents se JOIN media_files mf ON mf.id = se.video_id "
    "WHERE mf.project_space_id = ?1 AND se.event_id NOT IN (?2, ?3) "
    "GROUP BY se.event_id ORDER BY label ASC, se.event_id ASC";

// Finds a column by its name in the result, so that the order of the SELECT list can change
// without touching the mapping. A missing name is an error rather than a wrong value.
Result<int> column(const db::Row& row, std::string_view name) {
  for (int i = 0; i < row.column_count(); ++i) {
    if (row.column_name(i) == name) return i;
  }
  return err(fmt::format("no column named {}", name));
}

// Binds by name and passes over a name the statement does not have, for which SQLite gives index
// 0. This lets one binder serve statements that use different parameters. A name must match the
// SQL with its colon, since a parameter left unbound reads as NULL.
template <class T>
Status bind_named(db::Statement& stmt, std::string_view name, const T& value) {
  const int index = stmt.parameter_index(name);
  if (index == 0) return ok_status();
  return stmt.bind(index, value);
}

// Binds several texts in turn and stops at the first one that fails.
Status bind_named(db::Statement& stmt, std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
  for (const auto& [name, value] : texts) BRELVO_CHECK(bind_named(stmt, name, value));
  return ok_status();
}

// The filters and the workspace as the statements of the bounded search
// take them. An emotion without a canonical code binds the empty text, which
// is no code, so that nothing passes.
Status bind_passing(db::Statement& stmt, std::int64_t workspace_id, const SubtitleSearchFilters& f) {
  BRELVO_CHECK(bind_named(stmt, ":ws", workspace_id));
  BRELVO_CHECK(bind_named(stmt, ":speaker", f.speaker_id));
  std::optional<std::string> code;
  if (f.emotion) code = canonical_search_emotion(*f.emotion).value_or(std::string());
  BRELVO_CHECK(bind_named(stmt, ":emotion", code));
  BRELVO_CHECK(bind_named(stmt, ":event", f.audio_event_id));
  BRELVO_CHECK(bind_named(stmt, ":highlights", f.only_highlights));
  // Needed even when no sound event filter is set, because the candidate columns use both. In SQL,
  // NOT IN over a list of NULLs is never true, so with these two unbound every event would drop
  // out of a candidate's audio events.
  return bind_named(stmt, {{":speech", kSpeechEventId}, {":silence", kSilenceEventId}});
}

// brelvo_folded_holds(text, needle): 1 when the text, case-folded, holds
// the needle (folded by the caller), else 0: the search of a word inside a
// run of an unspaced script is as blind to case as the full-text index is,
// in every script.
void folded_holds_function(sqlite3_context* ctx, int, sqlite3_value** args) {
  // The text is asked for before its byte count below: sqlite3_value_bytes then gives the length
  // of that same UTF-8 form.
  const unsigned char* text = sqlite3_value_text(args[0]);
  const unsigned char* needle = sqlite3_value_text(args[1]);
  // A NULL on either side counts as not found, so the condition in the statement stays a plain 0
  // or 1.
  if (text == nullptr || needle == nullptr) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  const std::string_view t(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_value_bytes(args[0])));
  const std::string_view n(reinterpret_cast<const char*>(needle),
                           static_cast<std::size_t>(sqlite3_value_bytes(args[1])));
  // Kept per thread between calls, since this runs once for each text the scan tests; the buffer's
  // capacity is reused instead of allocated row by row.
  thread_local std::string folded;
  text::fold_case_into(t, folded);
  // An empty needle would be found in every text; best_word_matches returns before this search
  // when the trimmed query is empty.
  sqlite3_result_int(ctx, std::string_view(folded).find(n) != std::string_view::npos ? 1 : 0);
}

// brelvo_emotion_code(text): the canonical code of an emotion name, or NULL.
void emotion_code_function(sqlite3_context* ctx, int, sqlite3_value** args) {
  // A NULL or unknown emotion gives NULL, and NULL = :emotion is not true, so such a row cannot
  // satisfy an emotion filter.
  const unsigned char* text = sqlite3_value_text(args[0]);
  if (text == nullptr) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto length = static_cast<std::size_t>(sqlite3_value_bytes(args[0]));
  std::optional<std::string> code = canonical_search_emotion(std::string_view(reinterpret_cast<const char*>(text), length));
  if (!code) {
    sqlite3_result_null(ctx);
    return;
  }
  // SQLITE_TRANSIENT makes SQLite copy the text at once, which is required because the string dies
  // when this function returns.
  sqlite3_result_text(ctx, code->c_str(), static_cast<int>(code->size()), SQLITE_TRANSIENT);
}

// vec0's largest k.
constexpr std::uint32_t kMaxProbe = 4096;

// Tells whether matches may be dropped for more reasons than being outdated or of another
// workspace; the searches below choose their first probe width by it. Presence is what counts for
// the optional filters, so a speaker id of 0 is a set filter.
bool filters_set(const SubtitleSearchFilters& f) {
  return f.speaker_id || f.emotion || f.audio_event_id || f.only_highlights;
}

}  // namespace

std::string database_error(std::string_view error) { return std::string(error); }

// Trims, lowers ASCII letters and maps the known spellings to one of four codes: " Happy " becomes
// "happy" and then "hap". Anything else gives no value. Stored names, filters and facets all go
// through here, so a new spelling added here holds for all of them at once.
std::optional<std::string> canonical_search_emotion(std::string_view emotion) {
  std::string s(text::trim(emotion));
  // Only A to Z are lowered; the bytes of other UTF-8 characters fall outside that range and stay
  // whole.
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (s == "eu" || s == "neu" || s == "neutral") return "eu";
  if (s == "hap" || s == "happy") return "hap";
  if (s == "ang" || s == "angry") return "ang";
  if (s == "sad") return "sad";
  return std::nullopt;
}

// Every set filter must hold. The highlights filter is not tested here, since a candidate carries
// no highlight data; both candidate statements apply it in SQL through :highlights.
bool candidate_matches_filters(const SubtitleSearchCandidate& c, const SubtitleSearchFilters& f) {
  // A candidate without a speaker differs from any set speaker id, so it fails this filter.
  if (f.speaker_id && c.speaker_id != f.speaker_id) return false;
  if (f.emotion) {
    const std::optional<std::string> code = canonical_search_emotion(*f.emotion);
    // A filter name without a code matches nothing instead of being ignored, the same outcome the
    // SQL condition gives. The candidate's emotions are already codes, so the filter's code is
    // compared with them directly.
    if (!code || std::find(c.emotions.begin(), c.emotions.end(), *code) == c.emotions.end()) return false;
  }
  if (f.audio_event_id) {
    const bool heard = std::any_of(c.audio_events.begin(), c.audio_events.end(),
                                   [&](const SubtitleSearchAudioEvent& e) { return e.id == *f.audio_event_id; });
    if (!heard) return false;
  }
  return true;
}

// Builds a candidate from a row of either candidate statement, finding the columns by their
// aliases. A missing alias or JSON that does not parse fails the row; an emotion name without a
// code is merely left out.
Result<SubtitleSearchCandidate> map_candidate_row(const db::Row& row) {
  BRELVO_TRY(int emotions_col, column(row, "emotions_json"));
  BRELVO_TRY(int events_col, column(row, "audio_events_json"));
  BRELVO_TRY(std::vector<std::string> emotion_names,
             json::read_record<std::vector<std::string>>(row.text_view(emotions_col)));
  // The set makes the codes distinct and sorted: the names "Happy", "angry" and "hap" end as "ang"
  // and "hap".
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
  // A segment may have no speaker, and the LEFT JOIN then gives a NULL name as well, so both
  // fields stay empty instead of becoming 0 and "".
  c.speaker_id = row.opt_i64(speaker_id);
  c.speaker_name = row.opt_text(speaker_name);
  c.emotions.assign(codes.begin(), codes.end());
  BRELVO_TRY(c.audio_events, json::read_record<std::vector<SubtitleSearchAudioEvent>>(row.text_view(events_col)));
  return c;
}

namespace {

// The rows of a candidate statement that pass the filters, in row order; the
// first row that does not map ends the walk with its error.
Result<std::vector<SubtitleSearchCandidate>> collect_candidates(db::Statement& stmt,
                                                                const SubtitleSearchFilters& filters) {
  std::vector<SubtitleSearchCandidate> kept;
  // Holds the mapping error, so that the caller gets that one when a row ended the walk. A failure
  // of the statement itself leaves it empty, and the walk's own error is returned.
  std::optional<std::string> row_error;
  Status walk = stmt.for_each([&](const db::Row& row) -> Status {
    auto c = map_candidate_row(row);
    if (!c) {
      row_error = c.error();
      return err(c.error());
    }
    // For the full statement this is where speaker, emotion and sound event are filtered, as its
    // SQL knows only the highlights. The statement by ids has tested them all in SQL, and the
    // check here repeats them on the mapped values.
    if (candidate_matches_filters(*c, filters)) kept.push_back(std::move(*c));
    return ok_status();
  });
  if (!walk) return err(row_error ? *row_error : walk.error());
  return kept;
}

}  // namespace

// The schema is applied before the pool opens, so that the statements prepared on its connection
// find their tables.
Result<db::Pool> open_subtitle_search_database(const std::filesystem::path& database) {
  BRELVO_CHECK(db::open_database_with_schema(database, db::content_schema_sql()));
  return db::open_single_connection_pool(database);
}

// Reads the content database alone, through a pool opened for this one call, and maps every
// current segment of the workspace before the filters drop any but the highlights filter. Its cost
// therefore grows with the workspace, not with the number of results.
Result<std::vector<SubtitleSearchCandidate>> load_subtitle_search_candidates(const std::filesystem::path& database,
                                                                             std::int64_t workspace_id,
                                                                             const SubtitleSearchFilters& filters) {
  BRELVO_TRY(db::Pool pool, open_subtitle_search_database(database));
  std::vector<SubtitleSearchCandidate> kept;
  {
    BRELVO_TRY(db::PooledConnection conn, pool.acquire());
    BRELVO_TRY(db::Statement stmt, conn->prepare(full_candidate_sql()));
    BRELVO_CHECK(bind_named(stmt, {{":speech", kSpeechEventId}, {":silence", kSilenceEventId}}));
    BRELVO_CHECK(bind_named(stmt, ":ws", workspace_id));
    BRELVO_CHECK(bind_named(stmt, ":highlights", filters.only_highlights));
    BRELVO_TRY(kept, collect_candidates(stmt, filters));
  }
  pool.close();
  return kept;
}

// Collects the values a search can be narrowed by: speakers as id and name, emotions as codes,
// sound events as id and label. The three queries run one after the other on one connection.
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
    // Different stored spellings of one emotion meet in one code here, and names without a code
    // are not offered, since a filter on them could match nothing.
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

// Makes the query one quoted FTS5 phrase on the content_text column. Words such as OR and signs
// such as * are then plain text instead of operators, and several words must stand next to each
// other in the given order.
std::string word_match_expression(std::string_view query) {
  std::string out = "content_text : \"";
  for (char c : query) {
    // A quote inside an FTS5 string is written twice: the query say "hi" becomes content_text :
    // "say ""hi""".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Opens the vector database as main and attaches the content database under the name "content",
// which the bounded statements rely on in their table names. Because the vector database is main,
// conn.path() names the file whose vectors nearest_segments searches.
Result<db::Connection> open_search_connection(const std::filesystem::path& content_database,
                                              const std::filesystem::path& vector_database) {
  // Must come before the vector schema is applied and before the connection opens, since vec0
  // tables can be used only where that module is present.
  BRELVO_CHECK(vec_db::ensure_sqlite_vec_extension_registered());
  BRELVO_CHECK(db::open_database_with_schema(content_database, db::content_schema_sql()));
  BRELVO_CHECK(db::open_database_with_schema(vector_database, vec_db::vector_schema_sql()));
  db::ConnectOptions options;
  options.mode = db::OpenMode::ReadWrite;
  BRELVO_TRY(db::Connection conn, db::Connection::open(vector_database, options));
  BRELVO_CHECK(conn.execute("ATTACH DATABASE ?1 AS content", content_database.string()));
  // The nearest-neighbour query reads every stored vector (about 1.5 KB a
  // segment); mapped, the file's pages are read in place rather than copied
  // through a read call and the page cache each time.
  for (const char* schema : {"main", "content"}) {
    BRELVO_CHECK(conn.execute_script(fmt::format("PRAGMA {}.mmap_size = {}", schema, kSearchMapBytes)));
  }
  // Functions belong to the connection they are registered on, so a statement that uses them
  // cannot be prepared on one opened in another way. SQLITE_DETERMINISTIC holds because the result
  // depends on the argument alone.
  if (sqlite3_create_function_v2(conn.handle(), "brelvo_emotion_code", 1,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, &emotion_code_function,
                                 nullptr, nullptr, nullptr) != SQLITE_OK) {
    return err(conn.last_error());
  }
  if (sqlite3_create_function_v2(conn.handle(), "brelvo_folded_holds", 2,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, &folded_holds_function,
                                 nullptr, nullptr, nullptr) != SQLITE_OK) {
    return err(conn.last_error());
  }
  return conn;
}

namespace {

// The one open search connection with the paths and file identities it was opened for. The lock
// guards all the other fields and also the use of the connection, as a lease keeps it locked.
struct KeptConnection {
  std::mutex lock;
  std::optional<db::Connection> conn;
  std::filesystem::path content, vector;
  // Device and inode of each file at the time of opening; they reveal a file that was replaced
  // under the same path.
  std::pair<dev_t, ino_t> content_file{}, vector_file{};
};

// Created on first use, one for the whole process.
KeptConnection& kept_connection() {
  static KeptConnection k;
  return k;
}

// A file that cannot be examined gives {0, 0}, which differs from the pair recorded for an
// existing file, so a connection to a file that has since vanished is not reused.
std::pair<dev_t, ino_t> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

}  // namespace

// Lends the kept connection, opening it when needed. The lock moves into the lease, so other
// threads wait here until it is released. A thread must release its lease before it asks for
// another or calls close_search_connection, because std::mutex cannot be locked twice by one
// thread.
Result<SearchConnectionLease> lease_search_connection(const std::filesystem::path& content_database,
                                                      const std::filesystem::path& vector_database) {
  KeptConnection& k = kept_connection();
  std::unique_lock<std::mutex> hold(k.lock);
  // The paths alone are not enough: after a file is replaced, the old connection would go on
  // reading the old inode.
  if (k.conn && (k.content != content_database || k.vector != vector_database ||
                 k.content_file != file_identity(content_database) || k.vector_file != file_identity(vector_database))) {
    k.conn.reset();
  }
  if (!k.conn) {
    // When opening fails, the slot stays empty and the next call tries again.
    BRELVO_TRY(db::Connection conn, open_search_connection(content_database, vector_database));
    k.conn.emplace(std::move(conn));
    k.content = content_database;
    k.vector = vector_database;
    // Read after the open, so that a file created by it is recorded with its real identity.
    k.content_file = file_identity(content_database);
    k.vector_file = file_identity(vector_database);
  }
  // The pointer leads into the static slot and stays good because the slot is reset only under the
  // lock the lease now holds.
  return SearchConnectionLease(std::move(hold), &*k.conn);
}

// Waits for a lease still in use before it closes the connection; the next lease opens a new one.
void close_search_connection() {
  KeptConnection& k = kept_connection();
  std::lock_guard<std::mutex> hold(k.lock);
  k.conn.reset();
}

namespace {

// Characters that the full-text index takes in whole runs for one word:
// the scripts written without spaces between their words (every ideograph,
// kana, Thai, Lao, Khmer, Myanmar), and Hangul, whose spaced words carry
// their particles (학교에서 holds 학교). A word inside such a run is found
// only in the text itself.
bool unspaced_script_char(char32_t c) { return scripts::is_unspaced_letter(c) || scripts::is_hangul(c); }

}  // namespace

// Returns at most `limit` segment ids, best first. The full-text index is asked first; only when
// it leaves room and the query has a character of an unspaced script or Hangul are the texts
// themselves searched. The connection must come from open_search_connection, whose SQL functions
// both statements use.
Result<std::vector<std::int64_t>> best_word_matches(db::Connection& conn, std::int64_t workspace_id,
                                                    std::string_view query, const SubtitleSearchFilters& filters,
                                                    std::uint32_t limit) {
  std::vector<std::int64_t> ids;
  const std::string_view words = text::trim(query);
  if (words.empty() || limit == 0) return ids;
  BRELVO_TRY(db::Statement stmt, conn.prepare(word_match_sql()));
  // The best matches are nearly always current segments that pass; a probe
  // that comes up short widens until it has seen every match.
  std::int64_t probe = std::max<std::int64_t>(limit, filters_set(filters) ? 8 * limit : 2 * limit);
  for (;;) {
    // Each round starts over, since the wider probe covers the earlier matches again. The reset
    // comes before the binds because SQLite refuses to bind to a statement that is still running.
    ids.clear();
    stmt.reset();
    BRELVO_CHECK(bind_passing(stmt, workspace_id, filters));
    BRELVO_CHECK(bind_named(stmt, ":match", word_match_expression(words)));
    BRELVO_CHECK(bind_named(stmt, ":probe", probe));
    BRELVO_CHECK(bind_named(stmt, ":limit", static_cast<std::int64_t>(limit)));
    std::int64_t probed = 0;
    BRELVO_CHECK(stmt.for_each([&](const db::Row& row) {
      // Every row repeats the number of matches probed, and one row with a NULL id comes even when
      // nothing passes, so the count is known in either case.
      probed = row.i64(0);
      if (!row.is_null(1)) ids.push_back(row.i64(1));
    }));
    // Fewer matches than asked for means the index has no more: a probe of 160 that returns 90 has
    // seen them all. Otherwise the next rounds take 1280, then 10240.
    if (ids.size() >= limit || probed < probe) break;
    probe *= 8;
  }
  const std::u32string chars = text::decode(words);
  if (ids.size() >= limit || std::none_of(chars.begin(), chars.end(), unspaced_script_char)) return ids;
  // After the indexed matches, the segments whose text holds the query.
  std::unordered_set<std::int64_t> seen(ids.begin(), ids.end());
  BRELVO_TRY(db::Statement contains, conn.prepare(text_contains_sql()));
  BRELVO_CHECK(bind_passing(contains, workspace_id, filters));
  BRELVO_CHECK(bind_named(contains, ":needle", text::fold_case(words)));
  // At most ids.size() of these rows can repeat a match already found, so asking for that many
  // more still leaves enough new ones. With a limit of 20 and 5 found, 25 rows hold at least 20
  // new ones if that many exist, and 15 are needed.
  BRELVO_CHECK(
      bind_named(contains, ":limit", static_cast<std::int64_t>(limit) + static_cast<std::int64_t>(ids.size())));
  BRELVO_CHECK(contains.for_each([&](const db::Row& row) {
    // The size is tested first, so an id is marked as seen only when there is room to add it.
    // These matches have no rank and follow the indexed ones in file and time order.
    if (ids.size() < limit && seen.insert(row.i64(0)).second) ids.push_back(row.i64(0));
  }));
  return ids;
}

// Returns up to `limit` current segments that pass the filters, nearest first. The vectors know
// nothing of transcripts or filters, so the nearest ones are taken first and SQL then says which
// of them count. If too few remain, a second scan looks only among the segments that pass.
Result<NearestSegments> nearest_segments(db::Connection& conn, std::int64_t workspace_id,
                                         std::span<const float> query, const vec_db::VectorModel& model,
                                         const SubtitleSearchFilters& filters, std::uint32_t limit) {
  NearestSegments out;
  if (limit == 0) return out;
  auto& hits = out.hits;
  namespace se = models::subtitle_embeddings;
  // The nearest vectors from the copy in memory, then those that are
  // current segments passing the filters, in order; the probe widens while
  // too few of them pass.
  BRELVO_TRY(se::NearestInMemory nearest, se::nearest_in_memory(conn.path(), query, model, kMaxProbe));
  // Taken from the scan without a filter, so the counts cover all stored vectors; those of the
  // later filtered scan are not used.
  out.models = nearest.models;
  std::vector<se::SubtitleEmbeddingHit> near = std::move(nearest.hits);
  const bool filtered = filters_set(filters);
  // Without filters the first probe is the limit itself, as most vectors are expected to pass;
  // with filters all 4096 are checked at once. Widening only checks more ids in SQL, since the
  // vectors were already fetched above.
  std::size_t probe = filtered ? kMaxProbe : std::min<std::size_t>(kMaxProbe, std::max<std::uint32_t>(limit, 1));
  BRELVO_TRY(db::Statement passing, conn.prepare(passing_ids_sql()));
  for (;;) {
    const std::size_t n = std::min(probe, near.size());
    std::vector<std::int64_t> ids;
    ids.reserve(n);
    for (std::size_t i = 0; i < n; ++i) ids.push_back(near[i].segment_id);
    std::unordered_set<std::int64_t> pass;
    passing.reset();
    BRELVO_CHECK(bind_passing(passing, workspace_id, filters));
    // The ids travel as one JSON array, so the same prepared statement serves any number of them.
    BRELVO_CHECK(bind_named(passing, ":ids", json::write_record(ids)));
    BRELVO_CHECK(passing.for_each([&](const db::Row& row) { pass.insert(row.i64(0)); }));
    hits.clear();
    // Walks the vectors rather than the SQL rows, because the statement returns its ids in no set
    // order and the set keeps none; this preserves the order by distance.
    for (std::size_t i = 0; i < n && hits.size() < limit; ++i) {
      if (pass.count(near[i].segment_id) != 0) hits.push_back({near[i].segment_id, near[i].distance});
    }
    // Done: enough passed, or the probe saw every vector there is.
    if (hits.size() >= limit || n < probe) return out;
    if (probe >= kMaxProbe) break;
    // With a limit of 20 and no filter the probes are 20, 160, 1280 and then 4096, where the cap
    // ends the widening.
    probe = std::min<std::size_t>(kMaxProbe, probe * 8);
  }
  // Filters too narrow for the probe: the nearest among every passing segment.
  std::unordered_set<std::int64_t> pass;
  {
    BRELVO_TRY(db::Statement all, conn.prepare(all_passing_sql()));
    BRELVO_CHECK(bind_passing(all, workspace_id, filters));
    BRELVO_CHECK(all.for_each([&](const db::Row& row) { pass.insert(row.i64(0)); }));
  }
  // The scan may call this filter from several threads at once, so `pass` must be complete by now
  // and is only read from here on. At most 4096 hits come back even for a larger limit.
  BRELVO_TRY(nearest, se::nearest_in_memory(conn.path(), query, model, std::min(limit, kMaxProbe),
                                            [&](std::int64_t id, std::int64_t) { return pass.count(id) != 0; }));
  hits.clear();
  for (const auto& h : nearest.hits) hits.push_back({h.segment_id, h.distance});
  return out;
}

// Loads the candidates behind ids found earlier and tests them again, so a segment that stopped
// being current in between drops out. The result may be shorter than the input and is in file and
// time order; a caller that needs the ranking has to match by segment_id.
Result<std::vector<SubtitleSearchCandidate>> load_candidates_by_id(db::Connection& conn, std::int64_t workspace_id,
                                                                   std::span<const std::int64_t> segment_ids,
                                                                   const SubtitleSearchFilters& filters) {
  std::vector<SubtitleSearchCandidate> out;
  if (segment_ids.empty()) return out;
  BRELVO_TRY(db::Statement stmt, conn.prepare(candidates_by_id_sql()));
  BRELVO_CHECK(bind_passing(stmt, workspace_id, filters));
  BRELVO_CHECK(bind_named(stmt, ":ids",
                          json::write_record(std::vector<std::int64_t>(segment_ids.begin(), segment_ids.end()))));
  BRELVO_TRY(out, collect_candidates(stmt, filters));
  // An id given twice is one candidate.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const SubtitleSearchCandidate& a, const SubtitleSearchCandidate& b) {
                          // std::unique removes neighbours only, which is enough because the
                          // statement's ORDER BY puts the rows of one segment next to each other.
                          return a.segment_id == b.segment_id;
                        }),
            out.end());
  return out;
}

// The statements whose work is limited by a probe or a list of ids; the two that walk all current
// segments of a workspace are left out. The views point to static strings and stay valid.
// Preparing them takes a connection from open_search_connection.
std::vector<std::string_view> bounded_search_statements() {
  return {word_match_sql(), passing_ids_sql(), candidates_by_id_sql()};
}

// Unlike the bounded statements, this one needs no attached database and no registered function;
// the content database alone is enough to prepare it.
std::string_view full_candidate_statement() { return full_candidate_sql(); }

}  // namespace brelvo::models::subtitle_search
