/*
 * Turns SQLite's C calls into the `Result` and `Status` values callers work with. A `Connection`
 * opens the file and prepares a `Statement`, which is bound, stepped and read through `Row`; a
 * `Transaction` sends its BEGIN, COMMIT and ROLLBACK through the same `Connection`. Error texts
 * come from the database handle, which keeps just the latest failure, so they are copied before
 * further calls on it. Connections and statements own their handles, and a move leaves null
 * behind.
 */
#include "models/db/sqlite.hpp"

#include <sqlite3.h>

#include <limits>

namespace brelvo::db {

namespace {

// Returns a copy, because SQLite reuses its message buffer on later calls with the same handle.
std::string db_error(sqlite3* db) {
  if (!db) return "out of memory";
  return sqlite3_errmsg(db);
}

// SQLite reads names that begin with "file:" as URIs even without
// SQLITE_OPEN_URI when it was built with SQLITE_USE_URI (Debian's is), and
// gives ":memory:" and "" special meanings. Anchoring every relative name
// with "./" leaves nothing but the plain file name.
std::string plain_file_name(const std::filesystem::path& path) {
  // "/data/a.db" stays as it is, while "file:x" becomes "./file:x". An empty path becomes "./", a
  // folder, which `Connection::open` refuses instead of getting a temporary database.
  const std::string& s = path.native();
  if (!s.empty() && s.front() == '/') return s;
  return "./" + s;
}

}  // namespace

std::string result_code_text(int rc) { return sqlite3_errstr(rc); }

// ---- Row ----

int Row::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Row::column_name(int i) const {
  const char* name = sqlite3_column_name(stmt_, i);
  return name ? std::string_view(name) : std::string_view();
}

// Ask for the type before reading the value: once a getter has made SQLite convert the column, the
// reported type is undefined. The `opt_` getters keep this order.
ValueType Row::type(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return ValueType::Integer;
    case SQLITE_FLOAT:
      return ValueType::Real;
    case SQLITE_TEXT:
      return ValueType::Text;
    case SQLITE_BLOB:
      return ValueType::Blob;
    default:
      return ValueType::Null;
  }
}

std::int64_t Row::i64(int i) const { return sqlite3_column_int64(stmt_, i); }

double Row::f64(int i) const { return sqlite3_column_double(stmt_, i); }

// The text call must come before the byte count, since it may convert the value and the count then
// describes the converted form. An integer 42 gives "42" and 2 bytes. Taking the length from
// SQLite also keeps text that contains NUL characters whole.
std::string_view Row::text_view(int i) const {
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

std::string Row::text(int i) const { return std::string(text_view(i)); }

// SQLite returns a null pointer for a zero-length blob too, so NULL and an empty blob both come
// back empty; `is_null` tells them apart.
Blob Row::blob(int i) const {
  const void* p = sqlite3_column_blob(stmt_, i);
  const int n = sqlite3_column_bytes(stmt_, i);
  if (!p || n <= 0) return {};
  const auto* b = static_cast<const std::uint8_t*>(p);
  return Blob(b, b + n);
}

// Borrows SQLite's memory, so reading the same column as text can also invalidate the span through
// a conversion.
std::span<const std::uint8_t> Row::blob_view(int i) const {
  const void* p = sqlite3_column_blob(stmt_, i);
  const int n = sqlite3_column_bytes(stmt_, i);
  if (!p || n <= 0) return {};
  return {static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n)};
}

std::optional<std::int64_t> Row::opt_i64(int i) const {
  if (is_null(i)) return std::nullopt;
  return i64(i);
}

std::optional<double> Row::opt_f64(int i) const {
  if (is_null(i)) return std::nullopt;
  return f64(i);
}

std::optional<std::string> Row::opt_text(int i) const {
  if (is_null(i)) return std::nullopt;
  return text(i);
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

// Finalizes the statement held so far before taking the other one. Without the self-check, a
// self-move would finalize the very handle it keeps.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

namespace {
// An index out of range gets its own text because SQLite's wording for that code speaks of a
// column, not a parameter.
Status bind_result(sqlite3* db, int rc) {
  if (rc == SQLITE_OK) return ok_status();
  if (rc == SQLITE_RANGE) return err("bind parameter index out of range");
  return err(db_error(db));
}
}  // namespace

Status Statement::bind_null(int index) { return bind_result(db_, sqlite3_bind_null(stmt_, index)); }

Status Statement::bind_i64(int index, std::int64_t v) { return bind_result(db_, sqlite3_bind_int64(stmt_, index, v)); }

// SQLite integers are signed: 9223372036854775807 still binds, but one more would turn negative in
// the cast, so it is refused.
Status Statement::bind_u64(int index, std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return err("integer value does not fit a 64-bit signed column");
  }
  return bind_i64(index, static_cast<std::int64_t>(v));
}

Status Statement::bind_f64(int index, double v) { return bind_result(db_, sqlite3_bind_double(stmt_, index, v)); }

