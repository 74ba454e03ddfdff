// Workspace rows of the application database and the hidden folder probe.
#include "models/workspace/workspace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/core.h>
#include "../db/db_fixture.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace brelvo::models::workspace {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Joins n copies of a string that may be one multi-byte character, so n counts characters and not
// bytes.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(WorkspaceNameTest, ChecksLengthInCharactersEmptinessAndSeparators) {
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  // The limit counts characters: 120 times "名" is 360 bytes in UTF-8 and still accepted. Trimming
  // comes before counting, so the padded name of 120 fits. The ideographic space U+3000 is trimmed
  // as well, which leaves the fourth name empty. A backslash is refused like a slash.
  const Case cases[] = {
      {repeat("名", 120), ""},
      {"  " + repeat("é", 120) + "\t", ""},
      {repeat("名", 121), "Workspace name too long (max 120 characters)"},
      {" \t\u3000 ", "Workspace name cannot be empty"},
      {"a/b", "Workspace name cannot contain path separators"},
      {"a\\b", "Workspace name cannot contain path separators"},
  };
  for (const Case& c : cases) {
    auto r = normalize_workspace_name(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, std::string(text::trim(c.name)));
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(WorkspaceNameTest, DerivesTheNameFromTheLastComponent) {
  // The trailing slash does not count as an empty last component. The root has no component to
  // use, and ".." is not taken as a name.
  EXPECT_EQ(workspace_name_from_path("/media/Holiday 2024/").value(), "Holiday 2024");
  EXPECT_EQ(workspace_name_from_path("/media/clips").value(), "clips");
  auto root = workspace_name_from_path("/");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), "Failed to derive workspace name from path /");
  EXPECT_FALSE(workspace_name_from_path("/media/.."));
}

// Works on an application database that does not exist until a test first registers a workspace.
// The helpers read and change its rows directly, without going through the workspace functions.
class WorkspaceTest : public db::test::DbTest {
 protected:
  // Returns the canonical path because that is the form stored for a workspace. Without it,
  // comparisons would fail where the temporary folder is itself reached through a symbolic link.
  fs::path make_folder(const std::string& name) {
    const fs::path p = dir.path() / name;
    fs::create_directories(p);
    return fs::canonical(p);
  }
  // Archived rows are counted too, which listing the workspaces would hide.
  int64_t row_count() {
    db::Connection c = db::test::open_existing(app_db);
    return std::stoll(db::test::scalar(c, "SELECT COUNT(*) FROM project_spaces"));
  }
  // ASSERT_TRUE inside a helper leaves only the helper, so the calling test goes on after a
  // failure here.
  void set_updated_at(int32_t id, int64_t value) {
    db::Connection c = db::test::open_existing(app_db);
    ASSERT_TRUE(c.execute("UPDATE project_spaces SET updated_at = ?1 WHERE id = ?2", value, id));
  }

  // Base classes are constructed before the members of a derived class, so dir is ready when this
  // initializer uses it.
  fs::path app_db = dir.path() / "app" / "db.sqlite";
};

