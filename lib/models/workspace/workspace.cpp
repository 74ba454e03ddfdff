/*
 * Keeps the workspace rows of the application database in step with folders on disk. Registering
 * and creating share one path: resolve the folder to its canonical form, probe the hidden folder,
 * open the database, insert or revive the row, then read it back. Activating, renaming and
 * archiving update an active row by id. Operations given a database path use a one-connection
 * pool, so a connection taken for a statement sits in an inner scope and goes back before the next
 * query needs it.
 */
#include "models/workspace/workspace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/core.h>

#include "common/text.hpp"
#include "common/uuid.hpp"
#include "locales/locales.hpp"
#include "models/transcripts/transcription_values.hpp"

namespace brelvo::models::workspace {

namespace fs = std::filesystem;

namespace {

// The order must match `kNames` in `map_workspace_row`, which reads the columns by position.
constexpr std::string_view kColumns = "id, name, local_path, description, created_at, updated_at";
constexpr std::string_view kLabel = "Workspace path";

// Said when an UPDATE matched no active row; a SELECT that finds none says `kNoRow` instead.
std::string not_found(std::int32_t id) { return fmt::format("Workspace {} was not found", id); }

// A path may hold bytes that are not UTF-8. Rows are written and looked up with the text made
// here, so both sides must use the same conversion to match.
std::string path_text(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

// Removes a hidden folder that this call created, when nothing was put in it.
void remove_if_created_and_empty(const fs::path& hidden, bool created) {
  // A folder that was there before the call belongs to the user and stays, even when empty.
  if (!created) return;
  std::error_code ec;
  // `symlink_status` does not follow links, so a link of that name is left alone. `!ec` comes last
  // because it must also see a failure of `is_empty`.
  if (fs::is_directory(fs::symlink_status(hidden, ec)) && fs::is_empty(hidden, ec) && !ec) {
    // Removes an empty directory only, so a file put there since the check keeps the folder alive.
    fs::remove(hidden, ec);
  }
}

std::string not_writable(const fs::path& hidden, const std::string& error) {
  return locales::message_with_args("workspace.error.metadata_not_writable",
                                    {{"path", path_text(hidden)}, {"error", error}});
}

// What a look-up of one active row says when no row matched, after its
// "Failed to load workspace ...: " prefix, as for a failed query.
constexpr std::string_view kNoRow = "no rows returned by a query that expected to return at least one row";

// `where` is pasted into the SQL, so it must be fixed text with placeholders; values go in through
// `bind`. Acquire, prepare, bind and step failures carry `failure_prefix`, while a row that cannot
// be mapped returns its own text.
template <class F>
Result<WorkspaceRecord> find_one(const db::Pool& pool, std::string_view where, const std::string& failure_prefix,
                                 F bind) {
  auto conn = pool.acquire();
  if (!conn) return err(failure_prefix + conn.error());
  auto stmt = (*conn)->prepare(
      fmt::format("SELECT {} FROM project_spaces WHERE {} AND is_archived = 0 LIMIT 1", kColumns, where));
  if (!stmt) return err(failure_prefix + stmt.error());
  if (Status st = bind(*stmt); !st) return err(failure_prefix + st.error());
  auto has_row = stmt->step();
  if (!has_row) return err(failure_prefix + has_row.error());
  // An empty result is no database error, so it is turned into one here. An archived row ends here
  // too, because the query filters it out.
  if (!*has_row) return err(failure_prefix + std::string(kNoRow));
  return map_workspace_row(stmt->row());
}

// Register and create share everything but the statement that writes the row.
Result<WorkspaceRecord> save_workspace(const fs::path& database, std::string_view folder,
                                       const std::optional<std::string>& name) {
  // The folder is checked before the database is opened, so a bad path fails without touching the
  // database.
  BRELVO_TRY(fs::path root, resolve_existing_directory(folder, kLabel));
  BRELVO_TRY(bool created, ensure_workspace_metadata_writable(root));
  const fs::path hidden = root / kMetadataDirName;

  // The lambda gathers every early return after the probe into one `result`, so the clean-up below
  // runs whichever step failed.
  auto result = [&]() -> Result<WorkspaceRecord> {
    BRELVO_TRY(db::Pool pool, open_workspace_database(database));
    std::string final_name;
    if (name) {
      final_name = *name;
    } else {
      BRELVO_TRY(final_name, workspace_name_from_path(root));
    }
    const std::int64_t now = unix_timestamp_now();
    const std::string local_path = path_text(root);
    {
      // Must be released before `find_workspace_by_path` acquires, since the pool has a single
      // connection.
      auto conn = pool.acquire();
      const char* prefix = name ? "Failed to save workspace: " : "Failed to register workspace: ";
      if (!conn) return err(prefix + conn.error());
      // A revived or re-registered row keeps its id and created_at; register
      // also keeps the name the user may have given it.
      constexpr std::string_view kRegister =
          "INSERT INTO project_spaces (name, local_path, is_archived, created_at, updated_at) "
          "VALUES (?1, ?2, 0, ?3, ?3) "
          "ON CONFLICT(local_path) DO UPDATE SET is_archived = 0, updated_at = excluded.updated_at";
      // `excluded` is the row the INSERT tried to write. With a row named "talks" and a create as
      // "Lectures", the conflict branch writes the new name and time; the `created_at` bound from
      // ?3 is dropped.
      constexpr std::string_view kCreate =
          "INSERT INTO project_spaces (name, local_path, is_archived, created_at, updated_at) "
          "VALUES (?1, ?2, 0, ?3, ?3) "
          "ON CONFLICT(local_path) DO UPDATE SET name = excluded.name, is_archived = 0, "
          "updated_at = excluded.updated_at";
      auto changed = (*conn)->execute(name ? kCreate : kRegister, final_name, local_path, now);
      if (!changed) return err(prefix + changed.error());
    }
    // Read back instead of built from the values above, because after a conflict the id,
    // `created_at` and description are those of the older row, and so is the name on a register.
    BRELVO_TRY(WorkspaceRecord record, find_workspace_by_path(pool, local_path));
    pool.close();
    return record;
  }();
  if (!result) remove_if_created_and_empty(hidden, created);
  return result;
}

}  // namespace

// A clock 12.3456 seconds past the epoch gives 12 * 1000 + 345 = 12345.
std::int64_t unix_timestamp_now() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = duration_cast<seconds>(since);
  const auto sub_ms = duration_cast<milliseconds>(since - secs);
  return static_cast<std::int64_t>(secs.count()) * 1000 + static_cast<std::int64_t>(sub_ms.count());
}

// The limit applies after trimming and counts characters, not bytes: 120 characters of three bytes
// each pass. Names derived from a folder go through here too, so a folder name that breaks these
// rules cannot be registered without a given name.
Result<std::string> normalize_workspace_name(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty()) return err("Workspace name cannot be empty");
  if (text::char_count(trimmed) > 120) return err("Workspace name too long (max 120 characters)");
  if (trimmed.find_first_of("/\\") != std::string_view::npos) {
    return err("Workspace name cannot contain path separators");
  }
  return std::string(trimmed);
}

