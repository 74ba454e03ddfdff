#include "core/workspace_tree/workspace_tree.hpp"

#include <gtest/gtest.h>

#include "commands/workspace/file_manager.hpp"
#include "commands/workspace/file_tree_commands.hpp"
#include "fixtures.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::file_tree {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// The root is made canonical so that expected paths, built by joining onto it, match resolved
// ones. It is declared after the directory it is computed from, because members are initialised in
// declaration order.
class WorkspaceTree : public ::testing::Test {
 protected:
  WorkspaceTree() : root(fs::canonical(dir.path())) {}
  void touch(const std::string& rel, const std::string& content = "x") { testkit::write_file(root / rel, content); }
  // Collects one level only, so children have to be checked with a call of their own.
  static std::vector<std::string> ids(const std::vector<WorkspaceTreeNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.id);
    return out;
  }
  TempDir dir;
  TempDir outside;
  fs::path root;
};

// A folder is listed only if it still holds media after filtering: "docs" has none, and the only
// video in "deep" sits in a ".brelvo" folder, so both vanish. A leading dot alone hides nothing,
// as ".hidden" shows.
TEST_F(WorkspaceTree, ListsMediaAndTheFoldersThatHoldThem) {
  touch("notes.txt");
  touch("B.mp4");
  touch("a.mp4");
  touch("Z/clip.mov");
  touch("docs/readme.md");
  touch(".hidden/v.mkv");
  touch(".git/objects/v.mp4");
  touch(".brelvo/cache/v.mp4");
  touch("deep/.DS_Store");
  touch("deep/.brelvo/x.mp4");
  auto snap = scan_workspace_tree(root);
  ASSERT_TRUE(snap.ok()) << snap.error();
  // Folders come before files, and names are ordered without regard to case; a byte order would
  // put "B.mp4" ahead of "a.mp4".
  EXPECT_EQ(ids(snap->nodes), (std::vector<std::string>{".hidden", "Z", "a.mp4", "B.mp4"}));
  EXPECT_EQ(snap->root_path, root.string());
  EXPECT_EQ(snap->root_name, root.filename().string());
  const WorkspaceTreeNode& z = snap->nodes[1];
  EXPECT_TRUE(z.is_directory);
  // Folders carry no size, while the clip below reports the single byte that touch writes by
  // default.
  EXPECT_EQ(z.size, std::nullopt);
  ASSERT_EQ(z.children.size(), 1u);
  EXPECT_EQ(z.children[0].relative_path, "Z/clip.mov");
  EXPECT_EQ(z.children[0].absolute_path, (root / "Z" / "clip.mov").string());
  EXPECT_EQ(z.children[0].size, 1u);
  EXPECT_TRUE(z.children[0].modified_at.has_value());

  // Index 2 is "a.mp4" in the order checked above. The prefix pins the field names and their order
  // in the JSON and stops where the temporary path begins.
  auto written = json::write_record(snap->nodes[2]);
  EXPECT_EQ(written.rfind("{\"id\":\"a.mp4\",\"name\":\"a.mp4\",\"relativePath\":\"a.mp4\",\"absolutePath\":", 0), 0u)
      << written;
}

// Once its only file is filtered out, "sub" goes too. An empty result is a success, not an error.
TEST_F(WorkspaceTree, OnlyNonMediaGivesNoNodes) {
  touch("a.txt");
  touch("sub/b.doc");
  auto snap = scan_workspace_tree(root);
  ASSERT_TRUE(snap.ok());
  EXPECT_TRUE(snap->nodes.empty());
}

// Following "linkdir" would bring in a video from outside the root, so the linked folder is left
// out altogether. The file link appears under its own name.
TEST_F(WorkspaceTree, SymbolicLinksAreListedAsFilesButNotFollowed) {
  testkit::write_file(outside / "far" / "v.mp4", "x");
  fs::create_directory_symlink(outside / "far", root / "linkdir");
  fs::create_symlink(outside / "far" / "v.mp4", root / "link.mp4");
  auto snap = scan_workspace_tree(root);
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(ids(snap->nodes), (std::vector<std::string>{"link.mp4"}));
}

