#include "core/workspace_tree/moved_records.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "core/indexing/index_record.hpp"
#include "models/db/database.hpp"
#include "models/db/sqlite.hpp"
#include "models/workspace/workspace.hpp"

namespace fs = std::filesystem;

namespace brelvo::file_tree {
namespace {

constexpr log::Target kMovedRecordsLog{"brelvo::file_tree"};

struct CarriedMediaRow {
  std::int64_t id = 0;
  std::string file_path;
  std::string file_name;
  std::optional<std::string> file_extension;
  std::string relative_path;
};

std::string carry_failed(const fs::path& source, const std::string& error) {
  return fmt::format("Failed to carry the records of workspace entry {}: {}", indexing::display_path(source), error);
}

// The rows of `source` itself and of every path below it. The range test
// reads the stored text byte by byte, so a name that sorts like a path
// separator is never caught ("a/" < "a/x" < "a0").
Result<std::vector<std::pair<std::int64_t, std::string>>> carried_rows_at_or_below(db::Connection& conn,
                                                                                   const std::string& path) {
  BRELVO_TRY(db::Statement stmt, conn.prepare("SELECT id, file_path FROM media_files WHERE file_path = ?1 "
                                              "OR (file_path >= ?2 AND file_path < ?3)"));
  BRELVO_CHECK(stmt.bind_all(path, path + "/", path + "0"));
  std::vector<std::pair<std::int64_t, std::string>> out;
  BRELVO_CHECK(stmt.for_each([&](const db::Row& row) { out.emplace_back(row.i64(0), row.text(1)); }));
  return out;
}

Status rekey_carried_rows(db::Connection& conn, const fs::path& root, const fs::path& source, const fs::path& target) {
  const std::string from = indexing::display_path(source);
  const std::string to = indexing::display_path(target);
  BRELVO_TRY(auto moving, carried_rows_at_or_below(conn, from));
  if (moving.empty()) return ok_status();
  // A row already at a new path belongs to a file that is no longer there
  // (the target was checked to be free): the moved file's records win.
  BRELVO_TRY(auto stale, carried_rows_at_or_below(conn, to));
  for (const auto& [id, path] : stale) {
    bool moved_too = false;
    for (const auto& m : moving) moved_too = moved_too || m.first == id;
    if (moved_too) continue;
    BRELVO_CHECK(conn.execute("DELETE FROM media_files WHERE id = ?1", id));
    kMovedRecordsLog.warn("The records of {} give way to those of {}, moved onto its name", path, from);
  }
  const std::int64_t now = indexing::unix_now();
  std::vector<CarriedMediaRow> rows;
  for (const auto& [id, path] : moving) {
    CarriedMediaRow row;
    row.id = id;
    row.file_path = to + path.substr(from.size());
    const std::string below = path.substr(from.size());
    const fs::path moved = below.empty() ? target : target / fs::path(below).relative_path();
    row.file_name = text::from_utf8_lossy(moved.filename().native());
    row.file_extension = indexing::file_extension(moved);
    BRELVO_TRY(row.relative_path, indexing::relative_path(root, moved));
    rows.push_back(std::move(row));
  }
  // Two passes, so that a folder moved into a sibling whose name it
  // starts with never meets a row it has not moved yet.
  for (const CarriedMediaRow& row : rows) {
    BRELVO_CHECK(conn.execute("UPDATE media_files SET file_path = ?1 WHERE id = ?2",
                              "\x01moving:" + std::to_string(row.id), row.id));
  }
  for (const CarriedMediaRow& row : rows) {
    BRELVO_CHECK(conn.execute(
        "UPDATE media_files SET file_path = ?1, file_name = ?2, file_extension = ?3, updated_at = ?4 WHERE id = ?5",
        row.file_path, row.file_name, row.file_extension, now, row.id));
    BRELVO_CHECK(
        conn.execute("UPDATE media_file_metadata SET metadata_value = ?1, updated_at = ?2 "
                     "WHERE media_file_id = ?3 AND metadata_key = 'relative_path'",
                     row.relative_path, now, row.id));
    if (row.file_extension) {
      BRELVO_CHECK(
          conn.execute("UPDATE media_file_metadata SET metadata_value = ?1, updated_at = ?2 "
                       "WHERE media_file_id = ?3 AND metadata_key = 'file_extension'",
                       *row.file_extension, now, row.id));
    }
  }
  return ok_status();
}

// The renames this process's tree made, until the watcher reports them.
// One that no watcher reports (none runs for its workspace) is forgotten
// after a while, so a later rename of the same names made elsewhere is not
// taken for it.
class OwnMoves {
 public:
  void add(const fs::path& source, const fs::path& target) {
    std::lock_guard lock(mu_);
    forget_old();
    moves_.emplace(key(source, target), std::chrono::steady_clock::now());
  }