Result<std::string> workspace_name_from_path(const fs::path& folder) {
  // The last component, as a path's file name is read when "." components
  // and trailing separators do not count.
  const std::string& s = folder.native();
  // Ends as the last part that is neither empty nor ".". "/data/talks/./" splits into "", "data",
  // "talks", "." and "", which leaves "talks". The view points into `folder`'s own string.
  std::string_view last;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    // `find` gives npos, the largest value, when no slash is left; `min` then makes the part run
    // to the end, and `pos` steps past the size to stop the loop.
    const std::size_t next = std::min(s.find('/', pos), s.size());
    const std::string_view part(s.data() + pos, next - pos);
    if (!part.empty() && part != ".") last = part;
    pos = next + 1;
  }
  // "/" leaves nothing, and ".." points to a parent without saying its name.
  if (last.empty() || last == "..") {
    return err(fmt::format("Failed to derive workspace name from path {}", path_text(folder)));
  }
  return normalize_workspace_name(text::from_utf8_lossy(last));
}

Result<fs::path> resolve_existing_directory(std::string_view path, std::string_view label) {
  const std::string_view trimmed = text::trim(path);
  if (trimmed.empty()) return err(fmt::format("{} cannot be empty", label));
  // Nothing is expanded, so "~/talks" is refused as well.
  if (trimmed.front() != '/') return err(fmt::format("{} must be an absolute path", label));
  // A NUL would end the path early for the system calls.
  if (trimmed.find('\0') != std::string_view::npos) return err(fmt::format("{} cannot contain NUL characters", label));
  const fs::path p{std::string(trimmed)};
  std::error_code ec;
  // Follows links: a link to a directory passes, one whose target is gone counts as missing.
  const fs::file_status st = fs::status(p, ec);
  if (ec || st.type() == fs::file_type::not_found) {
    // A missing path may be reported by its type alone; this supplies a reason for the message.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return err(fmt::format("{} does not exist: {}", label, ec.message()));
  }
  if (!fs::is_directory(st)) return err(fmt::format("{} must point to a directory", label));
  // Rows are keyed by this form. Without it, a folder opened once directly and once through a link
  // would get two rows.
  fs::path canonical = fs::canonical(p, ec);
  if (ec) return err(fmt::format("Failed to resolve {}: {}", label, ec.message()));
  return canonical;
}