TEST_F(WorkspaceTree, Search) {
  touch("clips/a.mp4");
  touch("other/b.mp4");
  touch("Clipboard.wav");
  // The query is trimmed but keeps its case, and matching ignores case.
  auto r = search_workspace_tree(root, "  CLIP ");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->query, "CLIP");
  // "clips/a.mp4" matches through its folder part, since the name "a.mp4" doesn't contain the
  // query. Matches inside a folder come before the folder itself.
  EXPECT_EQ(r->matched_ids, (std::vector<std::string>{"clips/a.mp4", "clips", "Clipboard.wav"}));
  EXPECT_EQ(r->expanded_ids, (std::vector<std::string>{"clips"}));
  EXPECT_EQ(r->match_count, 3);
  EXPECT_EQ(ids(r->snapshot.nodes), (std::vector<std::string>{"clips", "Clipboard.wav"}));

  // "other" doesn't match but is kept as the way to its matching child, while folders without a
  // match are dropped.
  auto b = search_workspace_tree(root, "b.mp4");
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(ids(b->snapshot.nodes), (std::vector<std::string>{"other"}));
  EXPECT_EQ(ids(b->snapshot.nodes[0].children), (std::vector<std::string>{"other/b.mp4"}));

  // A blank query filters nothing: the snapshot keeps its three top-level nodes, but none of them
  // counts as a match.
  auto blank = search_workspace_tree(root, "   ");
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank->match_count, 0);
  EXPECT_TRUE(blank->matched_ids.empty());
  EXPECT_EQ(blank->snapshot.nodes.size(), 3u);
}

TEST_F(WorkspaceTree, EntryPathValidation) {
  touch("a.mp4");
  touch("sub/b.mp4");
  testkit::write_file(outside / "far" / "v.mp4", "x");
  fs::create_directory_symlink(outside / "far", root / "escape");
  struct Case {
    std::string rel;
    std::string expected;  // a path below the root, or the error
    bool ok;
  };
  // The expected text names the place the link leads to, not the path that was asked for.
  const std::string escape =
      "Workspace path escapes the workspace root: " + (fs::canonical(outside / "far") / "v.mp4").string();
  const Case cases[] = {
      {"/a.mp4/", (root / "a.mp4").string(), true},
      {"sub//./b.mp4", (root / "sub" / "b.mp4").string(), true},
      {"../x.mp4", "Workspace relative path contains invalid segments", false},
      {"./a.mp4", "Workspace relative path contains invalid segments", false},
      {"", "Workspace relative path cannot be empty", false},
      {"   ", "Workspace relative path cannot be empty", false},
      {"/", "Workspace relative path cannot be empty", false},
      {"sub/.", (root / "sub").string(), true},
      {"escape/v.mp4", escape, false},
  };
  // Unlike plain text normalisation, this resolves on disk, so inner "." and doubled slashes
  // disappear: "sub//./b.mp4" becomes "sub/b.mp4" and "sub/." becomes "sub".
  for (const Case& c : cases) {
    auto r = resolve_workspace_entry_path(root, c.rel);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.rel << ": " << r.error();
      EXPECT_EQ(r->string(), c.expected) << c.rel;
    } else {
      ASSERT_FALSE(r.ok()) << c.rel;
      EXPECT_EQ(r.error(), c.expected) << c.rel;
    }
  }
  // The path text is valid here, so the failure comes from the lookup on disk and the system's
  // message follows the prefix.
  auto missing = resolve_workspace_entry_path(root, "nope.mp4");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("Failed to resolve workspace entry " + (root / "nope.mp4").string() + ": ", 0), 0u);
}

TEST_F(WorkspaceTree, RenameAndTargets) {
  touch("clip.mp4");
  touch("other.mp4");
  // The new name is trimmed and then equals the old one. This has to succeed without change rather
  // than report the entry as clashing with itself.
  auto same = rename_workspace_tree_entry(root, "clip.mp4", " clip.mp4 ");
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(ids(same->nodes), (std::vector<std::string>{"clip.mp4", "other.mp4"}));

  // The message repeats the entry as the caller wrote it, leading slash included.
  auto clash = rename_workspace_tree_entry(root, "/clip.mp4", "other.mp4");
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error(), "Target path already exists for workspace entry /clip.mp4");
  EXPECT_TRUE(fs::exists(root / "clip.mp4"));

  // The new name must be a single segment, otherwise a rename could move the entry to another
  // folder. The backslash is refused as well, even where the platform allows it in file names.
  const std::pair<const char*, const char*> names[] = {
      {"", "Workspace entry name cannot be empty"},
      {"..", "Workspace entry name is invalid"},
      {"a/b.mp4", "Workspace entry name cannot contain path separators"},
      {"a\\b.mp4", "Workspace entry name cannot contain path separators"},
  };
  for (auto [name, error] : names) {
    auto r = rename_workspace_tree_entry(root, "clip.mp4", name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), error) << name;
  }

  // A dangling link is an existing entry too and is never replaced.
  fs::create_symlink(root / "gone.mp4", root / "dangling.mp4");
  // fs::exists follows links and returns false for a dangling one, so a check built on it alone
  // would miss this entry, and a POSIX rename would silently replace it.
  auto onto_link = rename_workspace_tree_entry(root, "clip.mp4", "dangling.mp4");
  ASSERT_FALSE(onto_link.ok());

  auto renamed = rename_workspace_tree_entry(root, "clip.mp4", "Clip2.mp4");
  ASSERT_TRUE(renamed.ok()) << renamed.error();
  EXPECT_TRUE(fs::exists(root / "Clip2.mp4"));
  EXPECT_FALSE(fs::exists(root / "clip.mp4"));
}

