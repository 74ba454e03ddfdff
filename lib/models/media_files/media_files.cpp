/*
 * Writes and reads media file rows, their key/value metadata and their category and scene links.
 * The row id that the upsert returns is the key under which metadata and the visual-understanding
 * result are then stored. The indexed lookup goes the other way: it finds a row through its
 * "relative_path" and "index_status" metadata, then loads the rest of that file's metadata in a
 * second query. Writes of several statements share one transaction and commit last, so an early
 * return keeps none of their changes. Errors carry a prefix naming the step that failed.
 */
#include "models/media_files/media_files.hpp"

#include <fmt/core.h>

namespace brelvo::models::media_files {

namespace {

// Accepts ASCII digits only, whatever the locale, and is well defined for negative char values,
// which std::isdigit is not.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only `a` is folded to lower case, so `b` must already be lower case: "INF" matches "inf", but
// "inf" would not match "INF".
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Scans left to right with one index: an optional sign, then either a special word or digits with
// an optional fraction and exponent. For "-1.5e3" the index passes the sign, "1", ".5" and "e3"
// and ends at 6, the length, so the text is a number. Surrounding spaces are not skipped, so " 1"
// is not one.
bool is_decimal_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // A view of what follows the sign, used for the words only; the index stays put, so the digit
  // scan below starts at the same place.
  const std::string_view rest = s.substr(i);
  if (equals_ascii_nocase(rest, "inf") || equals_ascii_nocase(rest, "infinity") || equals_ascii_nocase(rest, "nan")) {
    return true;
  }
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // Digits on one side of the point are enough: "5." and ".5" pass, while "." and a lone sign do
  // not. The empty text also ends here.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    // An exponent marker needs at least one digit after its optional sign, so "1e" and "1e+" are
    // refused.
    if (exp_digits == 0) return false;
  }
  // Anything left over makes it text: for "12px" the index stops at 2 of 4.
  return i == s.size();
}

// Replaces the file's links to one vocabulary (categories or scenes): the
// codes in list order, unknown ones skipped, repeated ones stored once.
Status replace_links(db::Transaction& tx, std::int64_t media_file_id, const std::vector<std::string>& codes,
                     std::string_view clear_sql, std::string_view insert_sql, std::string_view clear_error,
                     std::string_view insert_error) {
  // Clearing comes first and does not depend on the codes, so an empty list leaves the file
  // without links of this kind. Both statements take the file id as ?1; the insert takes the code
  // as ?2.
  if (auto r = tx->execute(clear_sql, media_file_id); !r) return err(fmt::format("{}{}", clear_error, r.error()));
  for (const std::string& code : codes) {
    if (auto r = tx->execute(insert_sql, media_file_id, code); !r) {
      return err(fmt::format("{}{}", insert_error, r.error()));
    }
  }
  return ok_status();
}

}  // namespace

std::string_view metadata_value_type(std::string_view value) { return is_decimal_float(value) ? "number" : "text"; }

Result<std::int64_t> upsert_media_file(const db::Pool& pool, const MediaFileUpsert& f, std::int64_t now) {
  constexpr std::string_view kPrefix = "Failed to upsert media file record: ";
  auto conn = pool.acquire();
  if (!conn) return err(std::string(kPrefix) + conn.error());
  // RETURNING yields the id on both paths, whereas SQLite's last insert rowid is not set by the
  // update path. `now` fills three columns on insert, but the update copies only updated_at: a
  // file stored at 100 and again at 200 keeps 100 as imported_at and created_at and gets 200 as
  // updated_at. The conflict clause needs the unique constraint on file_path. As project_space_id
  // is copied too, storing a known path under another workspace moves the row there.
  auto id = (*conn)->query_one<std::int64_t>(
      "INSERT INTO media_files (project_space_id, file_path, file_name, file_extension, media_type, mime_type, "
      "file_size_bytes, duration_ms, import_source, imported_at, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, ?10) "
      "ON CONFLICT(file_path) DO UPDATE SET project_space_id = excluded.project_space_id, "
      "file_name = excluded.file_name, file_extension = excluded.file_extension, "
      "media_type = excluded.media_type, mime_type = excluded.mime_type, "
      "file_size_bytes = excluded.file_size_bytes, duration_ms = excluded.duration_ms, "
      "import_source = excluded.import_source, updated_at = excluded.updated_at "
      "RETURNING id",
      f.project_space_id, f.file_path, f.file_name, f.file_extension, f.media_type, f.mime_type, f.file_size_bytes,
      f.duration_ms, f.import_source, now);
  if (!id) return err(std::string(kPrefix) + id.error());
  return *id;
}

