/*
 * Checks the thin layer over SQLite by running real statements on files in the fixture's folder.
 * Connections prepare statements, values are bound by index, and rows are read back through typed
 * getters, with failures arriving as results that carry a message. Transactions are tied to a
 * scope, so several tests use a bare block to end one and then look at what the connection still
 * holds. The last tests cover how file names and open modes decide which file is opened and
 * whether it can be written.
 */
#include "models/db/sqlite.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "db_fixture.hpp"

namespace brelvo::db {
namespace {

using test::DbTest;
using test::scalar;
using ::testing::HasSubstr;

class SqliteTest : public DbTest {
 protected:
  Connection open_db(const char* name = "t.sqlite") {
    auto c = Connection::open(dir / name);
    EXPECT_TRUE(c.ok()) << (c ? "" : c.error());
    return std::move(c).value();
  }
};

TEST_F(SqliteTest, BoundValuesComeBackWithTheirTypes) {
  Connection c = open_db();
  ASSERT_TRUE(c.execute_script("CREATE TABLE v (i INTEGER, r REAL, t TEXT, b BLOB, n)").ok());
  // The explicit length keeps the zero byte and the b after it; built from the literal alone, the
  // string would stop at "a".
  const std::string with_nul("a\0b", 3);
  const Blob bytes{0, 1, 255};
  auto inserted = c.execute("INSERT INTO v VALUES (?1, ?2, ?3, ?4, ?5)", std::numeric_limits<std::int64_t>::min(), 0.1,
                            with_nul, bytes, std::nullopt);
  ASSERT_TRUE(inserted.ok()) << inserted.error();
  EXPECT_EQ(*inserted, 1);
  // The second row takes the edge cases: an empty optional becomes NULL, a filled one its value,
  // and empty text and an empty blob are bound as values. 2.5 is exact in binary, so it survives
  // the trip from float to double and back unchanged.
  ASSERT_TRUE(c.execute("INSERT INTO v VALUES (?1, ?2, ?3, ?4, ?5)", std::optional<int>(), 2.5f, "", Blob{},
                        std::optional<std::string>("x"))
                  .ok());

  auto stmt = c.prepare("SELECT i, r, t, b, n FROM v ORDER BY rowid");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(*stmt->step());
  Row row = stmt->row();
  EXPECT_EQ(row.type(0), ValueType::Integer);
  EXPECT_EQ(row.i64(0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(row.f64(1), 0.1);
  EXPECT_EQ(row.text(2), with_nul);
  EXPECT_EQ(row.blob(3), bytes);
  EXPECT_TRUE(row.is_null(4));
  EXPECT_EQ(row.opt_text(4), std::nullopt);
  EXPECT_EQ(row.column_name(2), "t");

  ASSERT_TRUE(*stmt->step());
  // Fetched again after the step, so that the checks below read the second record.
  row = stmt->row();
  EXPECT_EQ(row.get<std::optional<std::int64_t>>(0), std::nullopt);
  EXPECT_EQ(row.get<float>(1), 2.5f);
  // Empty text stays text, not NULL.
  EXPECT_EQ(row.type(2), ValueType::Text);
  EXPECT_EQ(row.get<std::optional<std::string>>(4), std::optional<std::string>("x"));
  EXPECT_FALSE(*stmt->step());
}

TEST_F(SqliteTest, QueryHelpersAndNamedParameters) {
  Connection c = open_db();
  ASSERT_TRUE(c.execute_script("CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER)").ok());
  auto stmt = c.prepare("INSERT INTO t (k, v) VALUES (:key, :value)");
  ASSERT_TRUE(stmt.ok());
  // One prepared statement serves all three inserts, which requires that it can be bound and run
  // again after a run.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(stmt->bind(stmt->parameter_index(":key"), "k" + std::to_string(i)).ok());
    ASSERT_TRUE(stmt->bind(stmt->parameter_index(":value"), i * 10).ok());
    ASSERT_TRUE(stmt->run().ok());
  }
  // A table with a TEXT primary key still has its own rowid, so three inserts into the empty table
  // end at 3.
  EXPECT_EQ(c.last_insert_rowid(), 3);
  EXPECT_EQ(*c.query_one<std::int64_t>("SELECT v FROM t WHERE k = ?1", "k2"), 20);
  // No match is an ordinary empty answer here, whereas query_one below turns the same situation
  // into an error.
  EXPECT_EQ(*c.query_optional<std::int64_t>("SELECT v FROM t WHERE k = ?1", "none"), std::nullopt);
  auto none = c.query_one<std::int64_t>("SELECT v FROM t WHERE k = ?1", "none");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "query returned no rows");
  // A value holding SQL stays a value.
  EXPECT_EQ(*c.query_one<std::int64_t>("SELECT COUNT(*) FROM t WHERE k = ?1", "x' OR '1'='1"), 0);
}

TEST_F(SqliteTest, ErrorsCarrySqliteText) {
  Connection c = open_db();
  auto bad = c.prepare("SELEC 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error(), HasSubstr("syntax error"));

  auto two = c.prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(two.ok());
  EXPECT_THAT(two.error(), HasSubstr("more than one statement"));

  auto stmt = c.prepare("SELECT ?1");
  ASSERT_TRUE(stmt.ok());
  // The statement has one parameter and indexes start at 1, so 2 is out of range.
  EXPECT_FALSE(stmt->bind(2, 1).ok());
  // SQLite integers are signed 64-bit. The largest unsigned value does not fit and has to be
  // refused, not wrapped to -1.
  EXPECT_FALSE(stmt->bind(1, std::numeric_limits<std::uint64_t>::max()).ok());

  ASSERT_TRUE(c.execute_script("CREATE TABLE u (x INTEGER UNIQUE)").ok());
  ASSERT_TRUE(c.execute("INSERT INTO u VALUES (?1)", 1).ok());
  auto dup = c.execute("INSERT INTO u VALUES (?1)", 1);
  ASSERT_FALSE(dup.ok());
  EXPECT_THAT(dup.error(), HasSubstr("UNIQUE constraint failed: u.x"));

  // The script stops at its second statement: w exists, z does not, and the count below is 1.
  auto script = c.execute_script("CREATE TABLE w (x); INSERT INTO nowhere VALUES (1); CREATE TABLE z (x)");
  ASSERT_FALSE(script.ok());
  EXPECT_THAT(script.error(), HasSubstr("no such table: nowhere"));
  // Statements before the failure stay applied, those after it never ran.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('w', 'z')"), "1");
}

TEST_F(SqliteTest, EveryConnectionHasForeignKeysBusyTimeoutAndRollbackJournal) {
  Connection c = open_db();
  EXPECT_EQ(scalar(c, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(scalar(c, "PRAGMA busy_timeout"), "5000");
  // "delete" is the rollback journal mode in which the journal file is removed at the end of each
  // transaction.
  EXPECT_EQ(scalar(c, "PRAGMA journal_mode"), "delete");

  ASSERT_TRUE(c.execute_script("CREATE TABLE p (id INTEGER PRIMARY KEY);"
                               "CREATE TABLE ch (p INTEGER REFERENCES p(id))")
                  .ok());
  // Table p is empty, so 7 has no parent. SQLite checks this only while foreign_keys is on for the
  // connection.
  auto orphan = c.execute("INSERT INTO ch VALUES (?1)", 7);
  ASSERT_FALSE(orphan.ok());
  EXPECT_THAT(orphan.error(), HasSubstr("FOREIGN KEY constraint failed"));
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  Connection c = open_db();
  ASSERT_TRUE(c.execute_script("CREATE TABLE t (x)").ok());
  {
    // Never committed: leaving the block destroys tx, and that undoes the insert.
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?1)", 1).ok());
    EXPECT_TRUE(c.in_transaction());
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM t"), "0");
  {
    auto tx = Transaction::begin(c, Transaction::Kind::Deferred);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?1)", 2).ok());
    ASSERT_TRUE(tx->commit().ok());
    // The first commit ended the transaction, so a second one must report failure instead of
    // passing silently.
    EXPECT_FALSE(tx->commit().ok());
  }
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM t"), "1");
}

TEST_F(SqliteTest, FailedCommitLeavesTheConnectionUsable) {
  Connection c = open_db();
  // The deferred constraint is checked at COMMIT and not at the INSERT, which is how the test gets
  // a commit that fails. SQLite leaves the transaction open after such a failure, so something
  // must still roll it back before the connection can be used again.
  ASSERT_TRUE(c.execute_script("CREATE TABLE p (id INTEGER PRIMARY KEY);"
                               "CREATE TABLE ch (p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)")
                  .ok());
  {
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(c.execute("INSERT INTO ch VALUES (?1)", 7).ok());
    EXPECT_FALSE(tx->commit().ok());
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM ch"), "0");
}

// Names that SQLite would otherwise read as URIs or special databases.
TEST_F(SqliteTest, OpensTheVeryFileNamed) {
  // A relative name is passed to open as it stands, because "file:" and ":memory:" have a special
  // meaning only at the very start of the name.
  struct Case {
    std::string name;
    bool relative;
  };
  const Case cases[] = {
      {"a?mode=ro#frag%41.sqlite", false},
      {"file:b.sqlite?mode=memory", true},
      {"file:c.sqlite", true},
      {":memory:", true},
  };
  // The working directory belongs to the whole process, so the destructor puts it back even when
  // an assertion leaves the test early. The member initialiser for previous runs before the
  // constructor body, and thus records the old folder.
  struct InFolder {
    std::filesystem::path previous = std::filesystem::current_path();
    explicit InFolder(const std::filesystem::path& p) { std::filesystem::current_path(p); }
    ~InFolder() { std::filesystem::current_path(previous); }
  };
  InFolder in_folder(dir.path());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::filesystem::path path = tc.relative ? std::filesystem::path(tc.name) : dir / tc.name;
    {
      auto c = Connection::open(path);
      ASSERT_TRUE(c.ok()) << c.error();
      ASSERT_TRUE(c->execute_script("CREATE TABLE here (x)").ok());
    }
    // If the name were read as a URI, this exact file would be absent: "?mode=ro" would be cut off
    // as a query and "%41" decoded to "A".
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / tc.name));
    extra_files.push_back(dir / tc.name);
  }
  // Nothing but the named files (and no journal left behind).
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++count;
  }
  // One file for each of the four cases. A stray file under a shortened name or a leftover journal
  // would raise the count.
  EXPECT_EQ(count, std::size(cases));
}

TEST_F(SqliteTest, OpenModes) {
  ConnectOptions existing;
  existing.mode = OpenMode::ReadWrite;
  // ReadWrite does not create a file, so opening a missing one fails and leaves nothing on disk.
  EXPECT_FALSE(Connection::open(dir / "missing.sqlite", existing).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.sqlite"));

  { ASSERT_TRUE(open_db("ro.sqlite").execute_script("CREATE TABLE t (x)").ok()); }
  ConnectOptions read_only;
  read_only.mode = OpenMode::ReadOnly;
  auto c = Connection::open(dir / "ro.sqlite", read_only);
  ASSERT_TRUE(c.ok());
  // Opening read-only succeeds; the refusal comes with the first write.
  auto write = c->execute("INSERT INTO t VALUES (?1)", 1);
  ASSERT_FALSE(write.ok());
  EXPECT_THAT(write.error(), HasSubstr("readonly"));
}

}  // namespace
}  // namespace brelvo::db