  // Removes one record of the move; whether there was one.
  bool take(const fs::path& source, const fs::path& target) {
    std::lock_guard lock(mu_);
    forget_old();
    auto it = moves_.find(key(source, target));
    if (it == moves_.end()) return false;
    moves_.erase(it);
    return true;
  }

 private:
  // Far longer than the watcher ever takes to report a rename, even behind
  // the walk of a large folder moved in.
  static constexpr std::chrono::minutes kKept{2};

  static std::pair<std::string, std::string> key(const fs::path& source, const fs::path& target) {
    return {source.native(), target.native()};
  }

  void forget_old() {
    const auto oldest = std::chrono::steady_clock::now() - kKept;
    for (auto it = moves_.begin(); it != moves_.end();) it = it->second < oldest ? moves_.erase(it) : std::next(it);
  }

  std::mutex mu_;
  std::multimap<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point> moves_;
};

OwnMoves& own_moves() {
  static OwnMoves moves;
  return moves;
}

// `move` run as one of the tree's own renames.
int own_move(const fs::path& source, const fs::path& target, const std::function<int()>& move) {
  own_moves().add(source, target);
  const int e = move();
  if (e != 0) own_moves().take(source, target);
  return e;
}

Status rekey_around_move(const fs::path& root, const fs::path& source, const fs::path& target,
                         const std::function<int()>& move, const std::function<int()>& move_back, int& move_error) {
  move_error = 0;
  const fs::path database = root / models::workspace::kMetadataDirName / "db.sqlite";
  std::error_code ec;
  if (!fs::is_regular_file(database, ec)) {
    move_error = move();
    return ok_status();
  }
  auto pool = db::open_content_database(database);
  if (!pool) return err(carry_failed(source, pool.error()));
  auto conn = pool->acquire();
  if (!conn) return err(carry_failed(source, conn.error()));
  auto tx = db::Transaction::begin(**conn);
  if (!tx) return err(carry_failed(source, tx.error()));
  if (Status s = rekey_carried_rows(**conn, root, source, target); !s) return err(carry_failed(source, s.error()));
  move_error = move();
  if (move_error != 0) return ok_status();  // the transaction rolls back
  if (Status s = tx->commit(); !s) {
    if (const int back = move_back(); back != 0) {
      return err(carry_failed(source, fmt::format("{}; moving it back failed too: {}", s.error(),
                                                  std::error_code(back, std::system_category()).message())));
    }
    return err(carry_failed(source, s.error()));
  }
  return ok_status();
}

}  // namespace

Status move_with_media_records(const fs::path& root, const fs::path& source, const fs::path& target,
                               const std::function<int()>& move, const std::function<int()>& move_back,
                               int& move_error) {
  return rekey_around_move(
      root, source, target, [&] { return own_move(source, target, move); },
      [&] { return own_move(target, source, move_back); }, move_error);
}

Status carry_records_of_outside_move(const fs::path& root, const fs::path& source, const fs::path& target) {
  if (own_moves().take(source, target)) return ok_status();
  // The entry is already at its new place: there is nothing to move, and
  // nothing to move back when the records cannot follow.
  int unused = 0;
  return rekey_around_move(
      root, source, target, [] { return 0; }, [] { return 0; }, unused);
}

}  // namespace brelvo::file_tree