Status replace_media_metadata(const db::Pool& pool, const std::map<std::string, std::string>& metadata,
                              std::int64_t media_file_id, std::int64_t now) {
  auto conn = pool.acquire();
  if (!conn) return err("Failed to start media metadata transaction: " + conn.error());
  // One transaction: a failure part-way must not leave the file without keys
  // such as "relative_path", which would hide it from every reader.
  auto tx = db::Transaction::begin(**conn);
  if (!tx) return err("Failed to start media metadata transaction: " + tx.error());
  // Keys missing from the new map disappear with this delete, and an empty map leaves the file
  // with no metadata. Callers must therefore pass the complete set, not just the changed keys.
  if (auto r = (*tx)->execute("DELETE FROM media_file_metadata WHERE media_file_id = ?1", media_file_id); !r) {
    return err("Failed to clear media metadata rows: " + r.error());
  }
  auto insert = (*tx)->prepare(
      "INSERT INTO media_file_metadata (media_file_id, metadata_key, metadata_value, value_type, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)");
  // No row has been reached yet, so the message names the smallest key of the map. The empty case
  // is tested first because begin() of an empty map must not be dereferenced.
  if (!insert)
    return err(fmt::format("Failed to insert media metadata row {}: {}",
                           metadata.empty() ? std::string() : metadata.begin()->first, insert.error()));
  for (const auto& [key, value] : metadata) {
    // A stepped statement has to be reset before SQLite accepts new bindings.
    insert->reset();
    Status st = insert->bind_all(media_file_id, key, value, metadata_value_type(value), now);
    // A failure to run is folded into the bind status, so both kinds of failure report the key
    // concerned through the single return below.
    if (st) {
      auto r = insert->run();
      if (!r) st = err(r.error());
    }
    if (!st) return err(fmt::format("Failed to insert media metadata row {}: {}", key, st.error()));
  }
  if (Status st = tx->commit(); !st) return err("Failed to commit media metadata transaction: " + st.error());
  return ok_status();
}

Result<std::optional<std::int64_t>> find_media_file_id_by_path(const db::Pool& pool, std::string_view file_path) {
  constexpr std::string_view kPrefix = "Failed to look up media file record: ";
  auto conn = pool.acquire();
  if (!conn) return err(std::string(kPrefix) + conn.error());
  // Two layers come back: a failed query is an error, while a path without a row is a success
  // holding an empty optional.
  auto id = (*conn)->query_optional<std::int64_t>("SELECT id FROM media_files WHERE file_path = ?1", file_path);
  if (!id) return err(std::string(kPrefix) + id.error());
  return *id;
}

