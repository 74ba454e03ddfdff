// A folder indexed as a user indexes it, through brelvo-invoke with the
// application's own analysis parts and only the speech detector installed
// (the energy-following FireRed model): media of every shape side by side,
// each indexed or refused with its own error while the rest is indexed, and
// a run again that finds nothing left to do.
#include <set>
#include <string>
#include <vector>

#include "testkit/shared_media.hpp"
#include "vad_model.hpp"
#include "views_fixture.hpp"

namespace brelvo::views_test {
namespace {

namespace fs = std::filesystem;

class IndexSweepTest : public ViewsTest {
 protected:
  void SetUp() override {
    ViewsTest::SetUp();
    fs::create_directories(data / "models");
    ASSERT_TRUE(vad_test::energy_model().write(data / "models" / "firered-vad.gguf"));
  }
  static std::set<std::string> names(const json::Value& list, const char* key) {
    std::set<std::string> out;
    for (const auto& e : list) out.insert(fs::path(e[key].get<std::string>()).filename().string());
    return out;
  }
};

TEST_F(IndexSweepTest, EveryFileIsIndexedOrRefusedAloneAndARunAgainFindsNothingToDo) {
  const std::string long_name = std::string(251, 'n') + ".mp4";
  ASSERT_TRUE(make_video(root / "good.mp4"));
  ASSERT_TRUE(make_video(root / "deep" / "er" / "nested.mov"));
  ASSERT_TRUE(make_video(root / long_name));
  ASSERT_TRUE(make_video(root / "é 日本.mkv"));
  ASSERT_TRUE(testkit::copy_shared_media(
      {"-f", "lavfi", "-i", "testsrc=size=63x47:rate=10", "-t", "1", "-c:v", "mpeg4"}, root / "odd.avi"));
  ASSERT_TRUE(testkit::copy_shared_media(
      {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-frames:v", "1", "-pix_fmt", "yuv420p"},
      root / "one-frame.mp4"));
  testkit::write_file(root / "empty.mp4", "");
  testkit::write_file(root / "text.mp4", "this is no video\n");
  const std::string whole = testkit::read_file(root / "good.mp4");
  testkit::write_file(root / "cut.mp4", whole.substr(0, whole.size() / 4));
  fs::create_symlink("good.mp4", root / "link.mp4");

  const std::string index = request("create_workspace_indexes", {{"workspaceId", 1}});
  auto lines = run(index + index);
  auto a = answers(lines);
  ASSERT_EQ(a.size(), 2u);
  const json::Value& first = a[0]["ok"];
  EXPECT_EQ(names(first["failures"], "filePath"), (std::set<std::string>{"cut.mp4", "empty.mp4", "text.mp4"}))
      << first["failures"];
  EXPECT_EQ(names(first["items"], "relativePath"),
            (std::set<std::string>{"good.mp4", "nested.mov", long_name, "é 日本.mkv", "odd.avi", "one-frame.mp4"}))
      << first["items"];
  EXPECT_EQ(first["items"].size(), 6u);  // the link is the video it names
  for (const auto& f : first["failures"]) {
    EXPECT_EQ(f["message"], "Media file is unsupported, corrupt, or incomplete: " + f["filePath"].get<std::string>());
  }
  auto ev = events(lines, "workspace-index-progress");
  ASSERT_FALSE(ev.empty());
  std::size_t completed = 0;
  for (const auto& e : ev) {
    if (e["phase"] != "completed") continue;
    EXPECT_EQ(e["progressPercent"], 100);
    ++completed;
  }
  EXPECT_EQ(completed, 2u);

  // Nothing changed and no model came: only the refused files are tried again.
  const json::Value& second = a[1]["ok"];
  EXPECT_EQ(names(second["failures"], "filePath"), (std::set<std::string>{"cut.mp4", "empty.mp4", "text.mp4"}));
  EXPECT_EQ(second["items"].size(), 0u) << second["items"];
}

// A sound too short for one frame of the speech detector (10 ms) indexes
// with no speech spans.
TEST_F(IndexSweepTest, ABlipOfSoundIndexesWithoutSpeech) {
  ASSERT_TRUE(testkit::copy_shared_media({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000", "-t", "0.01"},
                                         root / "blip.wav"));
  auto lines = run(request("create_workspace_file_index", at("blip.wav")) +
                   request("get_workspace_media_vad_ranges", at("blip.wav")));
  auto a = answers(lines);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_TRUE(a[0].contains("ok")) << a[0];
  EXPECT_EQ(a[0]["ok"]["indexedCount"], 1);
  EXPECT_EQ(json::to_string(a[1]), R"({"ok":[]})");
}

}  // namespace
}  // namespace brelvo::views_test