Status Statement::bind_text(int index, std::string_view v) {
  // A non-null pointer even for empty text, so that "" binds as text, not NULL.
  const char* data = v.data() ? v.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the text during this call, so the caller's buffer may go
  // away before the statement is stepped.
  return bind_result(db_, sqlite3_bind_text64(stmt_, index, data, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

// A null pointer would bind NULL, so `kEmpty` takes its place and a default `BlobRef` binds as a
// zero-length blob. Null data must come with size 0.
Status Statement::bind_blob(int index, const void* data, std::size_t size) {
  static const std::uint8_t kEmpty = 0;
  return bind_result(db_, sqlite3_bind_blob64(stmt_, index, data ? data : &kEmpty, size, SQLITE_TRANSIENT));
}

int Statement::parameter_index(std::string_view name) const {
  return sqlite3_bind_parameter_index(stmt_, std::string(name).c_str());
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

// Both ends of a run, done and failed, reset the statement, which releases its hold on the
// database and makes it ready to run again with the same bindings. A further call after false
// therefore starts over from the first row. A caller that stops while rows remain must reset or
// destroy the statement itself.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    sqlite3_reset(stmt_);
    return false;
  }
  std::string message = db_error(db_);
  sqlite3_reset(stmt_);
  return err(std::move(message));
}

// Rows produced on the way are discarded. The count is the connection's latest from an INSERT,
// UPDATE or DELETE, so a SELECT run after an UPDATE of 3 rows also returns 3.
Result<std::int64_t> Statement::run() {
  while (true) {
    BRELVO_TRY(bool has_row, step());
    if (!has_row) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

// The code returned here only repeats the failure of the last step, which `step` has already
// reported.
void Statement::reset() { sqlite3_reset(stmt_); }

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

std::string_view Statement::sql() const {
  const char* s = sqlite3_sql(stmt_);
  return s ? std::string_view(s) : std::string_view();
}

// ---- Connection ----

Result<Connection> Connection::open(const std::filesystem::path& path, const ConnectOptions& options) {
  int flags = SQLITE_OPEN_EXRESCODE;
  switch (options.mode) {
    case OpenMode::ReadWriteCreate:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case OpenMode::ReadWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case OpenMode::ReadOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
  }
  const std::string name = plain_file_name(path);
  // `c_str()` would end at the NUL, and SQLite would open a different, shorter name.
  if (name.find('\0') != std::string::npos) return err("path contains a NUL character");

  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed;
    // the text is copied first.
    std::string message = db ? db_error(db) : result_code_text(rc);
    sqlite3_close_v2(db);
    return err(std::move(message));
  }
  // From here `conn` owns the handle, so the early returns below close it.
  Connection conn(db, path);
  sqlite3_extended_result_codes(db, 1);
  // Set before the catalogue read below, so that a file locked by another writer is waited for.
  // Foreign keys are then set explicitly either way, as SQLite's default depends on how it was
  // built.
  sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
  BRELVO_CHECK(conn.execute_script(options.foreign_keys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF"));
  // SQLite reads the file lazily; reading the catalogue once makes a folder
  // or a file that is not a database fail here rather than at first use.
  BRELVO_CHECK(conn.execute_script("SELECT 1 FROM sqlite_master LIMIT 1"));
  return conn;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), path_(std::move(other.path_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

// With `sqlite3_close_v2`, a handle that still has unfinalized statements is released only when
// the last of them is finalized.
Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

// Any rows are dropped. SQLite allocates `message`, so it is freed with `sqlite3_free` after
// copying; freeing null does nothing.
Status Connection::execute_script(std::string_view sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return ok_status();
  std::string text = message ? std::string(message) : db_error(db_);
  sqlite3_free(message);
  return err(std::move(text));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (sql.empty()) return err("statement text holds no SQL");
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return err(db_error(db_));
  // Wrapped at once so that the error returns below finalize it. `stmt` is null when the text
  // holds only blanks or comments.
  Statement result(db_, stmt);
  if (!stmt) return err("statement text holds no SQL");
  const char* end = sql.data() + sql.size();
  // "SELECT 1; " passes, while "SELECT 1; SELECT 2" fails at the second "S". A comment after the
  // semicolon is refused too.
  for (const char* p = tail; p && p < end; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') {
      return err("statement text holds more than one statement");
    }
  }
  return result;
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// Reads no page of the file, so it shows that the handle works, not that the file is intact.
bool Connection::ping() {
  if (!db_) return false;
  return sqlite3_exec(db_, "SELECT 1", nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string Connection::last_error() const { return db_error(db_); }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn, Kind kind) {
  // SQLite does not nest transactions, so this fails when one is already open. The result keeps a
  // pointer to `conn`, which must neither move nor go away before it.
  BRELVO_CHECK(conn.execute_script(kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Transaction(conn);
}

// Takes over the duty to roll back; the source becomes inactive, so its destructor does nothing.
Transaction::Transaction(Transaction&& other) noexcept
    : conn_(other.conn_), active_(std::exchange(other.active_, false)) {}

Transaction::~Transaction() {
  if (active_) (void)rollback();
}

// `active_` stays true until COMMIT succeeds, since `rollback` does nothing once it is cleared.
// After a failure the work is undone, and the caller gets COMMIT's error, not the rollback's.
Status Transaction::commit() {
  if (!active_) return err("transaction is no longer active");
  Status st = conn_->execute_script("COMMIT");
  if (!st) {
    // A failed COMMIT (a deferred foreign key, a busy reader) leaves the
    // transaction open; end it so the connection is usable again.
    (void)rollback();
    return st;
  }
  active_ = false;
  return ok_status();
}

Status Transaction::rollback() {
  if (!active_) return ok_status();
  // Cleared first, so that a failing ROLLBACK is not tried again by the destructor.
  active_ = false;
  // SQLite may already have rolled back on its own after some errors.
  if (!conn_->in_transaction()) return ok_status();
  return conn_->execute_script("ROLLBACK");
}

}  // namespace brelvo::db
