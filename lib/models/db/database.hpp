// Naming and opening the system's SQLite files.
//
// Three kinds of file: the application database ("db.sqlite" in the
// application storage directory: workspace list and task executions), and per
// workspace a content database (".brelvo/db.sqlite") and a vector database
// (".brelvo/vec.sqlite", see "models/db/vec_db.hpp").
//
// Opening is two stages. The schema step, `open_database_with_schema`, makes
// the folder and, the first time in the process that the file is opened with
// that schema text, runs the script and the migrations, unless the file
// already carries the mark they leave (its "user_version", from the schema
// text and the migrations' revision): a file that is up to date is only read,
// so it stays readable on a full disk. Schema steps run one at a time
// process-wide. Then the caller opens a pool on the file, usually
// of one connection (`open_single_connection_pool`).
//
// All functions block and are meant for worker threads; none may run on the
// desktop main thread. Errors are texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "models/db/pool.hpp"

namespace brelvo::db {

// ---- application storage ----

// Creates `dir` and makes it the application storage directory for the rest
// of the process. A second call may only name the same directory (a trailing
// "/" or "." components make no difference); another one is refused and the
// first stays. Returns the configured directory.
Result<std::filesystem::path> configure_application_storage(const std::filesystem::path& dir);

// The configured directory. Calling it before `configure_application_storage`
// is a programming error and ends the process.
std::filesystem::path application_storage_dir();

// The application database: the storage directory joined with "db.sqlite".
std::filesystem::path workspace_database_path();

// Below this many bytes free, a folder's disk counts as full.
inline constexpr std::uint64_t kFullDiskBytes = 1024 * 1024;

// "database.error.disk_full" for `dir` when the file system holding it has
// less than `kFullDiskBytes` left for this process; none when there is more,
// or when the figure cannot be read. Start-up tells the user with it: what is
// stored stays readable, but nothing new can be saved.
std::optional<std::string> full_disk_notice(const std::filesystem::path& dir);

// Whether an error text carries SQLite's report of a full disk
// (SQLITE_FULL, "database or disk is full").
bool is_disk_full_error(std::string_view error);

// ---- the schema step ----

// Creates the folder that holds `path`, with all missing parents.
Status ensure_parent_dir(const std::filesystem::path& path);

// Identifies "this file with this schema text": the absolute path (relative
// ones are joined to the working directory; links are not resolved) and a
// SipHash-1-3 of the text. Paths compare component by component, so
// repeated separators, a trailing separator and "." components don't count.
struct SchemaKey {
  std::filesystem::path path;
  std::uint64_t schema_hash = 0;

  // `path` as a list of components joined with "/", the form keys compare by.
  std::string normalized_path() const;
  friend bool operator==(const SchemaKey& a, const SchemaKey& b);
};

SchemaKey database_schema_key(const std::filesystem::path& path, std::string_view schema);

// The schema step. Returns the file's connection string ("sqlite:" and the
// path), which is for display only: open the file by its path. A file that
// carries the schema's mark is checked on a read-only connection and not
// written; any other runs the script and the migrations and gets the mark
// last. On failure
// nothing is recorded, so the next opening runs the script and the migrations
// again; statements that ran before the failure stay applied.
Result<std::string> open_database_with_schema(const std::filesystem::path& path, std::string_view schema);

// ---- pools ----

// The settings of the openers' pools: one connection, the file created
// when missing, acquire 30 s, idle 600 s, lifetime 1800 s.
PoolOptions single_connection_pool_options();

Result<Pool> open_single_connection_pool(const std::filesystem::path& path);

// The schema step with the content schema, then a one-connection pool. The
// schema step's text comes back unchanged, and so does the pool's.
Result<Pool> open_content_database(const std::filesystem::path& path);

}  // namespace brelvo::db

// The named openers of content-schema files. Each runs the schema step with
// the content schema (its error returned unchanged) and opens a new
// one-connection pool, whose failure reads "Failed to open ... database: <error>".
namespace brelvo::models::workspace {
// `path` is the application database (`db::workspace_database_path`).
Result<db::Pool> open_workspace_database(const std::filesystem::path& path);
}  // namespace brelvo::models::workspace

namespace brelvo::models::media_files {
Result<db::Pool> open_media_database(const std::filesystem::path& path);
}  // namespace brelvo::models::media_files

namespace brelvo::models::speakers {
Result<db::Pool> open_speakers_database(const std::filesystem::path& path);
}  // namespace brelvo::models::speakers
