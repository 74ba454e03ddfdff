// Naming and opening database files: storage folder, schema keys, the schema
// step and the openers.
#include "models/db/database.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db_fixture.hpp"
#include "locales/locales.hpp"
#include "models/db/schemas.hpp"

namespace brelvo::db {
namespace {

namespace fs = std::filesystem;
using test::DbTest;
using test::scalar;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The two texts differ in the table they create, so each has its own schema key, and the table
// found in the file tells which of them ran.
constexpr std::string_view kSchemaA = "CREATE TABLE IF NOT EXISTS a (x);";
constexpr std::string_view kSchemaB = "CREATE TABLE IF NOT EXISTS b (x);";

// Looks through a connection of its own, closed again on return, so it sees what is really in the
// file and holds nothing open for the steps that follow.
bool has_table(const fs::path& db, const std::string& table) {
  Connection c = test::open_existing(db);
  return scalar(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = '" + table + "'") == "1";
}

class SchemaStepTest : public DbTest {};

TEST_F(SchemaStepTest, FirstOpeningCreatesFolderFileAndTables) {
  const fs::path path = dir / "deep" / "er" / "db.sqlite";
  auto cs = open_database_with_schema(path, kSchemaA);
  ASSERT_TRUE(cs.ok()) << cs.error();
  // The returned string is the plain path behind a fixed prefix, with nothing escaped.
  EXPECT_EQ(*cs, "sqlite:" + path.string());
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_TRUE(has_table(path, "a"));
  // The migrations ran as well.
  EXPECT_TRUE(has_table(path, "vads"));
}

// A schema text is remembered per file and text for as long as the file exists. The test makes a
// repeated run visible by removing the tables in between.
TEST_F(SchemaStepTest, RunsOncePerFileAndSchemaUntilTheFileIsGone) {
  const fs::path path = dir / "db.sqlite";
  ASSERT_TRUE(open_database_with_schema(path, kSchemaA).ok());
  // The same file with another text is a new key, so B runs although A already has.
  ASSERT_TRUE(open_database_with_schema(path, kSchemaB).ok());
  EXPECT_TRUE(has_table(path, "a"));
  EXPECT_TRUE(has_table(path, "b"));
  {
    // The texts use IF NOT EXISTS, so a second run would leave no trace while the tables are
    // there. Once they are dropped, a second run would bring them back.
    Connection c = test::open_existing(path);
    ASSERT_TRUE(c.execute_script("DROP TABLE a; DROP TABLE b;").ok());
  }
  // Both texts already ran on this file in this process: nothing runs again,
  // also when the file is named another way.
  ASSERT_TRUE(open_database_with_schema(path, kSchemaA).ok());
  ASSERT_TRUE(open_database_with_schema(dir.path().string() + "//./db.sqlite", kSchemaB).ok());
  EXPECT_FALSE(has_table(path, "a"));
  EXPECT_FALSE(has_table(path, "b"));

  // Deleting the file must forget every text that ran on it, not just the one asked for next.
  fs::remove(path);
  ASSERT_TRUE(open_database_with_schema(path, kSchemaA).ok());
  EXPECT_TRUE(has_table(path, "a"));
  EXPECT_FALSE(has_table(path, "b"));
  // By now the file exists again because of A. B still has to run, so its old record must not come
  // back to life with the new file.
  ASSERT_TRUE(open_database_with_schema(path, kSchemaB).ok());
  EXPECT_TRUE(has_table(path, "b"));
}

TEST_F(SchemaStepTest, FailingScriptIsReportedAndRunsAgainNextTime) {
  const fs::path path = dir / "db.sqlite";
  // The first statement works at once, the second only after the table missing exists. The same
  // text can therefore fail first and succeed later under one key.
  constexpr std::string_view kBroken = "CREATE TABLE IF NOT EXISTS c (x); INSERT INTO missing VALUES (1);";
  auto first = open_database_with_schema(path, kBroken);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "Failed to initialize SQLite database from SQL script: no such table: missing");
  // The statement before the failure stays applied.
  EXPECT_TRUE(has_table(path, "c"));
  {
    Connection c = test::open_existing(path);
    ASSERT_TRUE(c.execute_script("CREATE TABLE missing (x)").ok());
  }
  // A failed run must not be recorded as done, or this call would return success without inserting
  // the row.
  ASSERT_TRUE(open_database_with_schema(path, kBroken).ok());
  Connection c = test::open_existing(path);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM missing"), "1");
}

TEST_F(SchemaStepTest, FileThatCannotBeOpened) {
  // A folder at the very path makes opening fail, after the step that creates the parent folder
  // has succeeded.
  const fs::path path = dir / "is_a_folder";
  fs::create_directories(path);
  auto r = open_database_with_schema(path, kSchemaA);
  ASSERT_FALSE(r.ok());
  // What follows the prefix is the library's own wording, so it is left out of the comparison.
  EXPECT_THAT(r.error(), StartsWith("Failed to open SQLite database sqlite:" + path.string() + ": "));
}

TEST_F(SchemaStepTest, ParentFolderErrors) {
  EXPECT_EQ(ensure_parent_dir("/").error(), "Failed to resolve parent directory for SQLite path /");
  EXPECT_EQ(ensure_parent_dir("").error(), "Failed to resolve parent directory for SQLite path ");
  // A bare file name has an empty parent path, just as the empty path does, yet it is valid and
  // means the working directory. An empty parent alone must therefore not count as an error.
  EXPECT_TRUE(ensure_parent_dir("bare.sqlite").ok());
  // A regular file where a folder is needed makes the creation fail.
  testkit::write_file(dir / "file", "x");
  auto r = ensure_parent_dir(dir / "file" / "sub" / "db.sqlite");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("Failed to create SQLite directory " + (dir / "file" / "sub").string() + ": "));
}

TEST(SchemaKeyTest, PathsCompareByComponentsAndSchemasByHash) {
  const SchemaKey a = database_schema_key("/data/ws/.brelvo/db.sqlite", kSchemaA);
  // Doubled slashes, "." parts and a trailing slash drop out of the key, so these spellings share
  // one record of what ran.
  EXPECT_EQ(a, database_schema_key("/data//ws/./.brelvo/db.sqlite/", kSchemaA));
  EXPECT_FALSE(a == database_schema_key("/data/ws/.brelvo/db.sqlite", kSchemaB));
  // A ".." part is kept as written, so this spelling gets a key of its own. Such a path leads to
  // one more run of the schema text, which is why the texts have to be repeatable.
  EXPECT_FALSE(a == database_schema_key("/data/ws/../ws/.brelvo/db.sqlite", kSchemaA));
  // The hash depends on the text alone, not on the path.
  EXPECT_EQ(a.schema_hash, database_schema_key("/elsewhere", kSchemaA).schema_hash);

  // A relative path is keyed under the working directory.
  const SchemaKey rel = database_schema_key("sub/db.sqlite", kSchemaA);
  EXPECT_EQ(rel, database_schema_key(fs::current_path() / "sub" / "db.sqlite", kSchemaA));
  EXPECT_EQ(rel.path, fs::current_path() / "sub" / "db.sqlite");
}

// "?", "#" and "%" would select another file or mode if the path were read
// as a URL; they must name the very file.
TEST_F(SchemaStepTest, PathWithUrlCharactersOpensThatFile) {
  // Read as a URL, this name would end at the question mark, ask for read-only mode and turn "%20"
  // into a space.
  const fs::path root = dir / "my?mode=ro#part%20one";
  const fs::path path = root / ".brelvo" / "db.sqlite";
  auto cs = open_database_with_schema(path, content_schema_sql());
  ASSERT_TRUE(cs.ok()) << cs.error();
  EXPECT_EQ(*cs, "sqlite:" + path.string());
  // The pool opens the file separately from the schema step, so it has to take the path literally
  // as well. The insert also shows that the file is writable.
  auto pool = models::media_files::open_media_database(path);
  ASSERT_TRUE(pool.ok()) << pool.error();
  {
    auto c = pool->acquire();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(
        (*c)->execute("INSERT INTO project_spaces (name, local_path) VALUES (?1, ?2)", "w", root.string()).ok());
  }
  pool->close();
  ASSERT_TRUE(fs::is_regular_file(path));
  Connection c = test::open_existing(path);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM project_spaces"), "1");
  // Nothing was created anywhere else.
  std::vector<std::string> entries;
  // The exact list of entries catches a stray file created under a shortened or decoded name.
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) entries.push_back(e.path().string());
  EXPECT_THAT(entries, ::testing::UnorderedElementsAre(root.string(), (root / ".brelvo").string(), path.string()));
}