Result<std::optional<IndexedMediaRecord>> load_indexed_media_asset(const std::filesystem::path& database,
                                                                   std::int64_t project_space_id,
                                                                   std::string_view relative_path) {
  BRELVO_TRY(db::Pool pool, open_media_database(database));
  // Declared outside the two blocks below, whose ends release their statement and connection, so
  // the result outlives both.
  std::optional<IndexedMediaRecord> found;
  {
    constexpr std::string_view kPrefix = "Failed to load indexed media asset: ";
    auto conn = pool.acquire();
    if (!conn) return err(std::string(kPrefix) + conn.error());
    // Each LEFT JOIN turns one metadata key into a column, and a file without derived audio or
    // peaks still matches, with NULL there. `st.id IS NULL` is true only when the file has no
    // status row; a status row whose value is NULL passes neither test and is excluded.
    auto stmt = (*conn)->prepare(
        "SELECT mf.id, COALESCE(rp.metadata_value, ?2), mf.media_type, mf.duration_ms, "
        "da.metadata_value, pk.metadata_value "
        "FROM media_files mf "
        "LEFT JOIN media_file_metadata rp ON rp.media_file_id = mf.id AND rp.metadata_key = 'relative_path' "
        "LEFT JOIN media_file_metadata da ON da.media_file_id = mf.id AND da.metadata_key = 'derived_audio_path' "
        "LEFT JOIN media_file_metadata pk ON pk.media_file_id = mf.id AND pk.metadata_key = 'peaks_json_path' "
        "LEFT JOIN media_file_metadata st ON st.media_file_id = mf.id AND st.metadata_key = 'index_status' "
        "WHERE mf.project_space_id = ?1 AND COALESCE(rp.metadata_value, '') = ?2 "
        "AND (st.id IS NULL OR st.metadata_value IN ('completed', 'lightweight_completed', 'partially_completed')) "
        "LIMIT 1");
    if (!stmt) return err(std::string(kPrefix) + stmt.error());
    if (Status st = stmt->bind_all(project_space_id, relative_path); !st) return err(std::string(kPrefix) + st.error());
    auto has_row = stmt->step();
    if (!has_row) return err(std::string(kPrefix) + has_row.error());
    // No row is not an error: `found` stays empty, the metadata query is skipped and the caller
    // gets an empty optional.
    if (*has_row) {
      const db::Row row = stmt->row();
      IndexedMediaRecord r;
      // The indexes follow the SELECT list above. The last three columns are read as optional
      // because they can be NULL.
      r.id = row.i64(0);
      r.relative_path = row.text(1);
      r.media_type = row.text(2);
      r.duration_ms = row.opt_i64(3);
      r.derived_audio_path = row.opt_text(4);
      r.peaks_json_path = row.opt_text(5);
      found = std::move(r);
    }
  }
  if (found) {
    constexpr std::string_view kPrefix = "Failed to load indexed media metadata: ";
    auto conn = pool.acquire();
    if (!conn) return err(std::string(kPrefix) + conn.error());
    auto stmt = (*conn)->prepare(
        "SELECT metadata_key, COALESCE(metadata_value, '') FROM media_file_metadata WHERE media_file_id = ?1 "
        "ORDER BY metadata_key");
    if (!stmt) return err(std::string(kPrefix) + stmt.error());
    if (Status st = stmt->bind_all(found->id); !st) return err(std::string(kPrefix) + st.error());
    // Takes in the file's whole metadata, including keys such as "relative_path" that also have a
    // field of their own in the record.
    Status walk = stmt->for_each([&](const db::Row& row) { found->metadata[row.text(0)] = row.text(1); });
    if (!walk) return err(std::string(kPrefix) + walk.error());
  }
  // Both blocks have ended, so this function holds no connection when it closes the pool. The
  // error returns above skip this line and leave the pool to its destructor.
  pool.close();
  return found;
}

Status save_media_visual_understanding(const db::Pool& pool, const FileVideoUnderstanding& u,
                                       std::int64_t media_file_id) {
  auto conn = pool.acquire();
  if (!conn) return err("Failed to start media visual-understanding transaction: " + conn.error());
  auto tx = db::Transaction::begin(**conn);
  if (!tx) return err("Failed to start media visual-understanding transaction: " + tx.error());

  auto content_type_id =
      (*tx)->query_optional<std::int64_t>("SELECT id FROM content_types WHERE code = ?1 LIMIT 1", u.content_type);
  // Only a failed query stops here. An unknown code is a success with an empty optional, which the
  // update below binds in place of an id.
  if (!content_type_id) return err("Failed to resolve media content type: " + content_type_id.error());
  if (auto r = (*tx)->execute("UPDATE media_files SET summary = ?1, content_type_id = ?2, updated_at = unixepoch() "
                              "WHERE id = ?3",
                              u.summary, *content_type_id, media_file_id);
      !r) {
    return err("Failed to update media visual understanding: " + r.error());
  }
  // The insert selects the id by code, so an unknown code yields zero rows and no error, and OR
  // IGNORE passes over a link that is already there. With the codes "a", "x" and "a", where only
  // "a" is known, one link is stored. The errors already carry their prefix and are returned as
  // they are.
  BRELVO_CHECK(replace_links(*tx, media_file_id, u.categories,
                             "DELETE FROM media_file_categories WHERE media_file_id = ?1",
                             "INSERT OR IGNORE INTO media_file_categories (media_file_id, category_id) "
                             "SELECT ?1, id FROM categories WHERE code = ?2",
                             "Failed to clear media categories: ", "Failed to save media category: "));
  BRELVO_CHECK(replace_links(*tx, media_file_id, u.scenes, "DELETE FROM media_file_scenes WHERE media_file_id = ?1",
                             "INSERT OR IGNORE INTO media_file_scenes (media_file_id, scene_id) "
                             "SELECT ?1, id FROM scenes WHERE code = ?2",
                             "Failed to clear media scenes: ", "Failed to save media scene: "));
  // Summary, content type and both sets of links become visible together here; a failure in the
  // scenes also discards the categories written before them.
  if (Status st = tx->commit(); !st)
    return err("Failed to commit media visual-understanding transaction: " + st.error());
  return ok_status();
}

}  // namespace brelvo::models::media_files
