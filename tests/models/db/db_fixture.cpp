/*
 * Turns a database file's state into plain strings, lists and maps that tests can compare with one
 * expectation. The catalogue readers and the row readers take a Connection the caller has opened
 * and only run queries on it. When a statement cannot be prepared, they record a test failure
 * without throwing and return what they have so far. On tear-down, files are opened afresh by path
 * and checked one by one, independent of the connections the test used.
 */
#include "db_fixture.hpp"

#include <algorithm>

#include "models/db/vec_db.hpp"

namespace brelvo::db::test {

namespace fs = std::filesystem;

Connection open_existing(const fs::path& path) {
  ConnectOptions o;
  o.mode = OpenMode::ReadWrite;
  auto c = Connection::open(path, o);
  if (!c) ADD_FAILURE() << "cannot open " << path << ": " << c.error();
  return std::move(c).value();
}

// Every outcome comes back as text, so the caller's one comparison with "ok" covers a file that
// will not open, a query that fails and a damaged file.
std::string integrity_check(const fs::path& path) {
  // Virtual tables of vec0 need the module to be read.
  (void)vec_db::ensure_sqlite_vec_extension_registered();
  ConnectOptions o;
  o.mode = OpenMode::ReadWrite;
  auto c = Connection::open(path, o);
  if (!c) return "cannot open: " + c.error();
  auto r = c->query_one<std::string>("PRAGMA integrity_check");
  return r ? *r : r.error();
}

void DbTest::TearDown() {
  std::vector<fs::path> files = extra_files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir.path(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The journal files beside a database have extensions such as ".sqlite-wal", so they are not
    // taken for databases.
    if (it->is_regular_file() && it->path().extension() == ".sqlite") files.push_back(it->path());
  }
  for (const fs::path& f : files) EXPECT_EQ(integrity_check(f), "ok") << f;
}

namespace {
// Reads column 0 of each row; a statement that cannot be prepared gives an empty list and a
// recorded failure.
std::vector<std::string> strings(Connection& c, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = c.prepare(sql);
  EXPECT_TRUE(stmt.ok()) << (stmt ? "" : stmt.error());
  if (!stmt) return out;
  Status s = stmt->for_each([&](const Row& r) { out.push_back(r.text(0)); });
  EXPECT_TRUE(s.ok()) << (s ? "" : s.error());
  return out;
}
}  // namespace

std::vector<std::string> table_names(Connection& c) {
  auto names = strings(c,
                       "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type IN ('table', 'virtual') "
                       "AND name NOT LIKE 'sqlite_%' AND name NOT LIKE '%\\_vector\\_chunks%' ESCAPE '\\' "
                       "ORDER BY name");
  return names;
}

std::vector<std::string> index_names(Connection& c) {
  return strings(c,
                 "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex_%' "
                 "ORDER BY name");
}

std::vector<std::string> column_names(Connection& c, const std::string& table) {
  std::vector<std::string> out;
  auto stmt = c.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  EXPECT_TRUE(stmt.ok());
  if (!stmt) return out;
  EXPECT_TRUE(stmt->bind_all(table).ok());
  EXPECT_TRUE(stmt->for_each([&](const Row& r) { out.push_back(r.text(0)); }).ok());
  return out;
}

std::map<std::string, std::string> index_definitions(Connection& c) {
  std::map<std::string, std::string> out;
  for (const std::string& index : index_names(c)) {
    auto table = c.query_one<std::string>("SELECT tbl_name FROM sqlite_master WHERE name = ?1", index);
    std::string cols;
    // The key = 1 filter drops the rowid column that SQLite appends to an index, and "desc" is
    // quoted because it is a keyword.
    auto stmt = c.prepare("SELECT name, \"desc\" FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno");
    EXPECT_TRUE(stmt.ok());
    if (!stmt || !table) continue;
    EXPECT_TRUE(stmt->bind_all(index).ok());
    EXPECT_TRUE(stmt->for_each([&](const Row& r) {
                      if (!cols.empty()) cols += ", ";
                      cols += r.text(0);
                      if (r.i64(1)) cols += " DESC";
                    })
                    .ok());
    out[index] = *table + "(" + cols + ")";
  }
  return out;
}

std::string snapshot(Connection& c, bool with_sequences) {
  std::string out;
  auto objects = c.prepare("SELECT type, name, tbl_name, IFNULL(sql, '') FROM sqlite_master ORDER BY name");
  EXPECT_TRUE(objects.ok());
  if (!objects) return out;
  std::vector<std::string> plain_tables;
  EXPECT_TRUE(objects
                  ->for_each([&](const Row& r) {
                    out += r.text(0) + " " + r.text(1) + " " + r.text(2) + " " + r.text(3) + "\n";
                    // A virtual table also has type "table", but its text begins with CREATE
                    // VIRTUAL TABLE. Its contents are still compared, through its shadow tables,
                    // which are ordinary ones.
                    if (r.text(0) != "table" || !r.text(3).starts_with("CREATE TABLE")) return;
                    // Only the rows are left out; the table's catalogue line has already been
                    // written above.
                    if (!with_sequences && r.text(1) == "sqlite_sequence") return;
                    plain_tables.push_back(r.text(1));
                  })
                  .ok());
  for (const std::string& table : plain_tables) {
    // Names come from the file's own catalogue, quoted as identifiers.
    std::string quoted = "\"";
    // Inner quotes are doubled: a"b becomes "a""b".
    for (char ch : table) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    quoted += "\"";
    auto rows = c.prepare("SELECT * FROM " + quoted + " ORDER BY rowid");
    // A WITHOUT ROWID table has no rowid to sort by, so the first statement fails to prepare and
    // the unsorted one is used.
    if (!rows) rows = c.prepare("SELECT * FROM " + quoted);
    EXPECT_TRUE(rows.ok()) << table;
    if (!rows) continue;
    out += "rows of " + table + "\n";
    EXPECT_TRUE(rows->for_each([&](const Row& r) {
                      for (int i = 0; i < r.column_count(); ++i) {
                        out += r.is_null(i) ? std::string("NULL") : r.text(i);
                        out += '|';
                      }
                      out += '\n';
                    })
                    .ok());
  }
  return out;
}

std::string scalar(Connection& c, const std::string& sql) {
  auto stmt = c.prepare(sql);
  EXPECT_TRUE(stmt.ok()) << sql << ": " << (stmt ? "" : stmt.error());
  // The markers in angle brackets keep a failed query apart from a real NULL or an empty text.
  if (!stmt) return "<error>";
  auto has_row = stmt->step();
  EXPECT_TRUE(has_row.ok()) << sql << ": " << (has_row ? "" : has_row.error());
  if (!has_row || !*has_row) return "<no row>";
  return stmt->row().is_null(0) ? "NULL" : stmt->row().text(0);
}

}  // namespace brelvo::db::test
