/*
 * Loads the sqlite-vec library, registers it with SQLite for the whole process, and opens vector
 * databases that depend on it. Opening runs registration, then the schema, then the pool, and
 * stops at the first failure. The outcome of the registration is held in one shared record that
 * later calls read. Separately, float vectors are written out as JSON text.
 */
#include "models/db/vec_db.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/log.hpp"
#include "models/db/database.hpp"
#include "models/db/schemas.hpp"

namespace brelvo::vec_db {

namespace fs = std::filesystem;

namespace {

inline constexpr log::Target kLog{"brelvo::db"};

constexpr const char* kLibraryName = "vec0.so";
constexpr const char* kEntryPoint = "sqlite3_vec_init";

// `error` is written only inside the `call_once` on `once`, which also makes it visible to the
// callers that read it afterwards without a lock.
struct Registration {
  std::once_flag once;
  std::optional<std::string> error;  // empty after success
};

Registration& registration() {
  static Registration r;
  return r;
}

// Tries the candidates in order and returns nullopt at the first that registers. Missing files are
// skipped; one that does not load or lacks the entry point is noted, the latest note replacing
// earlier ones, and the search goes on. A refusal by SQLite itself ends it.
std::optional<std::string> load_and_register(const std::vector<fs::path>& candidates) {
  std::string last_failure;
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;
    // Kept loaded for the life of the process: SQLite calls into it for
    // every connection opened from now on.
    void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      last_failure = fmt::format("{}: {}", candidate.string(), why ? why : "unknown error");
      continue;
    }
    void* entry = dlsym(handle, kEntryPoint);
    if (!entry) {
      last_failure = fmt::format("{}: no symbol {}", candidate.string(), kEntryPoint);
      continue;
    }
    // SQLite calls the entry point for each connection opened from now on; those already open do
    // not gain the extension. The cast only fits the parameter's type, as SQLite calls it with the
    // real extension arguments.
    const int rc = sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(entry));
    if (rc != SQLITE_OK) return fmt::format("Failed to register sqlite-vec auto extension: sqlite rc={}", rc);
    kLog.info("Registered sqlite-vec from {}", candidate.string());
    return std::nullopt;
  }
  if (!last_failure.empty()) return fmt::format("Failed to load the sqlite-vec extension {}", last_failure);
  std::string places;
  for (const fs::path& c : candidates) places += (places.empty() ? "" : ", ") + c.string();
  return fmt::format("Failed to load the sqlite-vec extension: {} not found (looked in {})", kLibraryName,
                     places.empty() ? std::string("no place") : places);
}

}  // namespace

namespace detail {

// The folder of the running executable comes first, so a library placed beside it wins over the
// path set at build time.
std::vector<fs::path> extension_candidates() {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) out.push_back(exe.parent_path() / kLibraryName);
#ifdef BRELVO_SQLITE_VEC_PATH
  out.emplace_back(BRELVO_SQLITE_VEC_PATH);
#endif
  return out;
}

// Only the first call's candidates count. Later calls get the same outcome, so a failure lasts
// until the process restarts, and concurrent callers wait for the first to finish.
Status ensure_registered_from(const std::vector<fs::path>& candidates) {
  Registration& r = registration();
  std::call_once(r.once, [&] { r.error = load_and_register(candidates); });
  if (r.error) return err(*r.error);
  return ok_status();
}

}  // namespace detail

Status ensure_sqlite_vec_extension_registered() {
  return detail::ensure_registered_from(detail::extension_candidates());
}

fs::path workspace_vector_database_path_for_root(const fs::path& root) { return root / ".brelvo" / "vec.sqlite"; }

Result<db::Pool> open_vector_database(const fs::path& path) {
  // Must precede the opens below: the schema creates `vec0` tables, and only connections opened
  // after registration know that module.
  BRELVO_CHECK(ensure_sqlite_vec_extension_registered());
  BRELVO_CHECK(db::open_database_with_schema(path, vector_schema_sql()));
  return db::open_single_connection_pool(path);
}

// {1.0, 0.5, -2.0} gives "[1,0.5,-2]" and an empty span "[]". NaN and infinity are refused because
// JSON has no number for them.
Result<std::string> vector_to_json(std::span<const float> values) {
  std::string out;
  out.reserve(values.size() * 12 + 2);
  out.push_back('[');
  char buf[32];
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) return err("vector holds a value that is not a finite number");
    if (i > 0) out.push_back(',');
    // Writes the shortest digits that read back as the same float, such as 0.1, whatever the
    // locale; these fit well within `buf`.
    const auto res = std::to_chars(buf, buf + sizeof buf, values[i]);
    out.append(buf, res.ptr);
  }
  out.push_back(']');
  return out;
}

}  // namespace brelvo::vec_db
