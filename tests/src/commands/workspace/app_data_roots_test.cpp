// Nothing the application keeps is lost through the workspace commands:
// no folder that holds the application's own data (a workspace's ".brelvo"
// or ".git", the data folder, a folder inside it or above it) becomes a
// workspace, nor acts as one when an older version registered it; and a
// rename or move in the tree takes the file's transcript, marks and index
// with it, or leaves both where they were.
#include <fmt/format.h>

#include <functional>
#include <map>
#include <set>

#include "edited_media.hpp"
#include "models/db/database.hpp"
#include "tools/brelvo-invoke/invoke_client.hpp"

namespace brelvo::views_test {
namespace {

namespace fs = std::filesystem;

// The whole message is compared, path included. Callers pass the canonical path, since the refusal
// names the real folder even when a link was given.
std::string holds_text(const fs::path& path) {
  return path.string() +
         " holds the application's own data (a workspace's .brelvo or .git folder, or the application's data "
         "folder) and cannot be a workspace";
}

// Every file below `dir` with its size: what "still whole" compares.
std::map<std::string, std::uintmax_t> files_below(const fs::path& dir) {
  // Keys are relative to `dir`, and folders are left out. A folder that does not exist gives an
  // empty map.
  std::map<std::string, std::uintmax_t> out;
  std::error_code ec;
  // The error_code forms keep the walk from throwing; an error ends the loop and the files found
  // so far are returned.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) out[fs::relative(it->path(), dir).string()] = it->file_size(ec);
  }
  return out;
}

std::vector<json::Value> answer_lines(const testkit::InvokeRun& run) {
  std::vector<json::Value> out;
  for (const std::string& line : run.lines) {
    auto v = json::parse(line);
    // Events and lines that are not JSON are passed over, so the result has one entry for each
    // answered request, in request order.
    if (v && (v->contains("ok") || v->contains("error"))) out.push_back(std::move(*v));
  }
  return out;
}

class AppDataRootsTest : public ViewsTest {};

// Each folder is tried twice: first as a new workspace, by opening it and by creating one in it,
// then as one already registered in the database. After both, the files and the index must be as
// they were.
TEST_F(AppDataRootsTest, NoFolderHoldingTheApplicationsDataIsAWorkspace) {
  ASSERT_TRUE(make_wav(root / "a.wav"));
  fs::create_directories(root / ".git" / "objects");
  testkit::write_file(root / ".git" / "HEAD", "ref: refs/heads/main\n");
  // On a file system that tells case apart, these are folders of their own beside the lower-case
  // ones; elsewhere the call finds the existing folder and changes nothing.
  fs::create_directories(root / ".GIT");
  fs::create_directories(root / ".Brelvo");
  struct Case {
    const char* what;
    // A function and not a path, because the data folder is made anew in each pass; the cases
    // under the workspace root ignore the argument.
    std::function<fs::path(const fs::path& data)> folder;
  };
  const std::vector<Case> cases = {
      {"the workspace's data folder", [&](const fs::path&) { return root / ".brelvo"; }},
      {"a folder inside the workspace's data", [&](const fs::path&) { return root / ".brelvo" / "indexes"; }},
      {"the workspace's history", [&](const fs::path&) { return root / ".git"; }},
      {"a folder inside the history", [&](const fs::path&) { return root / ".git" / "objects"; }},
      {"the history in capitals", [&](const fs::path&) { return root / ".GIT"; }},
      {"the data folder's name in mixed case", [&](const fs::path&) { return root / ".Brelvo"; }},
      {"the application's data folder", [](const fs::path& data) { return data; }},
      {"a folder inside the application's data", [](const fs::path& data) { return data / "models"; }},
      {"the folder above the application's data", [](const fs::path& data) { return data.parent_path(); }},
      {"a link to the application's data", [](const fs::path& data) { return data.parent_path() / "data-link"; }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // A fresh data folder for each, with what the application keeps there.
    const fs::path app = base / fmt::format("app{}", i) / "data";
    fs::create_directories(app / "models");
    testkit::write_file(app / "models" / "model.gguf", std::string(4096, 'm'));
    // Creating a link over an existing one throws, while removing an absent one does nothing.
    fs::remove(base / fmt::format("app{}", i) / "data-link");
    fs::create_directory_symlink(app, base / fmt::format("app{}", i) / "data-link");
    // The workspace, opened and indexed in this data folder.
    {
      // The fixture works in whatever folder `data` names, so the index is written to this case's
      // data folder.
      data = app;
      lightweight_index({"a.wav"});
    }
    vectors().close();
    const fs::path folder = c.folder(app);
    fs::create_directories(folder);
    // The later requests act on the folder's entries, so an empty one such as .git/objects is
    // given a file to act on.
    if (fs::is_empty(folder)) testkit::write_file(folder / "kept.txt", "kept");
    // For the link case this turns app9/data-link into app9/data, the path the refusal has to
    // show.
    const fs::path shown = fs::canonical(folder);
    // Taken once the setup has written its files. Sizes are enough and contents would not do: the
    // row added to db.sqlite below changes its bytes without any command being at fault.
    const auto app_before = files_below(app);
    const std::string indexed_before = scalar(content(), "SELECT COUNT(*) FROM media_files");
    ASSERT_EQ(indexed_before, "1");

    auto refused = testkit::run_brelvo_invoke(
        app, request("open_workspace", {{"localPath", folder.string()}}) +
                 request("create_workspace", {{"name", "n"}, {"parentPath", folder.string()}}));
    ASSERT_TRUE(refused) << refused.error();
    auto a = answer_lines(*refused);
    ASSERT_EQ(a.size(), 2u);
    for (const json::Value& answer : a) {
      ASSERT_TRUE(answer.contains("error")) << json::to_string(answer);
      EXPECT_EQ(answer["error"], holds_text(shown));
    }

    // An older version may have registered it: it is refused where it
    // would act, and nothing in it is touched.
    {
      // The row is written straight into the database because the commands refuse to register such
      // a folder.
      auto pool = models::workspace::open_workspace_database(app / "db.sqlite");
      ASSERT_TRUE(pool) << pool.error();
      exec(*pool, "INSERT INTO project_spaces (id, name, local_path) VALUES (99, 'old', '" + shown.string() + "')");
      pool->close();
    }
    std::vector<std::string> entries;
    // The names are listed before any request is sent, so the same list can later prove that each
    // entry is still there.
    for (const auto& e : fs::directory_iterator(shown)) entries.push_back(e.path().filename().string());
    ASSERT_FALSE(entries.empty());
    std::string requests = request("open_workspace", {{"localPath", shown.string()}}) +
                           request("activate_workspace", {{"workspaceId", 99}}) +
                           request("complete_workspace_selection", {{"workspaceId", 99}, {"openFirstMedia", false}}) +
                           request("list_workspace_tree", {{"workspaceId", 99}});
    // Rename, move and delete all name the same entry. That works only because each is refused:
    // had the rename gone through, the delete would no longer find it and would answer with
    // another error.
    for (const std::string& e : entries) {
      requests +=
          request("rename_workspace_tree_entry", {{"workspaceId", 99}, {"relativePath", e}, {"nextName", e + "-x"}});
      requests += request("move_workspace_tree_entry", {{"workspaceId", 99},
                                                        {"sourceRelativePath", e},
                                                        {"targetDirectoryRelativePath", ""},
                                                        {"targetName", "moved-" + e}});
      requests += request("delete_workspace_tree_entry", {{"workspaceId", 99}, {"relativePath", e}});
    }
    auto old = testkit::run_brelvo_invoke(app, requests);
    ASSERT_TRUE(old) << old.error();
    a = answer_lines(*old);
    // Four requests for the workspace and three for each entry, so a folder with two entries gives
    // ten answers.
    ASSERT_EQ(a.size(), 4 + 3 * entries.size());
    for (const json::Value& answer : a) {
      ASSERT_TRUE(answer.contains("error")) << json::to_string(answer);
      EXPECT_EQ(answer["error"], holds_text(shown));
    }

    EXPECT_EQ(files_below(app), app_before);
    // This covers the folders under the workspace root, which the comparison of the data folder
    // does not see.
    for (const std::string& e : entries) EXPECT_TRUE(fs::exists(shown / e)) << e;
    EXPECT_TRUE(fs::is_regular_file(vector_db()));
    EXPECT_EQ(scalar(content(), "SELECT COUNT(*) FROM media_files"), "1");
    EXPECT_EQ(testkit::read_file(root / ".git" / "HEAD"), "ref: refs/heads/main\n");
  }
  // An ordinary folder beside them still opens.
  data = base / "app-last" / "data";
  auto opened = answers(run(""));
  EXPECT_TRUE(opened.empty());
}

// Every test starts with one two-second recording in a subfolder and the edited transcript stored
// for it, so both the file and its folder can be moved.
class CarriedRecordsTest : public EditedMediaTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, since the recording is written below the `root` it prepares.
    EditedMediaTest::SetUp();
    ASSERT_TRUE(make_wav(root / "clips" / "a.wav", 2.0));
    store_edited_transcripts({"clips/a.wav"});
  }
};

