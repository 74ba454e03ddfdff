// What an export leaves when it cannot finish, and the frames at the end of
// a video, through brelvo-invoke on ffmpeg-made media: the partial output of
// a killed export swept at the next start (and nothing of the user's), a
// full disk named, a range without a decodable stream refused with no file
// left, and a frame asked for after the last one.
#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "common/json.hpp"
#include "testkit/shared_media.hpp"
#include "tools/brelvo-invoke/invoke_client.hpp"
#include "views_fixture.hpp"

namespace brelvo::views_test {
namespace {

namespace fs = std::filesystem;

json::Value keep_range(const fs::path& source, const std::string& start, const std::string& end,
                       const std::string& format) {
  return {{"mediaFilePath", source.string()},
          {"outputFilePath", nullptr},
          {"mode", "highlight"},
          {"segments", json::Value::array({{{"start", start}, {"end", end}}})},
          {"resolution", nullptr},
          {"bitrate", nullptr},
          {"format", format}};
}

// The hidden entries of a folder (the exports' partials are hidden).
std::vector<std::string> hidden_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".") && name != ".brelvo") out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class ExportOutcomes : public ViewsTest {};

TEST_F(ExportOutcomes, AFrameAfterTheLastOneInsideTheDurationIsTheLastFrame) {
  ASSERT_TRUE(make_video(root / "eight.mp4", 8.0));  // 10 frames a second: the last starts at 7.9 s
  const auto frame = [&](double t) {
    return request("export_video_frame", {{"request",
                                           {{"mediaFilePath", (root / "eight.mp4").string()},
                                            {"outputDirectory", (root / "frames").string()},
                                            {"timestampSeconds", t}}}});
  };
  auto a = answers(run(frame(7.9) + frame(7.99) + frame(9.5)));
  ASSERT_EQ(a.size(), 3u);
  ASSERT_TRUE(a[0].contains("ok")) << json::to_string(a[0]);
  ASSERT_TRUE(a[1].contains("ok")) << json::to_string(a[1]);
  EXPECT_EQ(a[1]["ok"], (root / "frames" / "eight_00-00-07-990.png").string());
  EXPECT_EQ(testkit::read_file(a[1]["ok"].get<std::string>()), testkit::read_file(a[0]["ok"].get<std::string>()));
  ASSERT_TRUE(a[2].contains("error")) << json::to_string(a[2]);
  EXPECT_NE(a[2]["error"].get<std::string>().find("9.500"), std::string::npos) << json::to_string(a[2]);
  EXPECT_EQ(hidden_in(root / "frames"), std::vector<std::string>{});
}

TEST_F(ExportOutcomes, AKilledExportsPartialIsSweptAtTheNextStartAndNothingOfTheUsers) {
  // Long enough that the export is still rendering when it is killed.
  ASSERT_TRUE(testkit::copy_shared_media({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i",
                                          "sine=frequency=440", "-t", "90", "-c:v", "libx264", "-preset", "ultrafast",
                                          "-pix_fmt", "yuv420p", "-c:a", "aac"},
                                         root / "talk.mp4"));
  // Files of the user that look like partials.
  const std::vector<std::string> users = {".talk-12345.mp4", ".talk-export-1-999.mp4", ".notes.txt"};
  for (const auto& n : users) testkit::write_file(root / n, "mine");
  auto child = testkit::start_brelvo_invoke(
      data, request("open_workspace", {{"localPath", root.string()}}) +
                request("export_media", {{"request", keep_range(root / "talk.mp4", "0", "90", "mp4")}}));
  ASSERT_TRUE(child) << child.error();
  std::optional<fs::path> partial;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (!partial && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : fs::directory_iterator(root)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".talk-") && std::find(users.begin(), users.end(), name) == users.end() &&
          e.is_regular_file() && e.file_size() > 0) {
        partial = e.path();
      }
    }
    if (!partial) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(partial) << "no partial output appeared";
  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  (void)child->wait();
  // ffmpeg ends with its parent; what it wrote stays until the next start.
  EXPECT_TRUE(fs::exists(*partial));

  auto again = testkit::run_brelvo_invoke(data, request("get_app_version", json::Value::object()));
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(fs::exists(*partial)) << *partial;
  for (const auto& n : users) EXPECT_EQ(testkit::read_file(root / n), "mine") << n;
  EXPECT_TRUE(fs::is_regular_file(root / "talk.mp4"));
  EXPECT_TRUE(fs::is_empty(data / "export-partials"));
}