TEST_F(WorkspaceTest, ResolvesOnlyExistingAbsoluteDirectories) {
  const fs::path folder = make_folder("media");
  testkit::write_file(dir.path() / "file.txt", "x");

  // Surrounding blanks are trimmed before the path is looked up. The second argument is the label
  // that starts each error message.
  auto padded = resolve_existing_directory("  " + folder.string() + "\t", "Workspace path");
  ASSERT_TRUE(padded) << padded.error();
  EXPECT_EQ(*padded, folder);

  struct Case {
    std::string path;
    std::string error;
  };
  // A relative path is refused for its form, although a folder called "media" exists under the
  // test directory. The last message ends with the system's own error text.
  const Case cases[] = {
      {"   ", "Workspace path cannot be empty"},
      {"media", "Workspace path must be an absolute path"},
      {(dir.path() / "file.txt").string(), "Workspace path must point to a directory"},
      {(dir.path() / "missing").string(), "Workspace path does not exist: No such file or directory"},
  };
  for (const Case& c : cases) {
    auto r = resolve_existing_directory(c.path, "Workspace path");
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(WorkspaceTest, RegisterArchiveAndReviveKeepTheRow) {
  const fs::path folder = make_folder("Trip");
  auto first = register_workspace(app_db, folder.string());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->name, "Trip");
  EXPECT_EQ(first->local_path, folder.string());
  EXPECT_EQ(first->created_at, first->updated_at);
  // Milliseconds, not seconds.
  EXPECT_GT(first->created_at, 1e12);
  EXPECT_TRUE(fs::is_directory(folder / ".brelvo"));

  // The new name differs from the folder's name "Trip", so the later check can tell whether
  // reviving keeps the user's name or derives it again.
  ASSERT_TRUE(rename_workspace(app_db, first->id, "  Renamed "));
  ASSERT_TRUE(archive_workspace(app_db, first->id));
  EXPECT_TRUE(list_workspaces(app_db).value().empty());
  // An archived workspace is treated as if it had no row, so loading it by id fails.
  auto archived = load_workspace(app_db, first->id);
  ASSERT_FALSE(archived);
  EXPECT_EQ(archived.error(), fmt::format("Failed to load workspace {}: no rows returned by a query that expected to return at least one row", first->id));

  // Puts the time far back so that the refresh made by reviving is certain to show, even within
  // the same millisecond.
  set_updated_at(first->id, 1000);
  auto revived = register_workspace(app_db, folder.string());
  ASSERT_TRUE(revived) << revived.error();
  EXPECT_EQ(revived->id, first->id);
  EXPECT_EQ(revived->name, "Renamed");
  EXPECT_EQ(revived->created_at, first->created_at);
  EXPECT_GT(revived->updated_at, 1000.0);
  EXPECT_EQ(list_workspaces(app_db).value().size(), 1u);

  // Creating on a known folder reuses its row as well, but takes the trimmed name it was given,
  // whereas registering kept "Renamed".
  auto recreated = create_workspace(app_db, " New name ", folder.string());
  ASSERT_TRUE(recreated) << recreated.error();
  EXPECT_EQ(recreated->id, first->id);
  EXPECT_EQ(recreated->name, "New name");
  EXPECT_EQ(row_count(), 1);
}

TEST_F(WorkspaceTest, SymlinkAndTrailingSeparatorNameTheSameRow) {
  const fs::path folder = make_folder("Real");
  // The plain path, the path with a slash and the link all resolve to one canonical folder, and
  // that folder identifies the row. The link's own path is not stored.
  fs::create_directory_symlink(folder, dir.path() / "link");
  auto direct = register_workspace(app_db, folder.string());
  auto slash = register_workspace(app_db, folder.string() + "/");
  auto linked = register_workspace(app_db, (dir.path() / "link").string());
  ASSERT_TRUE(direct && slash && linked);
  EXPECT_EQ(slash->id, direct->id);
  EXPECT_EQ(linked->id, direct->id);
  EXPECT_EQ(linked->local_path, folder.string());
  EXPECT_EQ(row_count(), 1);
}

TEST_F(WorkspaceTest, CreateChecksTheNameBeforeTheFolder) {
  const fs::path folder = make_folder("Named");
  auto r = create_workspace(app_db, repeat("ü", 121), folder.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Workspace name too long (max 120 characters)");
  // The name is checked before the folder is touched, so a refused name leaves no hidden folder
  // behind.
  EXPECT_FALSE(fs::exists(folder / ".brelvo"));
  auto ok = create_workspace(app_db, repeat("ü", 120), folder.string());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(text::char_count(ok->name), 120u);
}

TEST_F(WorkspaceTest, ListOnAFreshInstallationIsEmptyAndCreatesNothing) {
  // A missing database simply means no workspaces yet. Listing must not create the file as a side
  // effect.
  auto r = list_workspaces(app_db);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
  EXPECT_FALSE(fs::exists(app_db));
}

TEST_F(WorkspaceTest, ListsMostRecentFirstAndTiesByDescendingId) {
  auto a = register_workspace(app_db, make_folder("a").string());
  auto b = register_workspace(app_db, make_folder("b").string());
  auto c = register_workspace(app_db, make_folder("c").string());
  ASSERT_TRUE(a && b && c);
  // The first two share one time, so the higher id of "b" puts it before "a". The third has the
  // highest id but an older time and comes last.
  set_updated_at(a->id, 5000);
  set_updated_at(b->id, 5000);
  set_updated_at(c->id, 4000);
  auto list = list_workspaces(app_db);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, b->id);
  EXPECT_EQ((*list)[1].id, a->id);
  EXPECT_EQ((*list)[2].id, c->id);
}

TEST_F(WorkspaceTest, ActivationAlwaysMovesStrictlyAhead) {
  auto w = register_workspace(app_db, make_folder("w").string());
  ASSERT_TRUE(w);
  // The stored time lies an hour ahead of the clock. Writing the current time would move it back,
  // so activation has to use at least the old value plus one: future + 1, then future + 2.
  const int64_t future = unix_timestamp_now() + 3600 * 1000;
  set_updated_at(w->id, future);
  auto first = activate_workspace(app_db, w->id);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->updated_at, static_cast<double>(future + 1));
  auto second = activate_workspace(app_db, w->id);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->updated_at, static_cast<double>(future + 2));
}

