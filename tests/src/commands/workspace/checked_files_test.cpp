// A media file the page names is checked once, where the command takes it:
// the exports and the index runs refuse a file in a folder the workspace
// keeps hidden (its own ".brelvo" data, a ".git" history), whatever name
// leads there, and take one in any other folder, dotted or not; a name with
// a NUL in it is refused rather than read up to the NUL.
#include "views_fixture.hpp"

namespace brelvo::views_test {
namespace {

namespace fs = std::filesystem;

// The answer's error, or the whole answer when it is none.
std::string error_of(const json::Value& answer) {
  return answer.contains("error") ? answer["error"].get<std::string>() : json::to_string(answer);
}

class CheckedFilesTest : public ViewsTest {
 protected:
  std::string hidden(const fs::path& file, const fs::path& folder) const {
    return "Media file " + file.string() + " is in the hidden folder " + folder.string() + " of workspace " +
           root.string();
  }
};

TEST_F(CheckedFilesTest, ExportsAndIndexRunsRefuseFilesInHiddenFolders) {
  const fs::path kept = root / ".brelvo" / "kept" / "talk.mp4";
  const fs::path history = root / ".git" / "talk.mp4";
  const fs::path dotted = root / ".takes" / "talk.mp4";
  for (const fs::path& p : {kept, history, dotted}) ASSERT_TRUE(make_video(p, 1.0));
  fs::create_symlink(kept, root / "alias.mp4");
  fs::create_directories(root / "sub");
  const json::Value frame = {
      {"mediaFilePath", kept.string()}, {"outputDirectory", (root / "frames").string()}, {"timestampSeconds", 0.5}};
  const json::Value shots = {{"mediaFilePath", history.string()},
                             {"outputDirectory", (root / "shots").string()},
                             {"fileName", "Cut"},
                             {"mergeShots", false},
                             {"shots", json::Value::array({{{"shotIndex", 0}, {"startMs", 0}, {"endMs", 500}}})}};
  json::Value timeline = media_export_request(kept, root / "cut.otio");
  timeline["timelineName"] = "Cut";
  timeline["format"] = "otio";
  const auto a = answers(run(
      request("export_media", {{"request", media_export_request(kept, root / "a.wav")}}) +
      request("export_media", {{"request", media_export_request(root / "alias.mp4", root / "b.wav")}}) +
      request("export_media",
              {{"request", media_export_request(root / "sub" / ".." / ".git" / "talk.mp4", root / "c.wav")}}) +
      request("export_video_frame", {{"request", frame}}) + request("export_shots", {{"request", shots}}) +
      request("export_timeline", {{"request", timeline}}) +
      request("create_workspace_file_index", at(".brelvo/kept/talk.mp4")) +
      request("create_workspace_lightweight_indexes", {{"workspaceId", 1}, {"relativePaths", {"alias.mp4"}}}) +
      request("export_media", {{"request", media_export_request(dotted, root / "d.wav")}}) +
      request("create_workspace_lightweight_indexes", {{"workspaceId", 1}, {"relativePaths", {".takes/talk.mp4"}}}) +
      // A NUL ends the name the system reads: refused, not cut short to the file before it.
      request("export_media", {{"request", media_export_request(fs::path(dotted.string() + std::string("\0.txt", 5)),
                                                                root / "e.wav")}})));
  ASSERT_EQ(a.size(), 11u);
  const std::string in_data = hidden(kept, root / ".brelvo");
  const std::string in_history = hidden(history, root / ".git");
  EXPECT_EQ(error_of(a[0]), in_data);
  EXPECT_EQ(error_of(a[1]), in_data);
  EXPECT_EQ(error_of(a[2]), in_history);
  EXPECT_EQ(error_of(a[3]), in_data);
  EXPECT_EQ(error_of(a[4]), in_history);
  EXPECT_EQ(error_of(a[5]), in_data);
  EXPECT_EQ(error_of(a[6]), in_data);
  EXPECT_NE(json::to_string(a[7]).find(in_data), std::string::npos) << a[7];
  ASSERT_TRUE(a[8].contains("ok")) << a[8];
  ASSERT_TRUE(a[9].contains("ok")) << a[9];
  EXPECT_EQ(a[9]["ok"]["indexedCount"], 1);
  EXPECT_EQ(error_of(a[10]), "Workspace relative path cannot contain NUL characters");
  for (const char* name : {"a.wav", "b.wav", "c.wav", "e.wav", "frames", "shots", "cut.otio"}) {
    EXPECT_FALSE(fs::exists(root / name)) << name;
  }
  EXPECT_TRUE(fs::is_regular_file(root / "d.wav"));
}

}  // namespace
}  // namespace brelvo::views_test