TEST_F(WorkspaceTree, Move) {
  touch("a/b/v.mp4");
  touch("x.mp4");
  // The target lies below the source, so the move would cut the folder off from the tree.
  auto into_itself = move_workspace_tree_entry(root, "a", "a/b", std::nullopt);
  ASSERT_FALSE(into_itself.ok());
  EXPECT_EQ(into_itself.error(), "Cannot move a directory into itself");
  auto onto_file = move_workspace_tree_entry(root, "a", "x.mp4", std::nullopt);
  ASSERT_FALSE(onto_file.ok());
  EXPECT_EQ(onto_file.error(), "Target workspace path must point to a directory: " + (root / "x.mp4").string());

  // The last argument renames during the move, so "x.mp4" arrives as "a/b/y.mp4".
  auto down = move_workspace_tree_entry(root, "x.mp4", "a/b", std::optional<std::string_view>("y.mp4"));
  ASSERT_TRUE(down.ok()) << down.error();
  EXPECT_TRUE(fs::exists(root / "a" / "b" / "y.mp4"));
  // A blank target means the root, and a missing name keeps the current one.
  auto up = move_workspace_tree_entry(root, "a/b/y.mp4", "  ", std::nullopt);
  ASSERT_TRUE(up.ok()) << up.error();
  EXPECT_TRUE(fs::exists(root / "y.mp4"));
  // An empty name isn't the same as no name: it is validated like a name in a rename, and refused.
  auto empty_name = move_workspace_tree_entry(root, "y.mp4", "a", std::optional<std::string_view>(""));
  ASSERT_FALSE(empty_name.ok());
  EXPECT_EQ(empty_name.error(), "Workspace entry name cannot be empty");

  // A linked folder that leads outside is no place to move things to.
  fs::create_directory(outside / "far");
  fs::create_directory_symlink(outside / "far", root / "out");
  // The link itself is inside the root, so the target folder has to be resolved before it is
  // judged.
  auto out = move_workspace_tree_entry(root, "y.mp4", "out", std::nullopt);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "Workspace path escapes the workspace root: " + fs::canonical(outside / "far").string());
  EXPECT_TRUE(fs::exists(root / "y.mp4"));
}

// Deletion works on the entry itself. If links were resolved first, a delete inside the workspace
// would remove files elsewhere.
TEST_F(WorkspaceTree, DeleteActsOnTheLinkNotItsTarget) {
  testkit::write_file(outside / "secret.mp4", "keep me");
  testkit::write_file(outside / "far" / "keep.mp4", "keep me too");
  fs::create_symlink(outside / "secret.mp4", root / "link.mp4");
  fs::create_directory_symlink(outside / "far", root / "linkdir");
  touch("folder/v.mp4");

  ASSERT_TRUE(delete_workspace_tree_entry(root, "link.mp4").ok());
  // symlink_status looks at the link itself. A plain exists would also be false for a link left
  // dangling, and so could hide a link that was never removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link.mp4")));
  EXPECT_EQ(testkit::read_file(outside / "secret.mp4"), "keep me");

  // A recursive delete that followed this link would empty the outside folder.
  ASSERT_TRUE(delete_workspace_tree_entry(root, "linkdir").ok());
  EXPECT_EQ(testkit::read_file(outside / "far" / "keep.mp4"), "keep me too");

  // The link was removed just above, so the path no longer leads anywhere.
  auto through = delete_workspace_tree_entry(root, "linkdir/keep.mp4");
  ASSERT_FALSE(through.ok());

  auto folder = delete_workspace_tree_entry(root, "folder");
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_FALSE(fs::exists(root / "folder"));
  // Both links and the folder are gone by now, which leaves no media in the root.
  EXPECT_TRUE(folder->nodes.empty());
}