// The steps form a chain, each starting where the one before left the file: clips/a.wav,
// clips/b.WAV, b.WAV, clips/c.wav, clips-2/c.wav, deep/clips-2/c.wav. A step added or taken out in
// the middle means changing the paths of those after it.
TEST_F(CarriedRecordsTest, RenameAndMoveOfAFileAndOfItsFolderCarryEverything) {
  struct Step {
    const char* what;
    std::string cmd;
    json::Value args;
    std::string relative;  // where the file is afterwards
  };
  // An empty target directory means the workspace root, and a null target name keeps the present
  // name.
  const std::vector<Step> steps = {
      {"rename the file",
       "rename_workspace_tree_entry",
       {{"workspaceId", 1}, {"relativePath", "clips/a.wav"}, {"nextName", "b.WAV"}},
       "clips/b.WAV"},
      {"move the file",
       "move_workspace_tree_entry",
       {{"workspaceId", 1},
        {"sourceRelativePath", "clips/b.WAV"},
        {"targetDirectoryRelativePath", ""},
        {"targetName", nullptr}},
       "b.WAV"},
      {"move it back under a new name",
       "move_workspace_tree_entry",
       {{"workspaceId", 1},
        {"sourceRelativePath", "b.WAV"},
        {"targetDirectoryRelativePath", "clips"},
        {"targetName", "c.wav"}},
       "clips/c.wav"},
      {"rename the folder",
       "rename_workspace_tree_entry",
       {{"workspaceId", 1}, {"relativePath", "clips"}, {"nextName", "clips-2"}},
       "clips-2/c.wav"},
      {"move the folder",
       "move_workspace_tree_entry",
       {{"workspaceId", 1},
        {"sourceRelativePath", "clips-2"},
        {"targetDirectoryRelativePath", "deep"},
        {"targetName", nullptr}},
       "deep/clips-2/c.wav"},
  };
  fs::create_directories(root / "deep");
  ASSERT_TRUE(make_wav(root / "deep" / "other.wav"));
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Each step is a run of its own, so what is checked next was stored and not merely held in
    // memory.
    auto a = answers(run(request(s.cmd, s.args)));
    ASSERT_EQ(a.size(), 1u);
    ASSERT_TRUE(a[0].contains("ok")) << json::to_string(a[0]);
    EXPECT_TRUE(fs::is_regular_file(root / s.relative));
    // The file's arrival alone is not enough: its records have to answer for the new absolute and
    // relative path after every step, not just at the end.
    expect_carried_to(root / s.relative, s.relative);
  }
  // The name and extension columns must follow the renames too. The extension is kept without its
  // dot, hence "c.wav wav".
  EXPECT_EQ(scalar(content(), "SELECT file_name || ' ' || file_extension FROM media_files"), "c.wav wav");
}

