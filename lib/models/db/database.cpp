/*
 * Opens SQLite files in two stages, a schema step that runs a script and the migrations and then a
 * pool on the same path, and keeps the process's storage directory. The schema step turns path and
 * schema text into a key, looks it up in a process-wide set, then compares a digest kept in the
 * file's user_version, and writes only when neither vouches for the file. The set and the
 * directory each sit in a function-local static with its own mutex. The directory has to be
 * configured before it is asked for, since reading it unset aborts.
 */
#include "models/db/database.hpp"

#include <sqlite3.h>
#include <sys/statvfs.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "locales/locales.hpp"
#include "models/db/migrations.hpp"
#include "models/db/schemas.hpp"
#include "models/db/sqlite.hpp"

namespace brelvo::db {

namespace fs = std::filesystem;

namespace {

// ---- SipHash-1-3 ----

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// The four words of the hash state. compress runs one round per 8-byte word; the three closing
// rounds are left to schema_text_hash, so this struct alone does not give a finished hash.
struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// SipHash-1-3 with both keys zero over `text` followed by the byte 0xFF.
std::uint64_t schema_text_hash(std::string_view text) {
  std::string bytes(text);
  // The added byte counts in n, so an empty text still hashes one byte, and a text of 7 characters
  // fills exactly one whole word.
  bytes.push_back(static_cast<char>(0xFF));
  SipState s;
  const std::size_t n = bytes.size();
  const std::size_t whole = n - n % 8;
  auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])); };
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    // Bytes are placed by shifting, lowest first, so the hash and the mark derived from it do not
    // depend on the machine's byte order.
    for (int j = 0; j < 8; ++j) m |= byte(i + j) << (8 * j);
    s.compress(m);
  }
  // The last word holds the 0 to 7 leftover bytes with the low byte of the length on top. A text
  // of 9 characters gives n = 10 and whole = 8: two bytes land in bits 0 to 15, and 10 in bits 56
  // to 63.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xFF) << 56;
  for (std::size_t j = 0; whole + j < n; ++j) last |= byte(whole + j) << (8 * j);
  s.compress(last);
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The path as its components: empty and "." components dropped (a leading
// "." of a relative path kept), joined with "/".
std::string normalized_components(const fs::path& path) {
  // Works on the text alone: links are not followed and ".." stays a component. "/a//b/./" gives
  // "/a/b", while "./a" keeps its dot and so differs from "a".
  const std::string& s = path.native();
  const bool absolute = !s.empty() && s.front() == '/';
  std::string out = absolute ? "/" : "";
  bool first_part = true;
  bool wrote = false;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    const std::string_view part(s.data() + i, j - i);
    const bool keep = !part.empty() && (part != "." || (!absolute && first_part && i == 0));
    if (keep) {
      // An absolute result already begins with "/", so the first component kept adds no separator.
      if (wrote) out += '/';
      out += part;
      wrote = true;
    }
    first_part = false;
    i = j + 1;
  }
  return out;
}

bool same_directory(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || normalized_components(a) == normalized_components(b);
}

// ---- process-wide state ----

struct StorageCell {
  std::mutex mu;
  std::optional<fs::path> dir;
};

// A function-local static is built on first use, and the language runs that construction once even
// when threads race for it.
StorageCell& storage_cell() {
  static StorageCell cell;
  return cell;
}

// The schema keys whose script and migrations ran in this process. The lock
// is held across whole schema steps, so they run one after another.
struct InitializedDatabaseSchemas {
  std::mutex mu;
  std::set<std::pair<std::string, std::uint64_t>> keys;
};

InitializedDatabaseSchemas& initialized_database_schemas() {
  static InitializedDatabaseSchemas schemas;
  return schemas;
}

// The mark a file carries (in its "user_version") once this schema's script
// and the migrations have run on it: a 31-bit digest of the schema text and
// the migrations' revision, never 0 (the value of a file nothing marked).
std::int64_t schema_mark(std::uint64_t schema_hash) {
  // Mixing in the revision changes the mark when either input changes, collisions aside. The
  // shifts by 31 and 62 fold the upper bits onto the low 31, so all 64 count, and the mask keeps
  // the result positive in the signed 32-bit user_version field.
  const std::uint64_t mixed =
      schema_hash ^ (static_cast<std::uint64_t>(kSchemaMigrationsRevision) * 0x9E3779B97F4A7C15ULL);
  const auto mark = static_cast<std::int64_t>((mixed ^ (mixed >> 31) ^ (mixed >> 62)) & 0x7FFFFFFF);
  return mark == 0 ? 1 : mark;
}

