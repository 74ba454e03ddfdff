#include "commands/workspace/lifecycle.hpp"

#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "fixtures.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::commands::workspace {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

class Lifecycle : public ::testing::Test {
 protected:
  Lifecycle() {
    ctx.app.events = &events;
    // Only the path is set. No database exists until a command creates one, which the first test
    // relies on.
    ctx.app_database = app_dir / "db.sqlite";
    ctx.shell = &shell;
    ctx.ensure_watcher = [this](std::int32_t id, const fs::path& root) {
      watched.emplace_back(id, root);
      return ok_status();
    };
  }
  // Opening a workspace loads its search models on the run time; that work
  // reads this fixture's folders and event sink, so it ends first.
  ~Lifecycle() override { runtime().wait_idle(); }
  // Returns the canonical path because the commands report resolved paths; a temporary folder
  // reached through a link would otherwise not compare equal to local_path or to the recorded
  // grants.
  fs::path folder(const std::string& name) {
    fs::create_directories(dirs / name);
    return fs::canonical(dirs / name);
  }
  TempDir app_dir;
  TempDir dirs;
  RecordingEventSink events;
  testing_ws::RecordingShell shell;
  WorkspaceCommandContext ctx;
  std::vector<std::pair<std::int32_t, fs::path>> watched;
};

TEST_F(Lifecycle, ListIsEmptyWithoutDatabase) {
  auto list = list_workspaces(ctx);
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_TRUE(list->empty());
  // Listing must not create the database as a side effect.
  EXPECT_FALSE(fs::exists(ctx.app_database));
}

TEST_F(Lifecycle, CreateGrantsScopesAndValidatesName) {
  const fs::path root = folder("Shoot");
  auto blank = create_workspace(ctx, "  ", root.string());
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), "Workspace name cannot be empty");
  // The name is checked before anything is written, so a refused create leaves no ".brelvo" behind
  // that would later mark the folder as an existing workspace.
  EXPECT_FALSE(fs::exists(root / ".brelvo"));

  auto created = create_workspace(ctx, " My Shoot ", root.string());
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_FALSE(created->opened_existing);
  EXPECT_EQ(created->workspace.name, "My Shoot");
  EXPECT_EQ(created->workspace.local_path, root.string());
  EXPECT_TRUE(fs::is_directory(root / ".brelvo"));
  // The list is compared whole: both scopes for the root, then both for ".brelvo". It also proves
  // that the blank-name attempt above asked for no grant.
  const std::vector<std::string> grants = {"fs:" + root.string(), "asset:" + root.string(),
                                           "fs:" + (root / ".brelvo").string(), "asset:" + (root / ".brelvo").string()};
  EXPECT_EQ(shell.calls(), grants);
  EXPECT_EQ(json::to_value(*created)["openedExisting"], false);
}

TEST_F(Lifecycle, CreateOnExistingWorkspaceFolderKeepsItsName) {
  const fs::path root = folder("Existing");
  // An empty ".brelvo" folder is enough to count as an existing workspace. The given name is then
  // not used at all, which is why "bad/name" causes no error and the folder's own name appears.
  fs::create_directories(root / ".brelvo");
  auto created = create_workspace(ctx, "bad/name", root.string());
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_TRUE(created->opened_existing);
  EXPECT_EQ(created->workspace.name, "Existing");
}

TEST_F(Lifecycle, PathErrors) {
  testkit::write_file(dirs / "file.txt", "x");
  struct Case {
    std::string path;
    std::string error;
  };
  const std::string home = getenv("HOME") ? getenv("HOME") : "/root";
  const std::string refused = "Workspace path cannot be the file-system root, the home folder or a system folder: ";
  // Refusals name the resolved folder, not the text passed in: "/proc/self/.." is reported as
  // "/proc".
  const Case cases[] = {
      {"relative/dir", "Workspace path must be an absolute path"},
      {(dirs / "file.txt").string(), "Workspace path must point to a directory"},
      {"/", refused + "/"},
      {"/etc", refused + "/etc"},
      {"/usr/share", refused + "/usr/share"},
      {"/proc/self/..", refused + "/proc"},
  };
  // Open and create must refuse each path with the same words, so neither command can be a way
  // round the other's check.
  for (const Case& c : cases) {
    auto opened = open_workspace(ctx, c.path);
    ASSERT_FALSE(opened.ok()) << c.path;
    EXPECT_EQ(opened.error(), c.error) << c.path;
    auto created = create_workspace(ctx, "n", c.path);
    ASSERT_FALSE(created.ok()) << c.path;
    EXPECT_EQ(created.error(), c.error) << c.path;
  }
  // The home folder depends on the machine, so it is tested only where it exists, and its message
  // is compared with the canonical form.
  if (fs::is_directory(home)) {
    auto opened = open_workspace(ctx, home);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), refused + fs::canonical(home).string());
  }
  // The test creates neither folder, so this check has to judge the path without needing it to
  // exist.
  EXPECT_TRUE(ensure_allowed_workspace_folder("/run/media/me/disk").ok());
  EXPECT_TRUE(ensure_allowed_workspace_folder("/tmp/work").ok());
}

