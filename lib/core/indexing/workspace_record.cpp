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
#include "models/db/vec_db.hpp"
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

// The schema name under which the workspace's vector database is attached
// to the content database's connection for a carry, so that both files
// change in one transaction.
constexpr std::string_view kCarriedVectors = "carried_vectors";

// The columns that hold absolute paths below the workspace root: the media
// files themselves and what was derived from them inside ".brelvo", in the
// content database ("main") and in the vector database (key frames, faces,
// search documents). A column its database does not have is skipped.
struct RootedColumn {
  std::string_view schema;
  std::string_view table;
  std::string_view column;
};
constexpr RootedColumn kRootedColumns[] = {{"main", "project_spaces", "cover_image_path"},
                                           {"main", "media_files", "file_path"},
                                           {"main", "media_files", "proxy_video_path"},
                                           {"main", "media_file_metadata", "metadata_value"},
                                           {"main", "speakers", "face_image_path"},
                                           {kCarriedVectors, "keyframes", "thumbnail_path"},
                                           {kCarriedVectors, "face_occurrences", "thumbnail_path"},
                                           {kCarriedVectors, "media_search_documents", "thumbnail_path"}};
// JSON texts whose string values may be such paths: a speaker's voice
// profile (its sample and source audio), a task's parameters and outcome,
// and a search document's copy of the media metadata.
constexpr RootedColumn kRootedJsonColumns[] = {{"main", "speakers", "voice_profile_json"},
                                               {"main", "task_executions", "parameters_json"},
                                               {"main", "task_executions", "result_json"},
                                               {kCarriedVectors, "media_search_documents", "metadata_json"}};

// The range test reads the stored text byte by byte, so a sibling folder
// whose name only starts with the earlier root's is never caught.
constexpr std::string_view kBelowEarlierRoot = "{0} >= ?2 || '/' AND {0} < ?2 || '0'";

Result<bool> has_column(db::Transaction& tx, const RootedColumn& c) {
  auto n = tx->query_one<std::int64_t>("SELECT COUNT(*) FROM pragma_table_info(?1, ?2) WHERE name = ?3", c.table,
                                       c.schema, c.column);
  if (!n) return err(fmt::format("Failed to read the columns of {}.{}: {}", c.schema, c.table, n.error()));
  return *n > 0;
}

Status rebase_column(db::Transaction& tx, const RootedColumn& c, const std::string& folder,
                     const std::string& earlier) {
  BRELVO_TRY(bool present, has_column(tx, c));
  if (!present) return ok_status();
  const std::string below = fmt::format(fmt::runtime(kBelowEarlierRoot), c.column);
  auto r = tx->execute(fmt::format("UPDATE {0}.{1} SET {2} = ?1 || substr({2}, length(?2) + 1) WHERE {3}", c.schema,
                                   c.table, c.column, below),
                       folder, earlier);
  if (!r) {
    return err(fmt::format("Failed to rebase {}.{} from {} to {}: {}", c.table, c.column, earlier, folder, r.error()));
  }
  return ok_status();
}

// Every string value of the JSON texts of the column that names a path below
// the earlier root takes the new root; the rest of each text is kept.
Status rebase_json_column(db::Transaction& tx, const RootedColumn& c, const std::string& folder,
                          const std::string& earlier) {
  BRELVO_TRY(bool present, has_column(tx, c));
  if (!present) return ok_status();
  struct Found {
    std::int64_t row = 0;
    std::string key;
    std::string value;
  };
  std::vector<Found> found;
  {
    const std::string below = fmt::format(fmt::runtime(kBelowEarlierRoot), "j.atom");
    BRELVO_TRY(db::Statement stmt,
               tx->prepare(fmt::format("SELECT t.rowid, j.fullkey, j.atom FROM {0}.{1} AS t, json_tree(t.{2}) AS j "
                                       "WHERE json_valid(t.{2}) AND j.type = 'text' AND {3}",
                                       c.schema, c.table, c.column, below)));
    BRELVO_CHECK(stmt.bind_all(folder, earlier));
    BRELVO_CHECK(stmt.for_each([&](const db::Row& row) { found.push_back({row.i64(0), row.text(1), row.text(2)}); }));
  }
  for (const Found& f : found) {
    const std::string moved = folder + f.value.substr(earlier.size());
    auto r = tx->execute(
        fmt::format("UPDATE {0}.{1} SET {2} = json_set({2}, ?1, ?2) WHERE rowid = ?3", c.schema, c.table, c.column),
        f.key, moved, f.row);
    if (!r) {
      return err(
          fmt::format("Failed to rebase {}.{} from {} to {}: {}", c.table, c.column, earlier, folder, r.error()));
    }
  }
  return ok_status();
}

// The search documents of the attached vector database name the workspace
// by id too.
Status migrate_vector_rows(db::Transaction& tx, std::int64_t from_id, std::int64_t to_id) {
  const RootedColumn documents{kCarriedVectors, "media_search_documents", "project_space_id"};
  BRELVO_TRY(bool present, has_column(tx, documents));
  if (!present) return ok_status();
  auto r = tx->execute(fmt::format("UPDATE {}.{} SET project_space_id = ?1 WHERE project_space_id = ?2",
                                   documents.schema, documents.table),
                       to_id, from_id);
  if (!r) {
    return err(
        fmt::format("Failed to migrate search documents from workspace {} to {}: {}", from_id, to_id, r.error()));
  }
  return ok_status();
}