// Here the link is a parent of the entry, not the entry itself. Acting on "escape/v.mp4" would
// change a real outside file, so the parent folders must be resolved even where the last segment
// is left alone.
TEST_F(WorkspaceTree, EscapeThroughLinkedFolderIsRefusedForEveryChange) {
  testkit::write_file(outside / "far" / "v.mp4", "x");
  fs::create_directory_symlink(outside / "far", root / "escape");
  const std::string escape =
      "Workspace path escapes the workspace root: " + (fs::canonical(outside / "far") / "v.mp4").string();
  auto renamed = rename_workspace_tree_entry(root, "escape/v.mp4", "w.mp4");
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error(), escape);
  auto moved = move_workspace_tree_entry(root, "escape/v.mp4", "", std::nullopt);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), escape);
  auto deleted = delete_workspace_tree_entry(root, "escape/v.mp4");
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error(), escape);
  EXPECT_TRUE(fs::exists(outside / "far" / "v.mp4"));
}

// There are three outcomes: a node, success without a node for a folder that holds no media, and
// an error for a path that is missing or outside the root.
TEST_F(WorkspaceTree, NodeForPath) {
  touch("d/v.mp4");
  touch("d/t.txt");
  touch("e/t.txt");
  auto d = build_workspace_tree_node_for_path(root, root / "d");
  // The order matters, as the optional may be looked at only once the result is known to be ok.
  ASSERT_TRUE(d.ok() && d->has_value());
  EXPECT_EQ(ids((*d)->children), (std::vector<std::string>{"d/v.mp4"}));
  auto e = build_workspace_tree_node_for_path(root, root / "e");
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(e->has_value());
  EXPECT_FALSE(build_workspace_tree_node_for_path(root, root / "missing.mp4").ok());
  EXPECT_FALSE(build_workspace_tree_node_for_path(root, outside.path()).ok());
}

// Records requests instead of opening windows. Both kinds share one list with a prefix, so a test
// can check which kind was made and in what order.
class RecordingFileManager final : public commands::workspace::FileManager {
 public:
  Status open_directory(const fs::path& d) override {
    calls.push_back("open:" + d.string());
    return ok_status();
  }
  Status reveal_item(const fs::path& i) override {
    calls.push_back("reveal:" + i.string());
    return ok_status();
  }
  std::vector<std::string> calls;
};

TEST_F(WorkspaceTree, FileManagerCommands) {
  touch("sub/v.mp4");
  TempDir app;
  testing_ws::RecordingShell shell;
  RecordingFileManager files;
  commands::workspace::WorkspaceCommandContext ctx;
  ctx.app_database = app / "db.sqlite";
  // The context keeps plain pointers to these locals, so they are declared before it and outlive
  // it.
  ctx.shell = &shell;
  ctx.file_manager = &files;
  int watchers = 0;
  ctx.ensure_watcher = [&](std::int32_t, const fs::path&) {
    ++watchers;
    return ok_status();
  };
  auto ws = commands::workspace::open_workspace(ctx, root.string());
  ASSERT_TRUE(ws.ok()) << ws.error();

  // Without a path the root is opened, a folder is opened itself, and a file is revealed.
  ASSERT_TRUE(commands::workspace::open_workspace_in_file_manager(ctx, ws->id, std::nullopt).ok());
  ASSERT_TRUE(commands::workspace::open_workspace_in_file_manager(ctx, ws->id, "sub").ok());
  ASSERT_TRUE(commands::workspace::open_workspace_in_file_manager(ctx, ws->id, "sub/v.mp4").ok());
  EXPECT_EQ(files.calls, (std::vector<std::string>{"open:" + root.string(), "open:" + (root / "sub").string(),
                                                   "reveal:" + (root / "sub" / "v.mp4").string()}));
  auto bad = commands::workspace::open_workspace_in_file_manager(ctx, ws->id, "../x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Workspace relative path contains invalid segments");

  auto listed = commands::workspace::list_workspace_tree(ctx, ws->id);
  ASSERT_TRUE(listed.ok()) << listed.error();
  // Counts the whole sequence so far: opening the workspace, the file manager calls and the
  // listing together asked for a watcher once.
  EXPECT_EQ(watchers, 1);
  EXPECT_EQ(ids(listed->nodes), (std::vector<std::string>{"sub"}));
  // The database is new and holds one workspace, so this id is unknown.
  EXPECT_FALSE(commands::workspace::list_workspace_tree(ctx, ws->id + 7).ok());
}

// Slashes stay as separators, and the third one after "file:" is the path's own. The apostrophe
// and the brackets are encoded like the space, for example "[" as "%5B".
TEST(FileUri, EncodesEverythingOutsideThePlainSet) {
  EXPECT_EQ(commands::workspace::file_uri("/a b/it's [x].mp4"), "file:///a%20b/it%27s%20%5Bx%5D.mp4");
}

}  // namespace
}  // namespace brelvo::file_tree
