#include "core/indexing/workspace_record.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "core/indexing/index_record.hpp"
#include "locales/locales.hpp"
#include "models/db/database.hpp"
#include "models/db/sqlite.hpp"
#include "models/workspace/workspace.hpp"

namespace brelvo::indexing {

namespace fs = std::filesystem;

namespace {

constexpr log::Target kWorkspaceRecordLog{"brelvo::indexing"};

constexpr std::string_view kMovedTables[] = {"media_files",    "transcripts",     "tags",           "speakers",
                                             "operation_logs", "task_executions", "data_statistics"};

std::string ensure_failed(std::int64_t id, std::string_view error) {
  return locales::message_with_args("index.error.ensure_workspace_record_failed",
                                    {{"workspace_id", std::to_string(id)}, {"error", std::string(error)}});
}

// Connections of the SQL layer have enforcement on by default; a pool opened
// with other options must not run the repair without it.
Status ensure_foreign_keys_on(db::Connection& conn) {
  auto on = conn.query_one<std::int64_t>("PRAGMA foreign_keys");
  if (on && *on == 1) return ok_status();
  auto set = conn.execute("PRAGMA foreign_keys = ON");
  if (!set) return err(fmt::format("Failed to enable workspace foreign key checks: {}", set.error()));
  auto again = conn.query_one<std::int64_t>("PRAGMA foreign_keys");
  if (!again || *again != 1) {
    return err(std::string("Failed to enable workspace foreign key checks: enforcement stays off"));
  }
  return ok_status();
}

Status refresh_row(db::Transaction& tx, std::int64_t id, std::string_view name, const std::string& folder,
                   std::int64_t now) {
  auto r = tx->execute(
      "UPDATE project_spaces SET name = ?2, local_path = ?3, is_archived = 0, updated_at = ?4 "
      "WHERE id = ?1",
      id, name, folder, now);
  if (!r) return err(r.error());
  return ok_status();
}

// The columns that hold absolute paths below the workspace root: the media
// files themselves and what was derived from them inside ".brelvo".
struct RootedColumn {
  std::string_view table;
  std::string_view column;
};
constexpr RootedColumn kRootedColumns[] = {{"media_files", "file_path"},
                                           {"media_files", "proxy_video_path"},
                                           {"media_file_metadata", "metadata_value"},
                                           {"speakers", "face_image_path"}};

// A workspace folder copied or moved elsewhere (cp -a, a restored backup)
// brings its ".brelvo" along, and its database still describes the folder it
// came from. With no row for this folder and exactly one for another, that
// row is this folder's own from its earlier place: it takes this folder's
// path, and every stored path below the earlier root is rebased onto this
// one, so the copy reads its own transcripts and marks while the original's
// database (a file of its own) keeps describing the original. Returns the
// adopted row's id, or nothing when there is no such row.
Result<std::optional<std::int64_t>> adopt_row_of_earlier_place(db::Transaction& tx, const std::string& folder) {
  BRELVO_TRY(db::Statement stmt, tx->prepare("SELECT id, local_path FROM project_spaces WHERE local_path <> ?1"));
  BRELVO_CHECK(stmt.bind_all(folder));
  std::vector<std::pair<std::int64_t, std::string>> others;
  BRELVO_CHECK(stmt.for_each([&](const db::Row& row) { others.emplace_back(row.i64(0), row.text(1)); }));
  if (others.size() != 1) return std::optional<std::int64_t>();
  const auto& [id, earlier] = others.front();
  if (earlier.empty()) return std::optional<std::int64_t>();
  // The range test reads the stored text byte by byte, so a sibling folder
  // whose name only starts with the earlier root's is never caught.
  for (const RootedColumn& c : kRootedColumns) {
    auto r = tx->execute(fmt::format("UPDATE {0} SET {1} = ?1 || substr({1}, length(?2) + 1) "
                                     "WHERE {1} >= ?2 || '/' AND {1} < ?2 || '0'",
                                     c.table, c.column),
                         folder, earlier);
    if (!r) {
      return err(
          fmt::format("Failed to rebase {}.{} from {} to {}: {}", c.table, c.column, earlier, folder, r.error()));
    }
  }
  auto moved = tx->execute("UPDATE project_spaces SET local_path = ?1 WHERE id = ?2", folder, id);
  if (!moved) return err(ensure_failed(id, moved.error()));
  kWorkspaceRecordLog.info("Workspace records carried from {} to {}", earlier, folder);
  return std::optional<std::int64_t>(id);
}

}  // namespace

Result<db::Pool> open_index_database(const fs::path& path) {
  auto pool = db::Pool::open(path, db::single_connection_pool_options());
  if (!pool) {
    return err(locales::message_with_args("index.error.open_sqlite_database_failed",
                                          {{"path", display_path(path)}, {"error", pool.error()}}));
  }
  return pool;
}

Status migrate_workspace_rows(db::Transaction& tx, std::int64_t from_id, std::int64_t to_id) {
  for (std::string_view table : kMovedTables) {
    auto r = tx->execute(fmt::format("UPDATE {} SET project_space_id = ?1 WHERE project_space_id = ?2", table), to_id,
                         from_id);
    if (!r)
      return err(
          fmt::format("Failed to migrate {} rows from workspace {} to {}: {}", table, from_id, to_id, r.error()));
  }
  return ok_status();
}

namespace {

// The repair; with `adopt_earlier_place`, a database with no row for the
// folder first adopts the row of the folder's earlier place.
Status repair_workspace_record(const db::Pool& db, std::int64_t workspace_id, std::string_view name,
                               const fs::path& folder, bool adopt_earlier_place) {
  const std::int64_t now = unix_now();
  const std::string folder_text = display_path(folder);
  auto conn = db.acquire();
  if (!conn) return err(fmt::format("Failed to begin workspace repair transaction: {}", conn.error()));
  BRELVO_CHECK(ensure_foreign_keys_on(**conn));
  auto begun = db::Transaction::begin(**conn);
  if (!begun) return err(fmt::format("Failed to begin workspace repair transaction: {}", begun.error()));
  db::Transaction tx = std::move(*begun);
  if (auto d = tx->execute("PRAGMA defer_foreign_keys = ON"); !d) {
    return err(fmt::format("Failed to defer workspace foreign key checks: {}", d.error()));
  }
  auto by_path =
      tx->query_optional<std::int64_t>("SELECT id FROM project_spaces WHERE local_path = ?1 LIMIT 1", folder_text);
  if (!by_path) return err(fmt::format("Failed to load existing workspace record by path: {}", by_path.error()));
  if (!*by_path && adopt_earlier_place) {
    BRELVO_TRY(*by_path, adopt_row_of_earlier_place(tx, folder_text));
  }

  if (!*by_path || **by_path == workspace_id) {
    auto r = tx->execute(
        "INSERT INTO project_spaces (id, name, local_path, is_archived, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 0, ?4, ?4) ON CONFLICT (id) DO UPDATE SET name = excluded.name, "
        "local_path = excluded.local_path, is_archived = 0, updated_at = excluded.updated_at",
        workspace_id, name, folder_text, now);
    if (!r) return err(ensure_failed(workspace_id, r.error()));
  } else {
    const std::int64_t stale = **by_path;
    auto current = tx->query_optional<std::int64_t>("SELECT id FROM project_spaces WHERE id = ?1", workspace_id);
    if (!current) return err(fmt::format("Failed to detect current workspace record: {}", current.error()));
    if (!*current) {
      auto r = tx->execute(
          "UPDATE project_spaces SET id = ?1, name = ?2, local_path = ?3, is_archived = 0, updated_at = ?4 "
          "WHERE id = ?5",
          workspace_id, name, folder_text, now, stale);
      if (!r) return err(ensure_failed(workspace_id, r.error()));
      BRELVO_CHECK(migrate_workspace_rows(tx, stale, workspace_id));
    } else {
      BRELVO_CHECK(migrate_workspace_rows(tx, stale, workspace_id));
      auto del = tx->execute("DELETE FROM project_spaces WHERE id = ?1", stale);
      if (!del) return err(fmt::format("Failed to remove stale workspace record {}: {}", stale, del.error()));
      auto up = refresh_row(tx, workspace_id, name, folder_text, now);
      if (!up) {
        return err(fmt::format("Failed to refresh current workspace record {}: {}", workspace_id, up.error()));
      }
    }
  }
  if (auto c = tx.commit(); !c) return err(fmt::format("Failed to commit workspace repair transaction: {}", c.error()));
  return ok_status();
}

}  // namespace

Status ensure_workspace_record(const db::Pool& db, std::int64_t workspace_id, std::string_view name,
                               const fs::path& folder) {
  return repair_workspace_record(db, workspace_id, name, folder, false);
}

Status verify_workspace_record_before_upsert(const db::Pool& db, std::int64_t workspace_id, std::string_view name,
                                             const fs::path& folder) {
  std::optional<std::int64_t> found;
  {
    auto conn = db.acquire();
    if (!conn) {
      return err(
          fmt::format("Failed to verify workspace record {} before media upsert: {}", workspace_id, conn.error()));
    }
    auto row = (*conn)->query_optional<std::int64_t>("SELECT id FROM project_spaces WHERE id = ?1", workspace_id);
    if (!row) {
      return err(
          fmt::format("Failed to verify workspace record {} before media upsert: {}", workspace_id, row.error()));
    }
    found = *row;
  }
  if (found) return ok_status();
  return ensure_workspace_record(db, workspace_id, name, folder);
}

Status carry_workspace_records_to(const fs::path& root, std::int64_t workspace_id, std::string_view name) {
  const fs::path database = root / models::workspace::kMetadataDirName / "db.sqlite";
  std::error_code ec;
  if (!fs::is_regular_file(database, ec)) return ok_status();
  auto pool = db::open_content_database(database);
  if (!pool) return err(pool.error());
  std::optional<std::int64_t> current;
  {
    auto conn = pool->acquire();
    if (!conn) return err(conn.error());
    auto row = (*conn)->query_optional<std::int64_t>(
        "SELECT id FROM project_spaces WHERE id = ?1 AND local_path = ?2 AND is_archived = 0", workspace_id,
        display_path(root));
    if (!row) return err(row.error());
    current = *row;
  }
  Status s = current ? ok_status() : repair_workspace_record(*pool, workspace_id, name, root, true);
  pool->close();
  return s;
}

}  // namespace brelvo::indexing
