// The SQL access layer: a thin RAII layer over the SQLite C API.
//
//   Connection  one open database file; closed when the object goes away.
//   Statement   one prepared statement; values are always bound, never
//               spliced into the text (`bind`, `bind_all`, 1-based indexes).
//   Row         the current row of a stepping Statement, with typed access.
//   Transaction BEGIN ... COMMIT; rolls back on destruction unless committed.
//
// Every connection opens the very file it is given: SQLite's URI handling is
// off and relative names are anchored with "./", so "?", "#", "%", "file:" and
// ":memory:" in a path mean nothing special. Every connection has foreign-key
// enforcement on and a busy time-out (5 s by default), and keeps SQLite's
// default rollback journal.
//
// Errors are texts: SQLite's own message for the failing call. A Connection
// and its Statements belong to one thread at a time; Statements must not
// outlive their Connection.
//
//   BRELVO_TRY(auto conn, db::Connection::open(path));
//   BRELVO_TRY(auto stmt, conn.prepare("SELECT id, name FROM t WHERE kind = ?1"));
//   BRELVO_CHECK(stmt.bind_all(kind));
//   BRELVO_CHECK(stmt.for_each([&](const db::Row& row) {
//     out.push_back({row.i64(0), row.text(1)});
//   }));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace brelvo::db {

enum class OpenMode {
  ReadWriteCreate,  // read-write, the file is created when missing
  ReadWrite,        // read-write, a missing file is an error
  ReadOnly,
};

struct ConnectOptions {
  OpenMode mode = OpenMode::ReadWriteCreate;
  bool foreign_keys = true;
  std::chrono::milliseconds busy_timeout{5000};
};

// The memory map ("PRAGMA mmap_size") of a connection that reads a large
// file's pages in bulk (the searches, the vectors' copy in memory): pages
// read from the map are not copied a page at a time into SQLite's cache.
inline constexpr std::int64_t kBulkReadMapBytes = std::int64_t{1} << 30;

// SQLite's storage classes.
enum class ValueType { Integer, Real, Text, Blob, Null };

using Blob = std::vector<std::uint8_t>;

// A borrowed blob to bind; the bytes are copied by SQLite.
struct BlobRef {
  const void* data = nullptr;
  std::size_t size = 0;
};

class Statement;

// The current row of a Statement. Valid until the statement steps again,
// is reset or goes away. Column indexes are 0-based. The plain getters use
// SQLite's conversions (NULL reads as 0, 0.0, "" or an empty blob); the
// `opt_` getters give nullopt for NULL.
class Row {
 public:
  int column_count() const;
  std::string_view column_name(int i) const;
  ValueType type(int i) const;
  bool is_null(int i) const { return type(i) == ValueType::Null; }

  std::int64_t i64(int i) const;
  double f64(int i) const;
  std::string text(int i) const;
  std::string_view text_view(int i) const;  // valid as long as the Row
  Blob blob(int i) const;
  std::span<const std::uint8_t> blob_view(int i) const;  // valid as long as the Row

  std::optional<std::int64_t> opt_i64(int i) const;
  std::optional<double> opt_f64(int i) const;
  std::optional<std::string> opt_text(int i) const;

  // Typed access by template: std::int64_t, int, bool, double, float,
  // std::string, Blob, or std::optional of one of them.
  template <class T>
  T get(int i) const;

 private:
  friend class Statement;
  explicit Row(sqlite3_stmt* s) : stmt_(s) {}
  sqlite3_stmt* stmt_;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds one value to the 1-based parameter `index`. Accepts integers,
  // bool, floating point, text (std::string, std::string_view, const char*),
  // Blob, BlobRef, std::span<const std::uint8_t>, std::nullopt / nullptr
  // (NULL) and std::optional of any of these.
  template <class T>
  Status bind(int index, const T& value);

  // Binds the values to parameters 1..N in order.
  template <class... A>
  Status bind_all(const A&... values) {
    int index = 0;
    Status st;
    ((st.ok() ? (st = bind(++index, values), 0) : 0), ...);
    return st;
  }

  // The index of a named parameter (":name", "@name", "?NNN"), 0 when absent.
  int parameter_index(std::string_view name) const;
  int parameter_count() const;

  // Steps once: true when a row is ready in `row()`, false when done.
  Result<bool> step();
  Row row() const { return Row(stmt_); }

  // Steps to completion and returns the number of rows changed.
  Result<std::int64_t> run();

  // Calls `f(row)` for every row; `f` returns void or Status, and a failing
  // Status stops the walk and is returned.
  template <class F>
  Status for_each(F&& f);

  // Makes the statement ready to run again; bindings are kept.
  void reset();
  void clear_bindings();