TEST_F(ExportOutcomes, ARangeWithoutDecodableSoundIsRefusedAndLeavesNoFile) {
  // Four seconds of picture, one of sound.
  ASSERT_TRUE(testkit::copy_shared_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f", "lavfi", "-i",
                                          "sine=frequency=440", "-filter_complex", "[1:a]atrim=0:1[a]", "-map", "0:v",
                                          "-map", "[a]", "-t", "4", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                                          "aac"},
                                         root / "short.mp4"));
  auto a = answers(run(request("export_media", {{"request", keep_range(root / "short.mp4", "2", "3", "mp3")}}) +
                       request("export_media", {{"request", keep_range(root / "short.mp4", "0", "0.8", "mp3")}})));
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0]["error"], "The chosen range of " + (root / "short.mp4").string() +
                               " holds no picture or sound that can be decoded: nothing was exported");
  ASSERT_TRUE(a[1].contains("ok")) << json::to_string(a[1]);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(root)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  const std::string second = fs::path(a[1]["ok"]["outputFilePath"].get<std::string>()).filename().string();
  // The data folder, the source and the second export.
  EXPECT_EQ(files, (std::vector<std::string>{".brelvo", second, "short.mp4"}));
}

// A name whose extension no container has: ffmpeg's reason, naming the
// file the user chose (never the descriptor path ffmpeg was handed), and
// nothing left behind.
TEST_F(ExportOutcomes, AnExtensionNoContainerHasNamesTheChosenFileAndLeavesNothing) {
  ASSERT_TRUE(make_video(root / "talk.mp4", 1.0));
  fs::create_directories(root / "out");
  struct Case {
    std::string format;
    fs::path target;
  };
  const std::vector<Case> cases = {
      {"mp4", root / "x.txt"},
      {"wav", root / "out" / "cut.notacontainer"},
      {"mp3", root / "out" / "noextension"},
  };
  std::string all;
  for (const auto& c : cases) {
    json::Value r = keep_range(root / "talk.mp4", "0.1", "0.6", c.format);
    r["outputFilePath"] = c.target.string();
    all += request("export_media", {{"request", r}});
  }
  const auto a = answers(run(all));
  ASSERT_EQ(a.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.target.string());
    ASSERT_TRUE(a[i].contains("error")) << json::to_string(a[i]);
    const std::string error = a[i]["error"];
    EXPECT_EQ(error.rfind("ffmpeg export failed for " + (root / "talk.mp4").string() + ": ", 0), 0u) << error;
    EXPECT_NE(error.find("'" + c.target.string() + "'"), std::string::npos) << error;
    EXPECT_EQ(error.find("/proc/"), std::string::npos) << error;
    EXPECT_EQ(error.find("file:"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(c.target));
  }
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(root)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{".brelvo", "out", "talk.mp4"}));
  EXPECT_TRUE(fs::is_empty(root / "out"));
  EXPECT_TRUE(!fs::exists(data / "export-partials") || fs::is_empty(data / "export-partials"));
}

// The workspace on a small file system of its own, filled up to a little
// room: the export meets a full disk and says so.
class FullDiskExport : public ExportOutcomes {
 protected:
  void TearDown() override {
    if (mounted_) (void)::umount2(root.c_str(), MNT_DETACH);
  }
  bool mounted_ = false;
};

TEST_F(FullDiskExport, AnExportOnAFullDiskNamesTheFullDiskAndLeavesNoFile) {
  if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=3m") != 0) {
    GTEST_SKIP() << "mounting a small tmpfs is not permitted here: " << std::strerror(errno);
  }
  mounted_ = true;
  ASSERT_TRUE(make_video(root / "talk.mp4", 6.0));
  auto opened = answers(run(""));  // the workspace's databases made while there is room
  EXPECT_TRUE(opened.empty());
  // Leave about 256 KiB: a WAV of six seconds needs about 1 MiB.
  {
    const auto space = fs::space(root);
    ASSERT_GT(space.available, 256u * 1024u);
    std::string filler(space.available - 256u * 1024u, 'x');
    testkit::write_file(root / "filler.bin", filler);
  }
  auto a = answers(run(request("export_media", {{"request", keep_range(root / "talk.mp4", "0", "6", "wav")}})));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_TRUE(a[0].contains("error")) << json::to_string(a[0]);
  const std::string error = a[0]["error"];
  EXPECT_EQ(error.rfind("The disk that holds " + root.string() + "/talk-export-", 0), 0u) << error;
  EXPECT_NE(error.find(": free some space and export again"), std::string::npos) << error;
  EXPECT_EQ(hidden_in(root), std::vector<std::string>{});
  for (const auto& e : fs::directory_iterator(root)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("talk-export-")) << e.path();
  }
}

}  // namespace
}  // namespace brelvo::views_test