TEST_F(SchemaStepTest, NamedOpenersApplyTheContentSchema) {
  struct Case {
    // Serves both as the folder name and as the word expected in the opener's error message.
    const char* name;
    Result<Pool> (*open)(const fs::path&);
  };
  const Case cases[] = {
      {"workspace", models::workspace::open_workspace_database},
      {"media", models::media_files::open_media_database},
      {"speakers", models::speakers::open_speakers_database},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const fs::path path = dir / tc.name / "db.sqlite";
    {
      // Pool and connection end with this block, before the file is overwritten further down.
      auto pool = tc.open(path);
      ASSERT_TRUE(pool.ok()) << pool.error();
      // With a single connection in the pool, a caller has to give its connection back before
      // another can be acquired.
      EXPECT_EQ(pool->options().max_connections, 1u);
      auto c = pool->acquire();
      ASSERT_TRUE(c.ok());
      EXPECT_EQ(scalar(**c, "SELECT COUNT(*) FROM scenes"), "57");
      // This is what makes the cascades of the content schema work on pooled connections.
      EXPECT_EQ(scalar(**c, "PRAGMA foreign_keys"), "1");
    }

    // The schema step's error comes back unchanged.
    const fs::path folder = dir / tc.name / "folder.sqlite";
    fs::create_directories(folder);
    auto bad = tc.open(folder);
    ASSERT_FALSE(bad.ok());
    EXPECT_THAT(bad.error(), StartsWith("Failed to open SQLite database sqlite:" + folder.string() + ": "));

    // The pool step's error is named after the opener: the schema step is
    // done for this file, which is then overwritten by something else.
    testkit::write_file(path, std::string(4096, 'x'));
    // The error has to come from the pool step. If the schema step ran again here, the message
    // would carry its wording and not the opener's name.
    auto garbage = tc.open(path);
    ASSERT_FALSE(garbage.ok());
    EXPECT_EQ(garbage.error(), std::string("Failed to open ") + tc.name + " database: file is not a database");
    fs::remove(path);
  }
}

