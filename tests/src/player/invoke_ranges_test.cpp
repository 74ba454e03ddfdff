// The kept ranges through the command harness, with only real parts:
// GStreamer on a generated MP4, the ranges set by the command, the
// positions read from the player's "av-player-position" events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "invoke_client.hpp"
#include "player_media.hpp"
#include "testkit/testkit.hpp"

namespace brelvo {
namespace {

using nlohmann::json;

// The newline ends the request, so requests can be joined into one string and still be read one
// per line.
std::string req(const std::string& cmd, const json& args) {
  return json{{"cmd", cmd}, {"args", args}}.dump() + "\n";
}
const json kMain = {{"windowLabel", "main"}};
// Works on a copy, so kMain stays as it is; a key in `more` replaces the same key of kMain.
json main_with(const json& more) {
  json a = kMain;
  a.update(more);
  return a;
}
// A wait line gets an answer of its own, so it takes a place in the numbering below just as a
// request does.
std::string wait_state(const json& until) {
  return json{{"wait", {{"cmd", "get_av_player_state"}, {"args", {{"windowLabel", "main"}}}, {"until", until}}}}
             .dump() +
         "\n";
}

TEST(PlayerRangesThroughTheHarness, TheCutPlaysWithoutItsCutsAndEndsAtTheLastRange) {
  testkit::TempDir tmp;
  auto clip = tmp / "clip.mp4";
  ASSERT_TRUE(player_test::write_test_video(clip, 4));
  // The kept parts last 0.7 s and 0.8 s of the 4 s clip; the cut between them runs from 0.8 to
  // 2.2.
  const json ranges = {{{"startSeconds", 0.1}, {"endSeconds", 0.8}}, {{"startSeconds", 2.2}, {"endSeconds", 3.0}}};
  std::string r;
  // The numbers at the line ends are indexes into `answers`. A line added or removed here shifts
  // the later ones, and the checks below must move with them.
  r += req("set_av_player_ranges", main_with({{"ranges", ranges}}));                        // 0: no player yet
  r += req("init_av_player", kMain);                                                // 1
  r += req("load_av_player_media", main_with({{"filePath", clip.string()}}));               // 2
  r += wait_state({{"isReadyToPlay", true}});                                               // 3
  r += req("set_av_player_ranges", main_with({{"ranges", ranges}}));                        // 4
  r += req("set_av_player_ranges",
           main_with({{"ranges", {{{"startSeconds", 1}, {"endSeconds", 0.5}}}}}));          // 5: refused
  r += req("set_av_player_playing", main_with({{"playing", true}}));                        // 6
  r += wait_state({{"isPlaying", true}});                                                   // 7
  r += wait_state({{"isPlaying", false}});                                                  // 8: at the last range's end
  r += req("get_av_player_state", kMain);                                           // 9
  r += req("destroy_av_player", kMain);                                             // 10

  auto run = testkit::run_brelvo_invoke(tmp / "data", r);
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_EQ(run->exit_code, 0) << run->stderr_text;
  std::vector<std::string> answers;
  std::vector<double> played;
  for (const std::string& line : run->lines) {
    // With exceptions off, a line that is not JSON gives a discarded value, and the test fails
    // showing that line.
    json j = json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    if (j.value("event", "") == "av-player-position") {
      EXPECT_EQ(j["payload"]["windowLabel"], "main");
      // Positions reported while paused are left out: a 0 from before the start would break the
      // lower bound checked below.
      if (j["payload"]["playing"] == true) played.push_back(j["payload"]["seconds"].get<double>());
      continue;
    }
    // Events and shell lines are no answers; counted as such, they would shift the indexes.
    if (j.contains("event") || j.contains("shell")) continue;
    answers.push_back(line);
  }
  ASSERT_EQ(answers.size(), 11u) << testing::PrintToString(answers);
  EXPECT_EQ(answers[0], R"({"error":"AVPlayer is not initialized for main"})");
  EXPECT_EQ(answers[4], R"({"ok":null})");
  EXPECT_EQ(answers[5], R"({"error":"A range to play must end after it starts"})");
  json end = json::parse(answers[9])["ok"];
  // The tolerance is one frame at 25 frames per second, 0.04 s.
  EXPECT_NEAR(end["currentTimeSeconds"].get<double>(), 3.0, 1.0 / 25) << answers[9];
  EXPECT_EQ(end["isPlaying"], false);
  ASSERT_FALSE(played.empty());
  int in_second = 0;
  for (double s : played) {
    // The cut is tested 0.1 s inside its edges, so a position of 0.85 just after the first range
    // still passes.
    EXPECT_FALSE(s > 0.9 && s < 2.1) << s << " lies in the cut: " << testing::PrintToString(played);
    EXPECT_FALSE(s < 0.04) << s << " lies before the first range";
    // The comparison adds 0 or 1. Three hits or more show that the second range was played
    // through, not just reached at its end.
    in_second += s >= 2.2 && s <= 3.05;
  }
  EXPECT_GE(in_second, 3) << testing::PrintToString(played);
}

}  // namespace
}  // namespace brelvo
