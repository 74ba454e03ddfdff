// The real application window on a virtual 1000 x 600 screen: the player
// probe page drives the player on a generated red video, then places the
// picture at margins (left 0.1, right 0.1, top 0.2, bottom 0); a screenshot
// shows it there, beneath the page, which is green around a hole.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "models/db/database.hpp"
#include "models/workspace/workspace.hpp"
#include "player_media.hpp"
#include "testkit/testkit.hpp"

namespace brelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string free_loopback_port() { return std::to_string(brelvo::testkit::unused_loopback_port()); }

// "player-probe NAME REST" lines of the log: NAME -> REST.
std::map<std::string, std::string> probe_lines(const std::string& log) {
  // A name logged twice keeps its last REST.
  std::map<std::string, std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Whatever the logger puts before the marker is skipped. The marker is 13 characters long with
    // its space, so "x player-probe window 1000x600" gives "window" -> "1000x600".
    auto at = line.find("player-probe ");
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at + 13);
    auto space = rest.find(' ');
    // Without a space, substr with npos takes the whole rest as the name, and the value is empty.
    out[rest.substr(0, space)] = space == std::string::npos ? "" : rest.substr(space + 1);
  }
  return out;
}

// Starts inside out, so the first pixel found sets all four sides: (100, 135) gives
// 100,135-100,135. If none is found the start values stay, and they fail the comparison with the
// expected edges.
struct Box {
  int x0 = 100000, y0 = 100000, x1 = -1, y1 = -1;
};