TEST_F(CarriedRecordsTest, AFailureLeavesTheFilesAndTheRecordsAsTheyWere) {
  // The trigger makes any update of a media file's path fail inside SQLite, so the command hits an
  // error in the middle of its work and has to leave disk and database in agreement.
  exec(content(),
       "CREATE TRIGGER refuse_moves BEFORE UPDATE OF file_path ON media_files "
       "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  // A file rename, a folder rename and a file move. Each starts from the untouched clips/a.wav, so
  // a try that left something moved shows up in its own pass.
  const std::vector<std::pair<std::string, json::Value>> tries = {
      {"rename_workspace_tree_entry", {{"workspaceId", 1}, {"relativePath", "clips/a.wav"}, {"nextName", "b.wav"}}},
      {"rename_workspace_tree_entry", {{"workspaceId", 1}, {"relativePath", "clips"}, {"nextName", "other"}}},
      {"move_workspace_tree_entry",
       {{"workspaceId", 1},
        {"sourceRelativePath", "clips/a.wav"},
        {"targetDirectoryRelativePath", ""},
        {"targetName", nullptr}}},
  };
  for (const auto& [cmd, args] : tries) {
    SCOPED_TRACE(json::to_string(args));
    auto a = answers(run(request(cmd, args)));
    ASSERT_EQ(a.size(), 1u);
    ASSERT_TRUE(a[0].contains("error")) << json::to_string(a[0]);
    // Only a part is matched, since the command may put its own words around the database's
    // message.
    EXPECT_NE(a[0]["error"].get<std::string>().find("injected failure"), std::string::npos);
    // The source must still be there and none of the three targets may exist, which rules out a
    // half-done move as well as a copy left behind.
    EXPECT_TRUE(fs::is_regular_file(root / "clips" / "a.wav"));
    EXPECT_FALSE(fs::exists(root / "clips" / "b.wav"));
    EXPECT_FALSE(fs::exists(root / "other"));
    EXPECT_FALSE(fs::exists(root / "a.wav"));
    // The records are checked against the old path: they must still belong to the file where it
    // stands.
    expect_carried_to(root / "clips" / "a.wav", "clips/a.wav");
  }
}

}  // namespace
}  // namespace brelvo::views_test
