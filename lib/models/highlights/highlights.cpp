/*
 * Replaces, lists and deletes machine highlights through a pool that the caller opens first. An
 * operation builds a Failure from the pool, borrows a connection, prepares its SQL and passes the
 * database results through that Failure, so an error leaves with the database path in it. The
 * replace, both listings and the delete bind the same two source values, which keeps rows of other
 * sources out of their reach. Both listings select one shared column list and decode it with one
 * reader, so the column order and the reading order must change together.
 */
#include "models/highlights/highlights.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "locales/locales.hpp"
#include "models/db/database.hpp"
#include "models/db/pool.hpp"
#include "models/db/schemas.hpp"
#include "models/db/sqlite.hpp"

namespace brelvo::models::highlights {

namespace {

constexpr std::string_view kAuto = "auto";
constexpr std::string_view kLlm = "llm";

// The highlight's own columns from `h`, as `read_highlight` expects them
// from `first` on.
constexpr std::string_view kHighlightColumns =
    "h.id, h.start_time, h.end_time, h.score, h.highlight_type, h.title, h.reason, h.content_score, "
    "h.emotion_score, h.audio_score, h.visual_score, h.novelty_score, h.context_score, h.social_score, "
    "h.reaction_score, h.source";

// Reads by position, not by name, so the sequence here has to follow kHighlightColumns exactly.
// `first` skips columns that precede the highlight: with 0 the id is column 0 and the source
// column 15; with 4, as in the workspace listing, they are columns 4 and 19.
HighlightRecord read_highlight(const db::Row& row, int first) {
  HighlightRecord r;
  int i = first;
  r.id = row.i64(i++);
  r.start_time = row.f64(i++);
  r.end_time = row.f64(i++);
  r.score = row.f64(i++);
  r.highlight_type = row.text(i++);
  r.title = row.opt_text(i++);
  r.reason = row.opt_text(i++);
  // The eight scores share one type, so swapping two entries here or in the column list would
  // still compile and run but exchange their values.
  for (std::optional<double>* score : {&r.content_score, &r.emotion_score, &r.audio_score, &r.visual_score,
                                       &r.novelty_score, &r.context_score, &r.social_score, &r.reaction_score}) {
    *score = row.opt_f64(i++);
  }
  r.source = row.text(i++);
  return r;
}

// Adds the database path to an error exactly once and lets a success through unchanged. It keeps
// its own copy of the path.
class Failure {
 public:
  explicit Failure(const db::Pool& pool) : path_(pool.path()) {}
  template <class T>
  Result<T> operator()(Result<T> r) const {
    // The result is taken by value and moved out again on return, which lets move-only values such
    // as a borrowed connection pass through.
    if (!r) return err(persistence_error(path_, r.error()));
    return r;
  }
  Status operator()(Status s) const {
    if (!s) return err(persistence_error(path_, s.error()));
    return s;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace

std::string persistence_error(const std::filesystem::path& database, std::string_view error) {
  return locales::message_with_args("index.error.open_sqlite_database_failed",
                                    {{"path", database.string()}, {"error", std::string(error)}});
}

Result<db::Pool> open_highlight_database(const std::filesystem::path& path) {
  if (auto schema = db::open_database_with_schema(path, db::content_schema_sql()); !schema) {
    // Wrapped by hand, because a Failure takes its path from a pool and none exists yet.
    return err(persistence_error(path, schema.error()));
  }
  auto pool = db::open_single_connection_pool(path);
  if (!pool) return err(persistence_error(path, pool.error()));
  return pool;
}

Status replace_video_highlights(const db::Pool& pool, std::int64_t video_id, std::span<const HighlightRow> rows) {
  const Failure fail(pool);
  BRELVO_TRY(db::PooledConnection c, fail(pool.acquire()));
  // Locals are destroyed in reverse order: the statement goes first, then the transaction, then
  // the connection they both use. Keep these declarations in this order.
  BRELVO_TRY(db::Transaction tx, fail(db::Transaction::begin(*c)));
  // Runs even when `rows` is empty, so an empty span clears the file's machine highlights. It has
  // to precede the inserts, or it would remove the new rows as well.
  BRELVO_CHECK(
      fail(c->execute("DELETE FROM highlights WHERE video_id = ?1 AND source IN (?2, ?3)", video_id, kAuto, kLlm)));
  BRELVO_TRY(db::Statement insert,
             fail(c->prepare("INSERT INTO highlights (video_id, start_time, end_time, score, highlight_type, title, "
                             "reason, content_score, emotion_score, audio_score, visual_score, novelty_score, "
                             "context_score, social_score, reaction_score, source, selected) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)")));
  for (const HighlightRow& h : rows) {
    // SQLite refuses new bindings on a statement that has been stepped until it is reset. On the
    // first pass this changes nothing.
    insert.reset();
    BRELVO_CHECK(fail(insert.bind_all(video_id, h.start_time, h.end_time, h.score, h.highlight_type, h.title, h.reason,
                                      h.content_score, h.emotion_score, h.audio_score, h.visual_score, h.novelty_score,
                                      h.context_score, h.social_score, h.reaction_score, h.source, h.selected)));
    BRELVO_CHECK(fail(insert.run()));
  }
  // The returns above leave before this commit, so a failed row also undoes the delete.
  return fail(tx.commit());
}

Result<std::vector<HighlightRecord>> list_video_highlights(const db::Pool& pool, std::int64_t video_id) {
  const Failure fail(pool);
  BRELVO_TRY(db::PooledConnection c, fail(pool.acquire()));
  // The id settles ties: of two highlights spanning 10 to 15 seconds, the one with the lower id
  // comes first.
  BRELVO_TRY(db::Statement stmt,
             fail(c->prepare(fmt::format("SELECT {} FROM highlights h WHERE h.video_id = ?1 AND h.source IN (?2, ?3) "
                                         "AND h.selected = 1 ORDER BY h.start_time, h.end_time, h.id",
                                         kHighlightColumns))));
  BRELVO_CHECK(fail(stmt.bind_all(video_id, kAuto, kLlm)));
  std::vector<HighlightRecord> out;
  BRELVO_CHECK(fail(stmt.for_each([&](const db::Row& row) { out.push_back(read_highlight(row, 0)); })));
  return out;
}

Result<std::vector<WorkspaceHighlightRecord>> list_workspace_highlights(const db::Pool& pool,
                                                                        std::int64_t workspace_id) {
  const Failure fail(pool);
  BRELVO_TRY(db::PooledConnection c, fail(pool.acquire()));
  // The metadata key is tested in the join condition, not in WHERE, so a file without that row
  // stays in the result and COALESCE falls back to its file name. Sorting by mf.id after the path
  // keeps the highlights of two files with equal paths from interleaving.
  BRELVO_TRY(db::Statement stmt,
             fail(c->prepare(fmt::format(
                 "SELECT mf.id AS media_file_id, COALESCE(m.metadata_value, mf.file_name) AS relative_path, "
                 "mf.file_name, mf.file_path, {} FROM highlights h JOIN media_files mf ON mf.id = h.video_id "
                 "LEFT JOIN media_file_metadata m ON m.media_file_id = mf.id AND m.metadata_key = ?2 "
                 "WHERE mf.project_space_id = ?1 AND h.source IN (?3, ?4) AND h.selected = 1 "
                 "ORDER BY relative_path COLLATE NOCASE, mf.id, h.start_time, h.id",
                 kHighlightColumns))));
  BRELVO_CHECK(fail(stmt.bind_all(workspace_id, "relative_path", kAuto, kLlm)));
  std::vector<WorkspaceHighlightRecord> out;
  BRELVO_CHECK(fail(stmt.for_each([&](const db::Row& row) {
    // The braces fill WorkspaceHighlightRecord in declaration order, so its fields must stay in
    // step with the four leading columns.
    out.push_back({row.i64(0), row.text(1), row.text(2), row.text(3), read_highlight(row, 4)});
  })));
  return out;
}

Result<std::int64_t> delete_video_highlights(const db::Pool& pool, std::int64_t video_id,
                                             std::span<const std::int64_t> ids) {
  // Returns before a connection is borrowed; there is nothing to delete.
  if (ids.empty()) return std::int64_t{0};
  const Failure fail(pool);
  std::string placeholders;
  // Only the number of ids shapes the SQL text, three ids giving "?,?,?"; the values are bound
  // below. Each id takes one parameter, so a list beyond SQLite's variable limit fails at prepare
  // and deletes nothing.
  for (std::size_t i = 0; i < ids.size(); ++i) placeholders += i == 0 ? "?" : ",?";
  BRELVO_TRY(db::PooledConnection c, fail(pool.acquire()));
  BRELVO_TRY(db::Statement stmt,
             fail(c->prepare(fmt::format(
                 "DELETE FROM highlights WHERE video_id = ? AND source IN (?, ?) AND id IN ({})", placeholders))));
  BRELVO_CHECK(fail(stmt.bind_all(video_id, kAuto, kLlm)));
  // Parameters 1 to 3 hold the video id and the two sources. The increment comes before the bind,
  // so the first id goes to parameter 4.
  int index = 3;
  for (std::int64_t id : ids) BRELVO_CHECK(fail(stmt.bind(++index, id)));
  return fail(stmt.run());
}

// Walks the text by cutting off one piece per pass; " a, ,b," gives "a" and "b". The pieces are
// copied into strings and do not depend on the input afterwards.
std::vector<std::string> split_codes(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = text.find(',');
    // `text::` still names the namespace although the parameter is also called text, since a name
    // before `::` is looked up only among namespaces, types and templates. With no comma left,
    // substr takes the whole rest.
    const std::string_view piece = text::trim(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and repeat
    // the last piece forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace brelvo::models::highlights