// What is wrong with a screenshot (empty: nothing). The layer is x 100..900,
// y 120..600 (800 x 480); the 16:9 picture fits it as 800 x 450, centred:
// y 135..585; around it, the page's green.
std::string check_shot(const std::string& path) {
  if (!fs::exists(path)) return "missing";
  const std::string pixels = testkit::read_file(path);
  // Three bytes per pixel make 1,800,000 bytes. This must come before any call of `at`, which
  // reads without checking its bounds.
  if (pixels.size() != 1000u * 600u * 3u) return "size " + std::to_string(pixels.size());
  auto at = [&](int x, int y) {
    // Rows follow one another from the top: pixel (500, 60) starts at byte (60 * 1000 + 500) * 3 =
    // 181,500.
    const auto* p = reinterpret_cast<const unsigned char*>(pixels.data()) + (static_cast<size_t>(y) * 1000 + x) * 3;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  // Ranges instead of exact colours, because H.264 and the conversion from YUV shift the values a
  // little.
  auto is_red = [](std::array<int, 3> c) { return c[0] > 180 && c[1] < 70 && c[2] < 70; };
  auto is_green = [](std::array<int, 3> c) { return c[1] > 180 && c[0] < 70 && c[2] < 70; };
  Box red;
  for (int y = 0; y < 600; ++y) {
    for (int x = 0; x < 1000; ++x) {
      if (!is_red(at(x, y))) continue;
      red.x0 = std::min(red.x0, x);
      red.y0 = std::min(red.y0, y);
      red.x1 = std::max(red.x1, x);
      red.y1 = std::max(red.y1, y);
    }
  }
  std::string why;
  // The sides are the last red pixels themselves, hence 899 and 584 for edges at 900 and 585. Two
  // pixels of slack allow for scaling; a stray red pixel farther out widens the box and fails the
  // shot.
  if (std::abs(red.x0 - 100) > 2 || std::abs(red.x1 - 899) > 2 || std::abs(red.y0 - 135) > 2 ||
      std::abs(red.y1 - 584) > 2) {
    why += "red " + std::to_string(red.x0) + "," + std::to_string(red.y0) + "-" + std::to_string(red.x1) + "," +
           std::to_string(red.y1) + "; ";
  }
  // One point each in the top left corner, the right margin, the top margin and the bottom of the
  // left margin, all outside the layer.
  for (auto [x, y] : std::vector<std::pair<int, int>>{{50, 50}, {950, 300}, {500, 60}, {20, 590}}) {
    if (!is_green(at(x, y))) why += "not green at " + std::to_string(x) + "," + std::to_string(y) + "; ";
  }
  return why;
}

// Storage, workspace and clip have to exist before the application starts, as it runs in a process
// of its own and is seen only through its log and the screenshots.
TEST(PlayerWindow, StatesAndThePicturePlacedAtTheMarginsOfA1000By600Window) {
  testkit::TempDir tmp;
  fs::path data = tmp / "share/com.quornit.brelvo";
  fs::create_directories(tmp / "media");
  // Storage is set up first, because the next line asks for the path of its database.
  ASSERT_TRUE(db::configure_application_storage(data).ok());
  ASSERT_TRUE(models::workspace::register_workspace(db::workspace_database_path(), (tmp / "media").string()).ok());
  const fs::path clip = tmp / "media/red.mp4";
  ASSERT_TRUE(player_test::write_test_video(clip, 4));
  const fs::path shot = tmp / "shot.rgb";

  process::Options o;
  o.env = {{"SOCKET_PORT", free_loopback_port()}, {"BRELVO_PROBE_VIDEO", clip.string()}};
  auto out = process::run_capture({BRELVO_WINDOW_RUN, tmp.path().string(), shot.string(), BRELVO_PLAYER_PROBE}, o, "");
  ASSERT_TRUE(out.ok()) << out.error();
  const std::string& log = out->stdout_text;
  auto lines = probe_lines(log);
  // The probe's own failure comes first, so its reason is shown instead of the missing lines that
  // would follow from it.
  ASSERT_FALSE(lines.count("failed")) << lines["failed"] << "\n" << log;
  EXPECT_EQ(lines["window"], "1000x600") << log;

  // `at` throws if the probe never logged the name, and GoogleTest reports that as a failure;
  // operator[] would insert an empty text instead.
  json ready = json::parse(lines.at("ready"));
  EXPECT_NEAR(ready["durationSeconds"].get<double>(), 4.0, 0.05);
  EXPECT_EQ(ready["naturalWidth"], 320);
  EXPECT_EQ(ready["naturalHeight"], 180);
  EXPECT_EQ(ready["volume"], 0.75);
  json seeked = json::parse(lines.at("seeked"));
  EXPECT_NEAR(seeked["currentTimeSeconds"].get<double>(), 1.5, 1e-6);
  json paused = json::parse(lines.at("paused-rate"));
  // Setting the rate to 2 must not start playback; the "playing" state below shows that the rate
  // is kept until then.
  EXPECT_EQ(paused["isPlaying"], false);
  EXPECT_EQ(paused["playbackRate"], 2);
  EXPECT_EQ(paused["volume"], 1);
  EXPECT_EQ(json::parse(lines.at("muted"))["volume"], 0);
  json playing = json::parse(lines.at("playing"));
  EXPECT_EQ(playing["isPlaying"], true);
  EXPECT_EQ(playing["playbackRate"], 2);
  json ended = json::parse(lines.at("ended"));
  // Compared with the duration the player itself reports, as the encoded clip need not last
  // exactly 4 s.
  EXPECT_NEAR(ended["currentTimeSeconds"].get<double>(), ended["durationSeconds"].get<double>(), 0.1);
  ASSERT_TRUE(lines.count("placed")) << log;
  // After the reload nothing of the earlier run may remain: the position is 0, the rate 1 instead
  // of 2, and the volume 0.75 as at "ready", after 1 and 0 in between.
  json reloaded = json::parse(lines.at("reloaded"));
  EXPECT_EQ(reloaded["currentTimeSeconds"], 0);
  EXPECT_EQ(reloaded["playbackRate"], 1);
  EXPECT_EQ(reloaded["volume"], 0.75);
  EXPECT_EQ(lines["destroyed"], R"({"error":"AVPlayer is not initialized for main"})");

  // The screenshots (1000 x 600 RGB): one of them shows the picture in place.
  std::string problems;
  // One good shot is enough, as an early one may show the window before the picture is in place. A
  // missing shot is just one more reason in the list.
  for (int n = 1; n <= 6; ++n) {
    const fs::path raw = shot.string() + "." + std::to_string(n);
    std::string why = check_shot(raw.string());
    if (why.empty()) {
      fs::create_directories(BRELVO_ARTIFACTS_DIR);
      fs::copy_file(fs::path(raw.string() + ".png"), fs::path(BRELVO_ARTIFACTS_DIR) / "player-window.png",
                    fs::copy_options::overwrite_existing);
      // Leaves the test as passed; the failure below is reached only if no shot fits, and then
      // gives the reason for each.
      return;
    }
    problems += "shot " + std::to_string(n) + ": " + why + "\n";
  }
  ADD_FAILURE() << problems;
}

}  // namespace
}  // namespace brelvo