// A workspace folder copied or moved elsewhere (cp -a, a restored backup)
// brings its ".brelvo" along, and its database still describes the folder it
// came from. With no row for this folder and exactly one for another, that
// row is this folder's own from its earlier place: it takes this folder's
// path, and every stored path below the earlier root is rebased onto this
// one (in the vector database too when it is attached), so the copy reads
// its own transcripts, marks and thumbnails while the original's databases
// (files of their own) keep describing the original. Returns the adopted
// row's id, or nothing when there is no such row.
Result<std::optional<std::int64_t>> adopt_row_of_earlier_place(db::Transaction& tx, const std::string& folder,
                                                               bool vectors_attached) {
  BRELVO_TRY(db::Statement stmt, tx->prepare("SELECT id, local_path FROM project_spaces WHERE local_path <> ?1"));
  BRELVO_CHECK(stmt.bind_all(folder));
  std::vector<std::pair<std::int64_t, std::string>> others;
  BRELVO_CHECK(stmt.for_each([&](const db::Row& row) { others.emplace_back(row.i64(0), row.text(1)); }));
  if (others.size() != 1) return std::optional<std::int64_t>();
  const auto& [id, earlier] = others.front();
  if (earlier.empty()) return std::optional<std::int64_t>();
  for (const RootedColumn& c : kRootedColumns) {
    if (c.schema == kCarriedVectors && !vectors_attached) continue;
    BRELVO_CHECK(rebase_column(tx, c, folder, earlier));
  }
  for (const RootedColumn& c : kRootedJsonColumns) {
    if (c.schema == kCarriedVectors && !vectors_attached) continue;
    BRELVO_CHECK(rebase_json_column(tx, c, folder, earlier));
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

// What the repair does beside making the row agree: adopt the row of the
// folder's earlier place when the database has none for the folder, and
// rebase the paths of the vector database (a file that exists) with it.
struct EarlierPlace {
  bool adopt = false;
  std::optional<fs::path> vectors;
};

Status repair_in_transaction(db::Connection& conn, std::int64_t workspace_id, std::string_view name,
                             const fs::path& folder, const EarlierPlace& earlier_place);

// The repair. The vector database is attached to the connection (outside
// any transaction, as SQLite requires) for the one transaction that changes
// both files, and detached again whatever its outcome.
Status repair_workspace_record(const db::Pool& db, std::int64_t workspace_id, std::string_view name,
                               const fs::path& folder, const EarlierPlace& earlier_place) {
  auto conn = db.acquire();
  if (!conn) return err(fmt::format("Failed to begin workspace repair transaction: {}", conn.error()));
  BRELVO_CHECK(ensure_foreign_keys_on(**conn));
  if (!earlier_place.vectors) return repair_in_transaction(**conn, workspace_id, name, folder, earlier_place);
  auto attached =
      (*conn)->execute(fmt::format("ATTACH DATABASE ?1 AS {}", kCarriedVectors), display_path(*earlier_place.vectors));
  if (!attached) {
    return err(fmt::format("Failed to open the workspace vector database {}: {}", display_path(*earlier_place.vectors),
                           attached.error()));
  }
  Status s = repair_in_transaction(**conn, workspace_id, name, folder, earlier_place);
  if (auto d = (*conn)->execute(fmt::format("DETACH DATABASE {}", kCarriedVectors)); !d) {
    kWorkspaceRecordLog.warn("The workspace vector database stays attached: {}", d.error());
  }
  return s;
}

Status repair_in_transaction(db::Connection& conn, std::int64_t workspace_id, std::string_view name,
                             const fs::path& folder, const EarlierPlace& earlier_place) {
  const std::int64_t now = unix_now();
  const std::string folder_text = display_path(folder);
  auto begun = db::Transaction::begin(conn);
  if (!begun) return err(fmt::format("Failed to begin workspace repair transaction: {}", begun.error()));
  db::Transaction tx = std::move(*begun);
  if (auto d = tx->execute("PRAGMA defer_foreign_keys = ON"); !d) {
    return err(fmt::format("Failed to defer workspace foreign key checks: {}", d.error()));
  }
  auto by_path =
      tx->query_optional<std::int64_t>("SELECT id FROM project_spaces WHERE local_path = ?1 LIMIT 1", folder_text);
  if (!by_path) return err(fmt::format("Failed to load existing workspace record by path: {}", by_path.error()));
  if (!*by_path && earlier_place.adopt) {
    BRELVO_TRY(*by_path, adopt_row_of_earlier_place(tx, folder_text, earlier_place.vectors.has_value()));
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
      if (earlier_place.vectors) {
        BRELVO_CHECK(migrate_vector_rows(tx, stale, workspace_id));
      }
    } else {
      BRELVO_CHECK(migrate_workspace_rows(tx, stale, workspace_id));
      if (earlier_place.vectors) {
        BRELVO_CHECK(migrate_vector_rows(tx, stale, workspace_id));
      }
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
  return repair_workspace_record(db, workspace_id, name, folder, EarlierPlace{});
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
  const fs::path vectors = vec_db::workspace_vector_database_path_for_root(root);
  const bool has_vectors = fs::is_regular_file(vectors, ec);
  if (has_vectors) {
    // The vec0 tables are left alone, but the connection that attaches
    // their file must know the module they name (it is registered for the
    // connections opened after it).
    if (Status v = vec_db::ensure_sqlite_vec_extension_registered(); !v) {
      kWorkspaceRecordLog.warn("Carrying {} without the vector extension: {}", display_path(root), v.error());
    }
  }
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
  Status s = ok_status();
  if (!current) {
    EarlierPlace earlier_place{.adopt = true, .vectors = std::nullopt};
    if (has_vectors) earlier_place.vectors = vectors;
    s = repair_workspace_record(*pool, workspace_id, name, root, earlier_place);
  }
  pool->close();
  return s;
}

}  // namespace brelvo::indexing