Result<bool> ensure_workspace_metadata_writable(const fs::path& folder) {
  const fs::path hidden = folder / kMetadataDirName;
  std::error_code ec;
  // Looks at the name itself, so a dangling link counts as existing. A look-up that fails for
  // another reason does too, which keeps the clean-up from removing a folder this call may not
  // have made.
  const bool existed = fs::symlink_status(hidden, ec).type() != fs::file_type::not_found;

  // Callers build the error text before this runs, because the clean-up's own system calls can
  // change errno.
  auto fail = [&](const std::string& error) -> Result<bool> {
    remove_if_created_and_empty(hidden, !existed);
    return err(not_writable(hidden, error));
  };

  ec.clear();
  fs::create_directories(hidden, ec);
  if (ec) return fail(ec.message());
  // Follows links, so a link to a directory is accepted as the hidden folder.
  if (!fs::is_directory(hidden, ec)) {
    return fail(std::make_error_code(std::errc::not_a_directory).message());
  }

  const fs::path probe = hidden / (".write-check-" + uuid::new_v4());
  // O_EXCL fails on a name already taken, so the probe cannot open or overwrite a user's file. The
  // random name lets two calls probe one folder at once.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(std::error_code(errno, std::system_category()).message());
  if (::close(fd) != 0) {
    // Saved first, since `unlink` may overwrite errno.
    const int close_errno = errno;
    ::unlink(probe.c_str());
    return fail(std::error_code(close_errno, std::system_category()).message());
  }
  // A folder where files can be created but not removed counts as not writable.
  if (::unlink(probe.c_str()) != 0) return fail(std::error_code(errno, std::system_category()).message());
  return !existed;
}

Result<WorkspaceRecord> map_workspace_row(const db::Row& row) {
  static constexpr std::string_view kNames[] = {"id", "name", "local_path", "description", "created_at", "updated_at"};
  if (row.column_count() < 6) return err("workspace row lacks columns");
  for (int i = 0; i < 6; ++i) {
    // Fields are filled by index, so a query with reordered columns must fail here and not put a
    // path into the name.
    if (row.column_name(i) != kNames[i]) return err(fmt::format("workspace row lacks column {}", kNames[i]));
  }
  WorkspaceRecord r;
  BRELVO_TRY(r.id, models::transcripts::to_i32(row.i64(0), "workspace.id"));
  r.name = row.text(1);
  r.local_path = row.text(2);
  r.description = row.opt_text(3);
  // A double holds whole milliseconds exactly up to 2^53, far beyond present dates.
  r.created_at = static_cast<double>(row.i64(4));
  r.updated_at = static_cast<double>(row.i64(5));
  return r;
}

Result<WorkspaceRecord> find_workspace_by_id(const db::Pool& pool, std::int32_t id) {
  return find_one(pool, "id = ?1", fmt::format("Failed to load workspace {}: ", id),
                  [&](db::Statement& s) { return s.bind_all(id); });
}

// `local_path` is compared as given. Nothing here resolves links or drops a trailing slash, so
// pass text in the stored canonical form.
Result<WorkspaceRecord> find_workspace_by_path(const db::Pool& pool, std::string_view local_path) {
  return find_one(pool, "local_path = ?1", fmt::format("Failed to load workspace for path {}: ", local_path),
                  [&](db::Statement& s) { return s.bind_all(local_path); });
}

Result<WorkspaceRecord> load_workspace(const fs::path& database, std::int32_t id) {
  BRELVO_TRY(db::Pool pool, open_workspace_database(database));
  BRELVO_TRY(WorkspaceRecord record, find_workspace_by_id(pool, id));
  pool.close();
  return record;
}

