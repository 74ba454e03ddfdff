// The folders the file tree hides (the workspace's ".brelvo" data, a ".git"
// history) through the tree's commands as the page sends them: refused as
// source and as destination of rename, move and delete, whatever leads
// there, and nothing in them changed.
#include "views_fixture.hpp"

namespace brelvo::views_test {
namespace {

namespace fs = std::filesystem;

// The refusal in full, compared for equality; the path in it is relative to the workspace root.
std::string hidden_text(const std::string& path) {
  return path + " is a folder the workspace keeps hidden (.brelvo, .git) or lies inside one: the file tree does not "
                "change it or put anything there";
}

// One request and the refusal it must get. The path named is the hidden side of the change: the
// source for a delete or a move out, the resulting destination for a rename or a move in.
struct Case {
  const char* what;
  std::string cmd;
  json::Value args;
  std::string refused;  // the path the refusal names
};

class HiddenFoldersTest : public ViewsTest {};

// The cases share one workspace and one run, so a change let through by one of them would alter
// what the later ones meet. The disk is therefore looked at once more after the answers.
TEST_F(HiddenFoldersTest, EveryChangeOfTheTreeRefusesThemAsSourceAndDestination) {
  ASSERT_TRUE(make_wav(root / "a.wav"));
  ASSERT_TRUE(make_wav(root / "clips" / "b.wav"));
  fs::create_directories(root / ".git" / "objects");
  testkit::write_file(root / ".git" / "HEAD", "ref: refs/heads/main\n");
  fs::create_directories(root / ".brelvo");
  ASSERT_TRUE(make_wav(root / ".brelvo" / "kept.wav"));
  // The link's target is relative to the link's own folder, so data-link/kept.wav leads to
  // .brelvo/kept.wav.
  fs::create_symlink(".brelvo", root / "data-link");
  // The workspace's databases, as its first index makes them.
  content().close();
  vectors().close();

  // The next name is a bare name and the entry stays in its folder: clips/b.wav renamed to c.wav
  // ends as clips/c.wav.
  const auto rename = [](const std::string& path, const std::string& name) {
    return json::Value{{"workspaceId", 1}, {"relativePath", path}, {"nextName", name}};
  };
  // An empty directory stands for the workspace root. Without a new name targetName is sent as
  // null and the entry keeps its own, so a.wav moved to .brelvo is refused as .brelvo/a.wav.
  const auto move = [](const std::string& path, const std::string& dir, std::optional<std::string> name = {}) {
    json::Value v{{"workspaceId", 1}, {"sourceRelativePath", path}, {"targetDirectoryRelativePath", dir}};
    v["targetName"] = name ? json::Value(*name) : json::Value();
    return v;
  };
  const auto del = [](const std::string& path) { return json::Value{{"workspaceId", 1}, {"relativePath", path}}; };
  // Expected paths are written as they read once links are followed, so the two cases through
  // data-link name .brelvo. A refused destination includes the entry's final name: clips/b.wav
  // moved to .git is reported as .git/b.wav, and clips moved to the root under a new name as plain
  // .git.
  const std::vector<Case> cases = {
      {"delete the data folder", "delete_workspace_tree_entry", del(".brelvo"), ".brelvo"},
      {"delete the content database", "delete_workspace_tree_entry", del(".brelvo/db.sqlite"), ".brelvo/db.sqlite"},
      {"delete a file in the data folder", "delete_workspace_tree_entry", del(".brelvo/kept.wav"), ".brelvo/kept.wav"},
      {"delete the history", "delete_workspace_tree_entry", del(".git"), ".git"},
      {"delete inside the history", "delete_workspace_tree_entry", del(".git/HEAD"), ".git/HEAD"},
      {"delete through a link", "delete_workspace_tree_entry", del("data-link/kept.wav"), ".brelvo/kept.wav"},
      {"rename the data folder", "rename_workspace_tree_entry", rename(".brelvo", "data"), ".brelvo"},
      {"rename the history", "rename_workspace_tree_entry", rename(".git", "git"), ".git"},
      {"rename inside the history", "rename_workspace_tree_entry", rename(".git/HEAD", "HEAD2"), ".git/HEAD"},
      {"rename inside the data folder", "rename_workspace_tree_entry", rename(".brelvo/kept.wav", "k.wav"),
       ".brelvo/kept.wav"},
      {"rename a file to the data folder's name", "rename_workspace_tree_entry", rename("a.wav", ".brelvo"),
       ".brelvo"},
      {"rename a folder to the history's name", "rename_workspace_tree_entry", rename("clips", ".git"), ".git"},
      {"move the data folder", "move_workspace_tree_entry", move(".brelvo", "clips"), ".brelvo"},
      {"move the history", "move_workspace_tree_entry", move(".git", "clips"), ".git"},
      {"move out of the data folder", "move_workspace_tree_entry", move(".brelvo/kept.wav", ""), ".brelvo/kept.wav"},
      {"move out of the history", "move_workspace_tree_entry", move(".git/HEAD", "clips"), ".git/HEAD"},
      {"move into the data folder", "move_workspace_tree_entry", move("a.wav", ".brelvo"), ".brelvo/a.wav"},
      {"move into the history", "move_workspace_tree_entry", move("clips/b.wav", ".git"), ".git/b.wav"},
      {"move into a folder inside the history", "move_workspace_tree_entry", move("a.wav", ".git/objects"),
       ".git/objects/a.wav"},
      {"move into the data folder through a link", "move_workspace_tree_entry", move("a.wav", "data-link"),
       ".brelvo/a.wav"},
      {"move under the history's name", "move_workspace_tree_entry", move("clips", "", ".git"), ".git"},
  };
  std::string requests;
  for (const Case& c : cases) requests += request(c.cmd, c.args);
  // What the tree shows may still change.
  requests += request("rename_workspace_tree_entry", rename("clips/b.wav", "c.wav"));
  auto a = answers(run(requests));
  // One answer for each case and one for the permitted rename at the end; the loop below relies on
  // this count when it pairs answers with cases by index.
  ASSERT_EQ(a.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    ASSERT_TRUE(a[i].contains("error")) << json::to_string(a[i]);
    EXPECT_EQ(a[i]["error"], hidden_text(cases[i].refused));
  }
  // This rename comes last and needs clips/b.wav where it began, so it also shows that the refused
  // moves and renames of clips and b.wav left them in place.
  EXPECT_TRUE(a.back().contains("ok")) << json::to_string(a.back());

  // An error answer alone would not show that the disk was left alone. Sources must still be
  // there, and the hidden folders must not hold the files that were refused entry.
  EXPECT_TRUE(fs::is_regular_file(content_db()));
  EXPECT_TRUE(fs::is_regular_file(vector_db()));
  EXPECT_TRUE(fs::is_regular_file(root / ".brelvo" / "kept.wav"));
  EXPECT_FALSE(fs::exists(root / ".brelvo" / "a.wav"));
  // The content is compared too, so a file emptied or replaced under the same name would be
  // noticed.
  EXPECT_EQ(testkit::read_file(root / ".git" / "HEAD"), "ref: refs/heads/main\n");
  EXPECT_TRUE(fs::is_directory(root / ".git" / "objects"));
  EXPECT_FALSE(fs::exists(root / ".git" / "b.wav"));
  // Several refused cases had this file as their source, so it must still lie at the root.
  EXPECT_TRUE(fs::is_regular_file(root / "a.wav"));
  EXPECT_TRUE(fs::is_regular_file(root / "clips" / "c.wav"));
}

}  // namespace
}  // namespace brelvo::views_test