  std::string_view sql() const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  Status bind_null(int index);
  Status bind_i64(int index, std::int64_t v);
  Status bind_f64(int index, double v);
  Status bind_text(int index, std::string_view v);
  Status bind_blob(int index, const void* data, std::size_t size);
  Status bind_u64(int index, std::uint64_t v);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  // Opens `path` as a plain file name with the given options, turns on
  // foreign keys, sets the busy time-out and reads the catalogue once, so a
  // file that is not a database fails here. Registered automatic extensions
  // (sqlite-vec) load during the open.
  static Result<Connection> open(const std::filesystem::path& path, const ConnectOptions& options = {});

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a text of several statements that takes no values (schema scripts).
  // Stops at the first failing statement; earlier ones stay applied.
  Status execute_script(std::string_view sql);

  // Prepares exactly one statement; text after it is an error.
  Result<Statement> prepare(std::string_view sql);

  // Prepares, binds the values to 1..N and runs one statement; returns the
  // number of rows changed.
  template <class... A>
  Result<std::int64_t> execute(std::string_view sql, const A&... values) {
    BRELVO_TRY(Statement stmt, prepare(sql));
    BRELVO_CHECK(stmt.bind_all(values...));
    return stmt.run();
  }

  // The first column of the first row, or nullopt when there is no row.
  template <class T, class... A>
  Result<std::optional<T>> query_optional(std::string_view sql, const A&... values) {
    BRELVO_TRY(Statement stmt, prepare(sql));
    BRELVO_CHECK(stmt.bind_all(values...));
    BRELVO_TRY(bool has_row, stmt.step());
    if (!has_row) return std::optional<T>{};
    return std::optional<T>(stmt.row().template get<T>(0));
  }

  // The first column of the first row; no row is an error.
  template <class T, class... A>
  Result<T> query_one(std::string_view sql, const A&... values) {
    BRELVO_TRY(std::optional<T> v, query_optional<T>(sql, values...));
    if (!v) return err("query returned no rows");
    return std::move(*v);
  }

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  // True while an explicit transaction is open.
  bool in_transaction() const;
  // A cheap check that the connection still answers.
  bool ping();

  const std::filesystem::path& path() const { return path_; }
  std::string last_error() const;
  sqlite3* handle() const { return db_; }

 private:
  Connection(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {}
  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
};

// An explicit transaction on a Connection. Immediate transactions take the
// write lock at BEGIN, so a writer waits for others through the busy
// time-out instead of failing when it first writes; use them for writes.
class Transaction {
 public:
  enum class Kind { Deferred, Immediate };

  static Result<Transaction> begin(Connection& conn, Kind kind = Kind::Immediate);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();  // rolls back unless committed

  Status commit();
  Status rollback();

  Connection& connection() { return *conn_; }
  Connection* operator->() { return conn_; }

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
  bool active_ = true;
};

// SQLite's text for a result code ("database is locked", ...).
std::string result_code_text(int rc);

// ---- templates ----

template <class T>
Status Statement::bind(int index, const T& value) {
  using U = std::decay_t<T>;
  if constexpr (detail::is_optional<U>::value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  } else if constexpr (std::is_same_v<U, std::nullopt_t> || std::is_same_v<U, std::nullptr_t>) {
    return bind_null(index);
  } else if constexpr (std::is_same_v<U, bool>) {
    return bind_i64(index, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<U> && std::is_unsigned_v<U> && sizeof(U) >= 8) {
    return bind_u64(index, value);
  } else if constexpr (std::is_integral_v<U>) {
    return bind_i64(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<U>) {
    return bind_f64(index, static_cast<double>(value));
  } else if constexpr (std::is_same_v<U, Blob>) {
    return bind_blob(index, value.data(), value.size());
  } else if constexpr (std::is_same_v<U, BlobRef>) {
    return bind_blob(index, value.data, value.size);
  } else if constexpr (std::is_same_v<U, std::span<const std::uint8_t>>) {
    return bind_blob(index, value.data(), value.size());
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return bind_text(index, std::string_view(value));
  } else {
    static_assert(sizeof(U) == 0, "no SQLite binding for this type");
  }
}

template <class F>
Status Statement::for_each(F&& f) {
  while (true) {
    BRELVO_TRY(bool has_row, step());
    if (!has_row) return ok_status();
    if constexpr (std::is_void_v<std::invoke_result_t<F&, const Row&>>) {
      f(row());
    } else {
      Status st = f(row());
      if (!st) {
        reset();
        return st;
      }
    }
  }
}

template <class T>
T Row::get(int i) const {
  if constexpr (detail::is_optional<T>::value) {
    if (is_null(i)) return T{};
    return T(get<typename T::value_type>(i));
  } else if constexpr (std::is_same_v<T, bool>) {
    return i64(i) != 0;
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(i64(i));
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(f64(i));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return text(i);
  } else if constexpr (std::is_same_v<T, Blob>) {
    return blob(i);
  } else {
    static_assert(sizeof(T) == 0, "no SQLite column conversion for this type");
  }
}

}  // namespace brelvo::db