TEST_F(Lifecycle, ArchiveAndRegisterAgain) {
  const fs::path root = folder("Project");
  auto created = create_workspace(ctx, "First", root.string());
  ASSERT_TRUE(created.ok()) << created.error();
  const auto id = created->workspace.id;
  // Deleting only archives: the workspace leaves the list and a second delete does not find it,
  // but its id, its name and the ".brelvo" folder survive for the reopening below.
  ASSERT_TRUE(delete_workspace(ctx, id).ok());
  EXPECT_TRUE(list_workspaces(ctx)->empty());
  EXPECT_TRUE(fs::is_directory(root / ".brelvo"));
  auto again = delete_workspace(ctx, id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Workspace " + std::to_string(id) + " was not found");

  auto opened = open_workspace(ctx, root.string());
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->id, id);
  EXPECT_EQ(opened->name, "First");

  ASSERT_TRUE(delete_workspace(ctx, id).ok());
  auto recreated = create_workspace(ctx, "Second", root.string());
  ASSERT_TRUE(recreated.ok());
  // The folder already holds ".brelvo", so the earlier row's name stays.
  EXPECT_TRUE(recreated->opened_existing);
  EXPECT_EQ(recreated->workspace.id, id);
  EXPECT_EQ(recreated->workspace.name, "First");

  auto renamed = rename_workspace(ctx, id, " Third ");
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(renamed->name, "Third");
  auto missing = rename_workspace(ctx, id + 100, "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Workspace " + std::to_string(id + 100) + " was not found");
}

TEST_F(Lifecycle, ActivateTwiceMovesStrictlyForward) {
  auto a = open_workspace(ctx, folder("a").string());
  auto b = open_workspace(ctx, folder("b").string());
  ASSERT_TRUE(a.ok() && b.ok());
  auto first = activate_workspace(ctx, a->id);
  auto second = activate_workspace(ctx, a->id);
  ASSERT_TRUE(first.ok() && second.ok());
  // Two activations can fall on the same clock reading, so the second must still move the time on
  // by at least one; otherwise the order by last use could tie.
  EXPECT_GE(second->updated_at, first->updated_at + 1);
  auto list = list_workspaces(ctx);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  // "b" was opened after "a", so "a" comes first only because its activation is newer.
  EXPECT_EQ((*list)[0].id, a->id);
  auto missing = activate_workspace(ctx, 999);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Failed to load workspace 999: no rows returned by a query that expected to return at least one row");
}

TEST_F(Lifecycle, ScopeFailureKeepsTheRow) {
  const fs::path root = folder("scoped");
  // The grant for the root succeeds and the one for ".brelvo" fails, which stops the opening half
  // way.
  shell.fail_fs_scope_for = (root / ".brelvo").string();
  auto opened = open_workspace(ctx, root.string());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "Failed to allow directory " + (root / ".brelvo").string() + " in fs scope: scope refused");
  // The row was stored before the grants and is not rolled back, so the workspace can be opened
  // again later.
  EXPECT_EQ(list_workspaces(ctx)->size(), 1u);
}

TEST_F(Lifecycle, SelectionPreparesDatabasesAndSwitchesWindows) {
  auto ws = open_workspace(ctx, folder("sel").string());
  ASSERT_TRUE(ws.ok());
  ASSERT_TRUE(show_workspace_selector(ctx).ok());
  EXPECT_TRUE(shell.selector_open);

  auto done = complete_workspace_selection(ctx, ws->id, true);
  ASSERT_TRUE(done.ok()) << done.error();
  const fs::path root(ws->local_path);
  EXPECT_TRUE(fs::exists(root / ".brelvo" / "db.sqlite"));
  EXPECT_TRUE(fs::exists(root / ".brelvo" / "vec.sqlite"));
  ASSERT_EQ(watched.size(), 1u);
  EXPECT_EQ(watched[0].first, ws->id);
  auto emitted = events.events_named("workspace-selection-completed");
  ASSERT_EQ(emitted.size(), 1u);
  // The payload is compared as text, so key names, key order and the absence of spaces are all
  // fixed here.
  EXPECT_EQ(emitted[0].payload_json, R"({"workspaceId":)" + std::to_string(ws->id) + R"(,"openFirstMedia":true})");
  auto calls = shell.calls();
  // Opening the workspace recorded grants earlier, so only the last two calls are checked; the
  // size check keeps the index below from wrapping.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "show:main");
  EXPECT_EQ(calls.back(), "close:workspace-selector");

  // Without a selector window it still succeeds.
  ASSERT_TRUE(complete_workspace_selection(ctx, ws->id, false).ok());
  // The first completion closed the selector, so has_window now answers false and no close call
  // follows the show.
  EXPECT_EQ(shell.calls().back(), "show:main");
  EXPECT_FALSE(complete_workspace_selection(ctx, 4242, false).ok());
}

}  // namespace
}  // namespace brelvo::commands::workspace