// True when the file already carries the mark, read on a read-only
// connection: a file that is up to date is opened without one write, so a
// full disk leaves it readable. Any failure to read answers false, and the
// schema step runs as for a new file.
bool carries_schema_mark(const fs::path& path, std::int64_t mark) {
  ConnectOptions options;
  options.mode = OpenMode::ReadOnly;
  auto conn = Connection::open(path, options);
  if (!conn) return false;
  auto version = conn->query_one<std::int64_t>("PRAGMA user_version");
  // A file nothing has marked reads 0, which no mark equals, and so goes through the full step.
  return version && *version == mark;
}

PoolOptions schema_step_pool_options() {
  PoolOptions o;
  o.max_connections = 10;
  o.connect.mode = OpenMode::ReadWriteCreate;
  return o;
}

}  // namespace

// ---- application storage ----

Result<fs::path> configure_application_storage(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return err(locales::message_with_args("database.error.create_storage_directory_failed",
                                          {{"path", dir.string()}, {"error", ec.message()}}));
  }
  StorageCell& cell = storage_cell();
  std::lock_guard lk(cell.mu);
  // The first spelling wins: after "/data/app", a call with "/data/app/" gets "/data/app" back.
  if (!cell.dir) cell.dir = dir;
  if (same_directory(*cell.dir, dir)) return *cell.dir;
  return err(locales::message_with_args("database.error.storage_already_configured",
                                        {{"configured", cell.dir->string()}, {"requested", dir.string()}}));
}

// Hands out a copy made under the lock, so the caller's path does not depend on the cell
// afterwards.
fs::path application_storage_dir() {
  StorageCell& cell = storage_cell();
  std::lock_guard lk(cell.mu);
  if (!cell.dir) {
    std::fputs("application storage directory must be initialized during the shell's set-up\n", stderr);
    std::abort();
  }
  return *cell.dir;
}

fs::path workspace_database_path() { return application_storage_dir() / "db.sqlite"; }

std::optional<std::string> full_disk_notice(const fs::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged processes, in units of f_frsize. With
  // 4096-byte units, 255 blocks make 1,044,480 bytes and give the notice; 256 make exactly
  // 1,048,576 and do not.
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  if (free_bytes >= kFullDiskBytes) return std::nullopt;
  return locales::message_with_args("database.error.disk_full", {{"path", dir.string()}});
}

bool is_disk_full_error(std::string_view error) {
  // Takes the wording from the SQLite library itself and looks for it anywhere in the text, so an
  // error that callers have prefixed still matches.
  return error.find(sqlite3_errstr(SQLITE_FULL)) != std::string_view::npos;
}

// ---- the schema step ----

Status ensure_parent_dir(const fs::path& path) {
  // "/" has no relative part and is refused. A bare "db.sqlite" passes, and its empty parent means
  // the working directory, so nothing is created.
  if (path.empty() || path.relative_path().empty()) {
    return err(fmt::format("Failed to resolve parent directory for SQLite path {}", path.string()));
  }
  const fs::path parent = path.parent_path();
  if (parent.empty()) return ok_status();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return err(fmt::format("Failed to create SQLite directory {}: {}", parent.string(), ec.message()));
  return ok_status();
}

std::string SchemaKey::normalized_path() const { return normalized_components(path); }

bool operator==(const SchemaKey& a, const SchemaKey& b) {
  return a.schema_hash == b.schema_hash && a.normalized_path() == b.normalized_path();
}

SchemaKey database_schema_key(const fs::path& path, std::string_view schema) {
  SchemaKey key;
  if (path.native().starts_with('/')) {
    key.path = path;
  } else {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    // When the working directory cannot be read, the key keeps the relative path and will not
    // match a key made from the absolute one.
    key.path = ec ? path : cwd / path;
  }
  key.schema_hash = schema_text_hash(schema);
  return key;
}