Result<std::vector<WorkspaceRecord>> list_workspaces(const fs::path& database) {
  std::error_code ec;
  const fs::file_status st = fs::status(database, ec);
  // Checked before the pool is opened. A path whose look-up fails also gives the empty list.
  if (ec || st.type() == fs::file_type::not_found) return std::vector<WorkspaceRecord>{};
  BRELVO_TRY(db::Pool pool, open_workspace_database(database));
  std::vector<WorkspaceRecord> out;
  {
    constexpr std::string_view kPrefix = "Failed to list workspaces: ";
    auto conn = pool.acquire();
    if (!conn) return err(std::string(kPrefix) + conn.error());
    auto stmt = (*conn)->prepare(
        fmt::format("SELECT {} FROM project_spaces WHERE is_archived = 0 ORDER BY updated_at DESC, id DESC", kColumns));
    if (!stmt) return err(std::string(kPrefix) + stmt.error());
    // Lives outside the callback so the error line can tell the two failures apart. It starts out
    // good, so a query that fails before its first row still gets the prefix.
    Result<WorkspaceRecord> mapped = WorkspaceRecord{};
    Status walk = stmt->for_each([&](const db::Row& row) -> Status {
      mapped = map_workspace_row(row);
      if (!mapped) return err(mapped.error());
      out.push_back(std::move(*mapped));
      return ok_status();
    });
    // A mapping failure is passed on bare; a failure of the query itself gets the prefix.
    if (!walk) return err(mapped ? std::string(kPrefix) + walk.error() : walk.error());
  }
  pool.close();
  return out;
}

Result<WorkspaceRecord> register_workspace(const fs::path& database, std::string_view folder) {
  return save_workspace(database, folder, std::nullopt);
}

Result<WorkspaceRecord> create_workspace(const fs::path& database, std::string_view name, std::string_view folder) {
  // Done first, so a bad name fails before a hidden folder is made.
  BRELVO_TRY(std::string normalized, normalize_workspace_name(name));
  return save_workspace(database, folder, normalized);
}

Result<WorkspaceRecord> activate_workspace(const fs::path& database, std::int32_t id) {
  BRELVO_TRY(db::Pool pool, open_workspace_database(database));
  // The stored time is needed for the next one: with 5000 stored, a clock at 4990 gives 5001 and
  // one at 7000 gives 7000.
  BRELVO_TRY(WorkspaceRecord current, find_workspace_by_id(pool, id));
  // Strictly ahead of its own last time, even within one millisecond or
  // after the clock was set back.
  const std::int64_t next = std::max(unix_timestamp_now(), static_cast<std::int64_t>(current.updated_at) + 1);
  {
    auto conn = pool.acquire();
    if (!conn) return err("Failed to activate workspace: " + conn.error());
    auto changed =
        (*conn)->execute("UPDATE project_spaces SET updated_at = ?1 WHERE id = ?2 AND is_archived = 0", next, id);
    if (!changed) return err("Failed to activate workspace: " + changed.error());
    // The row was active a moment ago; zero changes mean it was archived or removed in between.
    if (*changed == 0) return err(not_found(id));
  }
  BRELVO_TRY(WorkspaceRecord record, find_workspace_by_id(pool, id));
  pool.close();
  return record;
}

// Changes the row only, not the folder or its path. It also writes `updated_at`, the column the
// list is sorted by.
Result<WorkspaceRecord> rename_workspace(const fs::path& database, std::int32_t id, std::string_view new_name) {
  BRELVO_TRY(std::string name, normalize_workspace_name(new_name));
  BRELVO_TRY(db::Pool pool, open_workspace_database(database));
  {
    const std::string prefix = fmt::format("Failed to rename workspace {}: ", id);
    auto conn = pool.acquire();
    if (!conn) return err(prefix + conn.error());
    auto changed =
        (*conn)->execute("UPDATE project_spaces SET name = ?1, updated_at = ?2 WHERE id = ?3 AND is_archived = 0", name,
                         unix_timestamp_now(), id);
    if (!changed) return err(prefix + changed.error());
    if (*changed == 0) return err(not_found(id));
  }
  BRELVO_TRY(WorkspaceRecord record, find_workspace_by_id(pool, id));
  pool.close();
  return record;
}

// Returns no record, because the reads here skip archived rows. Archiving twice fails the second
// time: the WHERE clause no longer matches.
Status archive_workspace(const fs::path& database, std::int32_t id) {
  BRELVO_TRY(db::Pool pool, open_workspace_database(database));
  {
    const std::string prefix = fmt::format("Failed to delete workspace {}: ", id);
    auto conn = pool.acquire();
    if (!conn) return err(prefix + conn.error());
    auto changed =
        (*conn)->execute("UPDATE project_spaces SET is_archived = 1, updated_at = ?1 WHERE id = ?2 AND is_archived = 0",
                         unix_timestamp_now(), id);
    if (!changed) return err(prefix + changed.error());
    if (*changed == 0) return err(not_found(id));
  }
  pool.close();
  return ok_status();
}

}  // namespace brelvo::models::workspace