TEST_F(WorkspaceTest, OperationsOnArchivedOrUnknownIdsFailAndChangeNothing) {
  auto w = register_workspace(app_db, make_folder("w").string());
  ASSERT_TRUE(w);
  ASSERT_TRUE(archive_workspace(app_db, w->id));
  // An archived id and one that never existed give the same error, so archiving twice fails too.
  for (int32_t id : {w->id, 999}) {
    const std::string missing = fmt::format("Workspace {} was not found", id);
    EXPECT_EQ(rename_workspace(app_db, id, "x").error(), missing);
    EXPECT_EQ(archive_workspace(app_db, id).error(), missing);
    EXPECT_FALSE(activate_workspace(app_db, id));
  }
  db::Connection c = db::test::open_existing(app_db);
  // The archived row still has its first name, so the refused rename did not reach it.
  EXPECT_EQ(db::test::scalar(c, "SELECT name || '|' || is_archived FROM project_spaces"), "w|1");
}

TEST_F(WorkspaceTest, RecordJsonHasSixKeysAndFractionalTimes) {
  // Times are held as doubles and are therefore written with ".0". A missing description is
  // written as null and its key stays.
  WorkspaceRecord r{7, "Trip", "/m/Trip", std::nullopt, 1700000000000.0, 1700000000123.0};
  EXPECT_EQ(json::write_record(r), R"({"id":7,"name":"Trip","localPath":"/m/Trip","description":null,)"
                                   R"("createdAt":1700000000000.0,"updatedAt":1700000000123.0})");
}

TEST_F(WorkspaceTest, AFileWhereTheHiddenFolderGoesIsNotWritable) {
  const fs::path folder = make_folder("blocked");
  // A regular file takes the place of the hidden folder, so the folder cannot be made. The file
  // must be kept, and the failure has to come before the database is created.
  testkit::write_file(folder / ".brelvo", "not a folder");
  auto r = register_workspace(app_db, folder.string());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(),
              StartsWith("Workspace data directory " + (folder / ".brelvo").string() + " is not writable: "));
  EXPECT_TRUE(fs::is_regular_file(folder / ".brelvo"));
  EXPECT_FALSE(fs::exists(app_db));
}

// As root, permissions do not stop a write; a probe name past the system's
// path limit does, after the hidden folder itself was made.
TEST_F(WorkspaceTest, AFailedProbeRemovesTheHiddenFolderItMade) {
  fs::path folder = dir.path();
  // A component of 200 characters stays below the usual 255-byte limit for a single name, so only
  // the length of the whole path matters.
  const std::string part(200, 'd');
  while (folder.native().size() + 1 + part.size() + 9 < 4060) folder /= part;
  // Fills the path up to an exact length: the folder ends at 4060 - 8 = 4052 characters, and
  // adding "/.brelvo" brings it to 4060. That is below 4096, so the hidden folder can be made,
  // with little room left for a file name inside it.
  folder /= std::string(4060 - folder.native().size() - 1 - 8, 'e');
  fs::create_directories(folder);
  ASSERT_LT((folder / ".brelvo").native().size(), 4096u);

  auto r = ensure_workspace_metadata_writable(folder);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("is not writable: File name too long"));
  EXPECT_FALSE(fs::exists(folder / ".brelvo"));
}

TEST_F(WorkspaceTest, AFailureAfterTheProbeRemovesTheNewHiddenFolder) {
  const fs::path folder = make_folder("fresh");
  testkit::write_file(dir.path() / "not-a-dir", "x");
  // The database path runs through a regular file, so it can never be opened. The hidden folder
  // has been made by then and must be removed again.
  auto r = register_workspace(dir.path() / "not-a-dir" / "db.sqlite", folder.string());
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(folder / ".brelvo"));

  // A hidden folder that was there before stays.
  fs::create_directory(folder / ".brelvo");
  EXPECT_FALSE(register_workspace(dir.path() / "not-a-dir" / "db.sqlite", folder.string()));
  EXPECT_TRUE(fs::is_directory(folder / ".brelvo"));
}

TEST_F(WorkspaceTest, ProbeReportsWhetherItCreatedTheFolderAndLeavesNoProbeFile) {
  const fs::path folder = make_folder("probe");
  // The value tells whether this call made the folder: true at first, false once it exists.
  // Callers need it to remove only a folder they made themselves.
  EXPECT_TRUE(ensure_workspace_metadata_writable(folder).value());
  EXPECT_FALSE(ensure_workspace_metadata_writable(folder).value());
  EXPECT_TRUE(fs::is_empty(folder / ".brelvo"));
}

}  // namespace
}  // namespace brelvo::models::workspace