// ---- the application database ----

// The storage directory is process-wide and set once: every test that needs
// it uses this one folder.
const fs::path& storage_dir() {
  // The statics are set up in this order on the first call and once per process. The folder is
  // static as well, so it stays until the process ends and no test can lose it halfway.
  static testkit::TempDir dir;
  static const fs::path path = dir.path() / "app data";
  static bool configured = [] {
    auto r = configure_application_storage(path);
    EXPECT_TRUE(r.ok()) << (r ? "" : r.error());
    return true;
  }();
  (void)configured;
  return path;
}

TEST(ApplicationStorageTest, ConfiguredOnceAndConfirmedOnly) {
  const fs::path& dir = storage_dir();
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(application_storage_dir(), dir);
  EXPECT_EQ(workspace_database_path(), dir / "db.sqlite");

  // Naming the same folder again is a confirmation, even with a trailing slash. The result equals
  // dir, which the spelling with the slash would not, so the stored path is returned and not the
  // requested one.
  auto again = configure_application_storage(dir.string() + "/");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, dir);

  testkit::TempDir other;
  // A different folder is refused although it exists, and the error names both folders.
  auto refused = configure_application_storage(other.path());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            locales::message_with_args("database.error.storage_already_configured",
                                       {{"configured", dir.string()}, {"requested", other.path().string()}}));
  EXPECT_EQ(application_storage_dir(), dir);
}

// The same error is expected when storage_dir has already configured another folder in this
// process, so creating the folder is tried before the two paths are compared.
TEST(ApplicationStorageTest, FolderThatCannotBeCreated) {
  testkit::TempDir tmp;
  testkit::write_file(tmp / "file", "x");
  const fs::path wanted = tmp / "file" / "data";
  auto r = configure_application_storage(wanted);
  ASSERT_FALSE(r.ok());
  std::error_code ec;
  // Repeats the failing call to obtain the platform's own error text, which the expected message
  // has to contain.
  fs::create_directories(wanted, ec);
  ASSERT_TRUE(ec);
  EXPECT_EQ(r.error(), locales::message_with_args("database.error.create_storage_directory_failed",
                                                  {{"path", wanted.string()}, {"error", ec.message()}}));
}