Result<std::string> open_database_with_schema(const fs::path& path, std::string_view schema) {
  BRELVO_CHECK(ensure_parent_dir(path));
  const std::string connection_string = "sqlite:" + path.string();
  const SchemaKey key = database_schema_key(path, schema);
  const std::pair<std::string, std::uint64_t> entry{key.normalized_path(), key.schema_hash};

  InitializedDatabaseSchemas& schemas = initialized_database_schemas();
  // Held until return, file work included: a second thread opening the same new file waits here
  // and then finds the entry recorded.
  std::lock_guard lk(schemas.mu);

  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (!ec && fs::is_regular_file(st) && schemas.keys.contains(entry)) return connection_string;
  // Covers both ways a missing file can be reported. Entries are erased by path, so those for
  // other schema texts on this file go as well.
  if (ec || st.type() == fs::file_type::not_found) {
    // The file is gone: whatever ran on it before must run again.
    std::erase_if(schemas.keys, [&](const auto& k) { return k.first == entry.first; });
  }

  if (path.native().find('\0') != std::string::npos) {
    return err(fmt::format("Failed to parse SQLite database URL {}: path contains a NUL character", connection_string));
  }
  // A file the script and the migrations have already brought up to date
  // (in an earlier process) is left as it is.
  const std::int64_t mark = schema_mark(key.schema_hash);
  if (!ec && fs::is_regular_file(st) && carries_schema_mark(path, mark)) {
    // Recording the entry spares later openings in this process even the read-only connection.
    schemas.keys.insert(entry);
    return connection_string;
  }
  auto pool = Pool::open(path, schema_step_pool_options());
  if (!pool) return err(fmt::format("Failed to open SQLite database {}: {}", connection_string, pool.error()));
  {
    auto conn = pool->acquire();
    if (!conn) return err(fmt::format("Failed to open SQLite database {}: {}", connection_string, conn.error()));
    if (Status s = (*conn)->execute_script(schema); !s) {
      return err(fmt::format("Failed to initialize SQLite database from SQL script: {}", s.error()));
    }
  }
  // Comes after the script, so the migrations see whatever tables it has created.
  BRELVO_CHECK(apply_schema_migrations(*pool));
  {
    auto conn = pool->acquire();
    if (!conn) return err(fmt::format("Failed to open SQLite database {}: {}", connection_string, conn.error()));
    if (Status s = (*conn)->execute_script(fmt::format("PRAGMA user_version = {}", mark)); !s) {
      return err(fmt::format("Failed to initialize SQLite database from SQL script: {}", s.error()));
    }
  }
  pool->close();
  schemas.keys.insert(entry);
  return connection_string;
}

// ---- pools ----

PoolOptions single_connection_pool_options() {
  // With one connection the users of a pool take turns; code that holds it and asks for another
  // waits on itself.
  PoolOptions o;
  o.max_connections = 1;
  o.connect.mode = OpenMode::ReadWriteCreate;
  return o;
}

Result<Pool> open_single_connection_pool(const fs::path& path) {
  return Pool::open(path, single_connection_pool_options());
}

Result<Pool> open_content_database(const fs::path& path) {
  BRELVO_CHECK(open_database_with_schema(path, content_schema_sql()));
  return open_single_connection_pool(path);
}

}  // namespace brelvo::db

namespace brelvo::models {

namespace {

// Runs the schema step for its effect on the file and drops the string it returns, because the
// pool is opened by path.
Result<db::Pool> open_named(const std::filesystem::path& path, std::string_view what) {
  BRELVO_TRY(std::string connection_string, db::open_database_with_schema(path, db::content_schema_sql()));
  (void)connection_string;
  auto pool = db::open_single_connection_pool(path);
  if (!pool) return err(fmt::format("Failed to open {} database: {}", what, pool.error()));
  return pool;
}

}  // namespace

Result<db::Pool> workspace::open_workspace_database(const std::filesystem::path& path) {
  return open_named(path, "workspace");
}

Result<db::Pool> media_files::open_media_database(const std::filesystem::path& path) {
  return open_named(path, "media");
}

Result<db::Pool> speakers::open_speakers_database(const std::filesystem::path& path) {
  return open_named(path, "speakers");
}

}  // namespace brelvo::models
