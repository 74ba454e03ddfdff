// The player and notification commands through the command harness, with
// only real parts: GStreamer on a generated MP4, libnotify on a private
// session bus with a test notification service, and without one.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "invoke_client.hpp"
#include "player_media.hpp"
#include "testkit/testkit.hpp"

namespace brelvo {
namespace {

using nlohmann::json;

// Builds one request as a single line of JSON, ended by the newline that separates it from the
// next. Each request is answered by one line in the order sent, which is what lets the tests below
// look answers up by index.
std::string req(const std::string& cmd, const json& args) {
  return json{{"cmd", cmd}, {"args", args}}.dump() + "\n";
}
// A wait is a request too: it takes up an index and is answered by a "waited" line once the
// player's state holds the values in `until`. That line carries no state, so a test that wants the
// values sends get_av_player_state after it.
std::string wait_state(const json& until) {
  return json{{"wait", {{"cmd", "get_av_player_state"}, {"args", {{"windowLabel", "main"}}}, {"until", until}}}}
             .dump() +
         "\n";
}
const json kMain = {{"windowLabel", "main"}};
// Works on a copy, so `kMain` stays as it is for the other requests. A key in `more` that is
// already present replaces the old value.
json main_with(const json& more) {
  json a = kMain;
  a.update(more);
  return a;
}

// Lines that are neither a workspace watcher's events nor the player's
// position reports.
std::vector<std::string> answers(const std::vector<std::string>& lines) {
  // How many of these lines arrive depends on timing, so they have to go before answers can be
  // found by index. The av-player-error event is kept; a test that expects one takes it out
  // itself.
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    // The match is on text anywhere in the line, so an answer that quoted either name would be
    // dropped as well and shift the ones after it.
    if (l.find("workspace-tree-changed") == std::string::npos && l.find("av-player-position") == std::string::npos) {
      out.push_back(l);
    }
  }
  return out;
}

// A line without "ok" fails the test but does not stop it: null comes back, and the caller's own
// checks then run on null. {"ok":null} gives null too, without a failure.
json ok_of(const std::string& line) {
  json j = json::parse(line);
  EXPECT_TRUE(j.contains("ok")) << line;
  return j.value("ok", json());
}

// The whole script is built first and sent in one run, so no request can depend on an earlier
// answer. The number behind each request is its index in `l` below; a request added in the middle
// moves every later number and the expected count.
TEST(PlayerThroughTheHarness, StateTransitionsOnAGeneratedVideo) {
  testkit::TempDir tmp;
  auto clip = tmp / "clip.mp4";
  ASSERT_TRUE(player_test::write_test_video(clip, 4));
  std::string r;
  r += req("get_av_player_state", kMain);                                             // 0
  r += req("init_av_player", {{"windowLabel", "nowhere"}});                           // 1
  r += req("init_av_player", kMain);                                                  // 2
  // A second init of the same window is answered like the first, not with an error.
  r += req("init_av_player", kMain);                                                  // 3
  r += req("get_av_player_state", kMain);                                             // 4
  // The player exists here but has no media yet, which gives a different error from the one for a
  // window without a player.
  r += req("seek_av_player", main_with({{"seconds", 1}}));                            // 5
  r += req("load_av_player_media", main_with({{"filePath", clip.string()}}));         // 6
  // The load's ok does not mean the file is ready, as the missing file at 26 gets the same answer.
  // Without this wait the state at 8 could be read before duration and size are known.
  r += wait_state({{"isReadyToPlay", true}});                                         // 7
  r += req("get_av_player_state", kMain);                                             // 8
  r += req("seek_av_player", main_with({{"seconds", 1.5}}));                          // 9
  r += req("set_av_player_rate", main_with({{"rate", 2}}));                           // 10
  // Volume is held between 0 and 1: 1.5 reads back as 1.0 at 12, and the -1 at 13 reads back as
  // 0.0 at 14.
  r += req("set_av_player_volume", main_with({{"volume", 1.5}}));                     // 11
  r += req("get_av_player_state", kMain);                                             // 12
  r += req("set_av_player_volume", main_with({{"volume", -1}}));                      // 13
  r += req("get_av_player_state", kMain);                                             // 14
  r += req("set_av_player_playing", main_with({{"playing", true}}));                  // 15
  // Read while the clip still runs: from 1.5 s to the end at 4 s at rate 2 leaves about 1.25 s of
  // real time.
  r += req("get_av_player_state", kMain);                                             // 16
  r += wait_state({{"isPlaying", false}});                                            // 17: played to the end
  r += req("get_av_player_state", kMain);                                             // 18
  r += req("set_av_player_margin_ratio", main_with({{"ratio", {0.1, 0.1, 0.2, 0}}})); // 19
  // Three numbers where four are needed: the command refuses its arguments.
  r += req("set_av_player_margin_ratio", main_with({{"ratio", {0.1, 0.1, 0.2}}}));    // 20
  // Volume is 0 and the rate 2 at this point, both away from their defaults, so the state at 23
  // shows that the load reset them.
  r += req("load_av_player_media", main_with({{"filePath", clip.string()}}));         // 21
  r += wait_state({{"isReadyToPlay", true}});                                         // 22
  r += req("get_av_player_state", kMain);                                             // 23
  // A negative position reads back as 0 at 25.
  r += req("seek_av_player", main_with({{"seconds", -5}}));                           // 24
  r += req("get_av_player_state", kMain);                                             // 25
  r += req("load_av_player_media", main_with({{"filePath", (tmp / "gone.mp4").string()}}));  // event + 26
  // Holds the script until the error has been reported, so the state at 28 is the one after the
  // failure.
  r += json{{"wait", {{"event", "av-player-error"}, {"count", 1}}}}.dump() + "\n";            // 27
  r += req("get_av_player_state", kMain);                                             // 28
  r += req("destroy_av_player", kMain);                                               // 29
  // Destroying a window's player twice is no error, while using it afterwards (31) is.
  r += req("destroy_av_player", kMain);                                               // 30
  r += req("set_av_player_playing", main_with({{"playing", true}}));                  // 31

  auto run = testkit::run_brelvo_invoke(tmp / "data", r);
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_EQ(run->exit_code, 0) << run->stderr_text;
  std::vector<std::string> l = answers(run->lines);
  // The error event comes from the player's bus: after the load's answer, or
  // before it.
  std::string event_line;
  for (auto it = l.begin(); it != l.end(); ++it) {
    // Only a line that begins with the event matches; the wait's own answer also names
    // av-player-error but begins with "waited", so it stays at its index.
    if (it->rfind(R"({"event":"av-player-error")", 0) == 0) {
      event_line = *it;
      // `erase` invalidates the iterator, so the loop has to end here. Just one event is taken
      // out; a second would stay in and fail the count below.
      l.erase(it);
      break;
    }
  }
  // Stops the test on a wrong count, since the lookups below would hit the wrong lines or run past
  // the end.
  ASSERT_EQ(l.size(), 32u) << testing::PrintToString(l) << run->stderr_text;

  EXPECT_EQ(l[0], R"({"error":"AVPlayer is not initialized for main"})");
  EXPECT_EQ(l[1], R"({"error":"Window not found: nowhere"})");
  EXPECT_EQ(l[2], R"({"ok":null})");
  EXPECT_EQ(l[3], R"({"ok":null})");
  // Compared as text, so the order of the keys and the way numbers are written (0.0, not 0) are
  // checked along with the values.
  EXPECT_EQ(l[4],
            R"({"ok":{"isReadyToPlay":false,"durationSeconds":0.0,"currentTimeSeconds":0.0,"isPlaying":false,)"
            R"("volume":0.75,"playbackRate":1.0,"naturalWidth":0.0,"naturalHeight":0.0}})");
  EXPECT_EQ(l[5], R"({"error":"AVPlayer pointer was null"})");
  EXPECT_EQ(l[6], R"({"ok":null})");
  EXPECT_EQ(l[7], R"({"waited":"get_av_player_state"})");
  json ready = ok_of(l[8]);
  EXPECT_NEAR(ready["durationSeconds"].get<double>(), 4.0, 0.05);
  EXPECT_EQ(ready["currentTimeSeconds"], 0.0);
  EXPECT_EQ(ready["isPlaying"], false);
  EXPECT_EQ(ready["volume"], 0.75);
  EXPECT_EQ(ready["naturalWidth"], 320.0);
  EXPECT_EQ(ready["naturalHeight"], 180.0);
  // Exact seek; the rate set while paused is kept and does not start playback.
  json paused = ok_of(l[12]);
  EXPECT_NEAR(paused["currentTimeSeconds"].get<double>(), 1.5, 1e-6);
  EXPECT_EQ(paused["isPlaying"], false);
  EXPECT_EQ(paused["playbackRate"], 2.0);
  EXPECT_EQ(paused["volume"], 1.0);
  EXPECT_EQ(ok_of(l[14])["volume"], 0.0);
  json playing = ok_of(l[16]);
  EXPECT_EQ(playing["isPlaying"], true);
  EXPECT_EQ(playing["playbackRate"], 2.0);
  EXPECT_EQ(l[17], R"({"waited":"get_av_player_state"})");
  json ended = ok_of(l[18]);
  EXPECT_NEAR(ended["currentTimeSeconds"].get<double>(), ended["durationSeconds"].get<double>(), 0.1);
  EXPECT_EQ(ended["playbackRate"], 2.0);
  EXPECT_EQ(l[19], R"({"ok":null})");
  EXPECT_EQ(l[20].rfind(R"({"error":"invalid args `ratio` for command `set_av_player_margin_ratio`)", 0), 0u) << l[20];
  // A new load: paused at the start, volume and rate back to their defaults.
  json reloaded = ok_of(l[23]);
  EXPECT_EQ(reloaded["currentTimeSeconds"], 0.0);
  EXPECT_EQ(reloaded["isPlaying"], false);
  EXPECT_EQ(reloaded["volume"], 0.75);
  EXPECT_EQ(reloaded["playbackRate"], 1.0);
  EXPECT_EQ(ok_of(l[25])["currentTimeSeconds"], 0.0);
  // A file GStreamer cannot play: the event, and an item that is never ready.
  ASSERT_FALSE(event_line.empty());
  json event = json::parse(event_line);
  EXPECT_EQ(event["payload"]["windowLabel"], "main");
  EXPECT_EQ(event["payload"]["filePath"], (tmp / "gone.mp4").string());
  // The wording is left open; it only has to say something.
  EXPECT_FALSE(event["payload"]["message"].get<std::string>().empty());
  EXPECT_EQ(l[26], R"({"ok":null})");
  EXPECT_EQ(l[27], R"({"waited":"av-player-error","count":1})");
  EXPECT_EQ(ok_of(l[28])["isReadyToPlay"], false);
  EXPECT_EQ(l[29], R"({"ok":null})");
  EXPECT_EQ(l[30], R"({"ok":null})");
  EXPECT_EQ(l[31], R"({"error":"AVPlayer is not initialized for main"})");
}

// A range stops in the player itself, within one frame (25 per second) of
// its end, at rate 1 and at rate 2; a play after it goes on to the file's
// end, and a seek drops the range's stop.
TEST(PlayerThroughTheHarness, ARangeStopsAtItsEndInThePlayerItself) {
  testkit::TempDir tmp;
  auto clip = tmp / "clip.mp4";
  ASSERT_TRUE(player_test::write_test_video(clip, 4));
  const json range = main_with({{"startSeconds", 0.5}, {"endSeconds", 1.25}});
  std::string r;
  r += req("init_av_player", kMain);                                                   // 0
  r += req("load_av_player_media", main_with({{"filePath", clip.string()}}));          // 1
  r += wait_state({{"isReadyToPlay", true}});                                          // 2
  r += req("play_av_player_range", range);                                             // 3
  r += req("get_av_player_state", kMain);                                              // 4
  // No pause is sent, so playback can only have ended by itself: at 1.25 s if the range holds, at
  // 4 s if not, which the state at 6 tells apart.
  r += wait_state({{"isPlaying", false}});                                             // 5
  r += req("get_av_player_state", kMain);                                              // 6
  r += req("set_av_player_rate", main_with({{"rate", 2}}));                            // 7
  r += req("play_av_player_range", main_with({{"startSeconds", 1.5}, {"endSeconds", 2.75}}));  // 8
  r += wait_state({{"isPlaying", false}});                                             // 9
  r += req("get_av_player_state", kMain);                                              // 10
  // Starts from where the second range stopped, near 2.75 s, with no seek in between.
  r += req("set_av_player_playing", main_with({{"playing", true}}));                   // 11
  r += req("get_av_player_state", kMain);                                              // 12
  r += wait_state({{"isPlaying", false}});                                             // 13
  r += req("get_av_player_state", kMain);                                              // 14
  // A plain seek after a range: playback goes on to the file's end.
  r += req("set_av_player_rate", main_with({{"rate", 1}}));                            // 15
  r += req("play_av_player_range", main_with({{"startSeconds", 2.5}, {"endSeconds", 2.8}}));  // 16
  // Lands beyond the range's end at 2.8 s while the range is playing. Playback goes on without a
  // new play, and the state at 19 must be near 4 s; a stop still in force would leave it well
  // short of that.
  r += req("seek_av_player", main_with({{"seconds", 3.2}}));                           // 17
  r += wait_state({{"isPlaying", false}});                                             // 18
  r += req("get_av_player_state", kMain);                                              // 19
  // The end lies before the start, so the range is refused.
  r += req("play_av_player_range", main_with({{"startSeconds", 2}, {"endSeconds", 1}}));  // 20
  r += req("destroy_av_player", kMain);                                                // 21

  auto run = testkit::run_brelvo_invoke(tmp / "data", r);
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_EQ(run->exit_code, 0) << run->stderr_text;
  std::vector<std::string> l = answers(run->lines);
  ASSERT_EQ(l.size(), 22u) << testing::PrintToString(l) << run->stderr_text;
  // 0.04 s, so the first range may stop anywhere from 1.21 to 1.29 s.
  constexpr double kFrame = 1.0 / 25;
  EXPECT_EQ(l[3], R"({"ok":null})");
  EXPECT_EQ(ok_of(l[4])["isPlaying"], true);
  json first = ok_of(l[6]);
  EXPECT_NEAR(first["currentTimeSeconds"].get<double>(), 1.25, kFrame) << l[6];
  json fast = ok_of(l[10]);
  EXPECT_NEAR(fast["currentTimeSeconds"].get<double>(), 2.75, kFrame) << l[10];
  EXPECT_EQ(fast["playbackRate"], 2.0);
  // On from the range's end.
  json on = ok_of(l[12]);
  EXPECT_EQ(on["isPlaying"], true) << l[12];
  // Allows the same one frame, as the range may have stopped slightly before 2.75 s; a restart
  // from the beginning of the file or of the range would fall below it.
  EXPECT_GE(on["currentTimeSeconds"].get<double>(), 2.75 - kFrame) << l[12];
  json end = ok_of(l[14]);
  EXPECT_NEAR(end["currentTimeSeconds"].get<double>(), end["durationSeconds"].get<double>(), 0.1) << l[14];
  json sought = ok_of(l[19]);
  EXPECT_NEAR(sought["currentTimeSeconds"].get<double>(), sought["durationSeconds"].get<double>(), 0.1) << l[19];
  EXPECT_EQ(l[20], R"({"error":"A range to play must end after it starts"})");
  EXPECT_EQ(l[21], R"({"ok":null})");
}

// Runs the harness under the session bus program, with `daemon` as the notification service or
// "none" for a bus without one. The result holds the harness's answers and whatever the service
// printed, in one list. The requests go through a file beside `data`, so a second call with the
// same parent directory overwrites the first one's.
std::vector<std::string> on_session_bus(const std::filesystem::path& data, const std::string& daemon,
                                        const std::string& requests) {
  testkit::write_file(data.parent_path() / "requests.jsonl", requests);
  auto out = process::run_capture({BRELVO_SESSION_BUS, daemon, BRELVO_INVOKE_PATH, data.string(),
                                   (data.parent_path() / "requests.jsonl").string()});
  EXPECT_TRUE(out.ok()) << out.error();
  // Without a result there is no output to read; the empty list then fails the caller's count. A
  // nonzero exit code is only recorded, and the lines are still returned.
  if (!out.ok()) return {};
  EXPECT_EQ(out->status.code, 0) << out->stderr_text;
  std::vector<std::string> lines;
  std::istringstream in(out->stdout_text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.find("workspace-tree-changed") == std::string::npos) lines.push_back(line);
  }
  return lines;
}

TEST(NotificationsThroughTheHarness, ATestServiceOnTheSessionBusReceivesThem) {
  testkit::TempDir tmp;
  std::string r = req("send_native_notification", {{"title", "Export finished"}, {"body", "clip.mp4 is ready"}}) +
                  req("send_native_notification", {{"title", ""}, {"body", nullptr}}) +
                  req("send_native_notification", {{"title", "导出完成"}}) +
                  req("send_native_notification", {{"title", "Empty body"}, {"body", ""}}) +
                  req("send_native_notification", {{"body", "no title"}});
  auto lines = on_session_bus(tmp / "data", BRELVO_NOTIFICATION_DAEMON, r);
  // Five answers, then the service's lines for the four notifications that were sent.
  ASSERT_EQ(lines.size(), 9u) << testing::PrintToString(lines);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(lines[i], R"({"ok":null})") << i;
  EXPECT_EQ(lines[4].rfind(R"({"error":"invalid args `title` for command `send_native_notification`)", 0), 0u);
  EXPECT_EQ(lines[5], R"(daemon: {"app":"com.quornit.brelvo","body":"clip.mp4 is ready","summary":"Export finished"})");
  EXPECT_EQ(lines[6], R"(daemon: {"app":"com.quornit.brelvo","body":"","summary":""})");
  EXPECT_EQ(lines[7], R"(daemon: {"app":"com.quornit.brelvo","body":"","summary":"导出完成"})");
  EXPECT_EQ(lines[8], R"(daemon: {"app":"com.quornit.brelvo","body":"","summary":"Empty body"})");
}

TEST(NotificationsThroughTheHarness, WithoutAServiceTheAnswerIsAnError) {
  testkit::TempDir tmp;
  auto lines = on_session_bus(tmp / "data", "none", req("send_native_notification", {{"title", "Done"}}));
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0],
            R"({"error":"Failed to send notification: no notification service is running on the session bus"})");
  // And without a session bus at all.
  auto run = testkit::run_brelvo_invoke(tmp / "data2", req("send_native_notification", {{"title", "Done"}}));
  ASSERT_TRUE(run.ok()) << run.error();
  auto l = answers(run->lines);
  ASSERT_EQ(l.size(), 1u);
  // Only the beginning is compared, as the reason after the colon is not fixed here.
  EXPECT_EQ(l[0].rfind(R"({"error":"Failed to send notification: no session bus: )", 0), 0u) << l[0];
}

}  // namespace
}  // namespace brelvo