TEST(ApplicationStorageDeathTest, ReadingItBeforeSetUpIsAProgrammingError) {
  // In this style the child process starts the test program afresh and runs just this test, so the
  // storage folder is not set there, whatever other tests have done in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)application_storage_dir(), "must be initialized during the shell's set-up");
}

class ApplicationDatabaseTest : public DbTest {
 protected:
  void SetUp() override { storage_dir(); }
  void TearDown() override {
    // The application database lies outside this test's dir, in the folder shared by the whole
    // process. It has to be added to the list before the base class's TearDown runs.
    extra_files.push_back(workspace_database_path());
    DbTest::TearDown();
  }
};

TEST_F(ApplicationDatabaseTest, QueueTableFirstThenContentSchemaAddsItsIndexes) {
  const fs::path path = workspace_database_path();
  ASSERT_TRUE(ensure_parent_dir(path).ok());
  {
    // What the task queue does before any workspace is opened.
    auto pool = Pool::open(path);
    // Pool::open runs no schema step, so the file holds nothing but what the queue's text creates.
    ASSERT_TRUE(pool.ok());
    auto c = pool->acquire();
    ASSERT_TRUE((*c)->execute_script(task_executions_table_sql()).ok());
    // The name filter leaves out indexes that SQLite creates by itself.
    EXPECT_EQ(scalar(**c,
                     "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'task_executions' "
                     "AND name LIKE 'idx_%'"),
              "0");
  }
  // The content schema finds task_executions already there and must still add its indexes, which
  // therefore cannot depend on the table being created in the same run.
  auto pool = models::workspace::open_workspace_database(path);
  ASSERT_TRUE(pool.ok()) << pool.error();
  auto c = pool->acquire();
  // The inner query sorts the names before they are joined, which gives the expected text a fixed
  // order.
  EXPECT_EQ(scalar(**c,
                   "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'index' "
                   "AND tbl_name = 'task_executions' AND name LIKE 'idx_%' ORDER BY name)"),
            "idx_task_executions_project_space_id,idx_task_executions_status");
  EXPECT_EQ(test::table_names(**c).size(), 25u);
  // Running the queue's text again on the full file changes nothing.
  const std::string before = test::snapshot(**c);
  ASSERT_TRUE((*c)->execute_script(task_executions_table_sql()).ok());
  EXPECT_EQ(test::snapshot(**c), before);
}

TEST_F(SchemaStepTest, QueueTextAndContentSchemaDefineTheSameTable) {
  ASSERT_TRUE(task_executions_table_sql().starts_with("\n"));
  // Flattens columns and foreign keys into one text, so a difference in name, type, default or
  // delete action shows up in a single comparison. IFNULL keeps a column without a default from
  // turning its entry into NULL. The quoted names are SQL keywords.
  auto describe = [](Connection& c) {
    return scalar(c,
                  "SELECT group_concat(cid || name || type || \"notnull\" || IFNULL(dflt_value, '') || pk, ';') "
                  "FROM pragma_table_info('task_executions')") +
           scalar(c,
                  "SELECT group_concat(\"from\" || \"table\" || \"to\" || on_delete, ';') "
                  "FROM pragma_foreign_key_list('task_executions')");
  };
  // Each text gets a file of its own; in a shared file the second would find the table already
  // there and its own definition would not be seen.
  auto queue = Connection::open(dir / "queue.sqlite");
  ASSERT_TRUE(queue.ok());
  ASSERT_TRUE(queue->execute_script(task_executions_table_sql()).ok());
  auto content = Connection::open(dir / "content.sqlite");
  ASSERT_TRUE(content.ok());
  ASSERT_TRUE(content->execute_script(content_schema_sql()).ok());
  EXPECT_EQ(describe(*queue), describe(*content));
  // Shows that the descriptions are not equal merely because both are empty. The text is
  // "project_space_id", "project_spaces", "id" and "SET NULL" written without gaps.
  EXPECT_THAT(describe(*queue), HasSubstr("project_space_idproject_spacesidSET NULL"));
}

}  // namespace
}  // namespace brelvo::db
