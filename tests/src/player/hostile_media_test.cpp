// Damaged media never freeze the player: a table of files ffmpeg writes and
// the test then mutates byte by byte (a WAV whose LIST chunk claims 0 bytes,
// whose sinks stay in preroll while a streaming thread spins, among them)
// goes through load, play and the next load in the command harness, and the
// next file always opens. Beneath it, the GStreamer player on a file that
// never delivers a byte: the load deadline reports it, and letting the
// player go returns at once although its pipeline cannot stop.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "invoke_client.hpp"
#include "platform/gtk/media/gst_player.hpp"
#include "player_media.hpp"
#include "testkit/testkit.hpp"

namespace brelvo {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

void put_le32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_be32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}

bool ffmpeg(const std::vector<std::string>& args, const fs::path& out) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(out.string());
  auto r = process::run_capture(argv);
  return r.ok() && r->status.success();
}

// What the player makes of a file: ready to play, or an "av-player-error".
enum class Outcome { Ready, Refused };

struct Mutation {
  const char* name;
  const char* source;  // "wav" (with a LIST chunk), "mp4" or "mp3"
  std::function<void(std::string&)> mutate;
  Outcome outcome;
};

std::string req(const std::string& cmd, const json& args) { return json{{"cmd", cmd}, {"args", args}}.dump() + "\n"; }
std::string wait_state(const json& until) {
  return json{{"wait", {{"cmd", "get_av_player_state"}, {"args", {{"windowLabel", "main"}}}, {"until", until}}}}
             .dump() +
         "\n";
}
json main_with(const json& more) {
  json a = {{"windowLabel", "main"}};
  a.update(more);
  return a;
}

TEST(HostileMediaThroughTheHarness, EveryDamagedFileLoadsPlaysAndTheNextFileOpens) {
  testkit::TempDir tmp;
  const fs::path wav = tmp / "tone.wav";
  const fs::path mp4 = tmp / "clip.mp4";
  const fs::path mp3 = tmp / "tone.mp3";
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=d=2", "-metadata", "title=tone", "-metadata", "artist=test"}, wav));
  ASSERT_TRUE(player_test::write_test_video(mp4, 2));
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=d=2", "-c:a", "libmp3lame"}, mp3));
  const fs::path next = tmp / "next.mp4";
  ASSERT_TRUE(player_test::write_test_video(next, 3, "blue"));

  auto at = [](const std::string& bytes, const char* tag) {
    const std::size_t i = bytes.find(tag);
    EXPECT_NE(i, std::string::npos) << tag;
    return i;
  };
  const std::vector<Mutation> table = {
      {"list_size_zero.wav", "wav", [&](std::string& b) { put_le32(b, at(b, "LIST") + 4, 0); }, Outcome::Ready},
      {"data_size_huge.wav", "wav", [&](std::string& b) { put_le32(b, at(b, "data") + 4, 0xFFFFFFFFu); },
       Outcome::Ready},
      {"header_only.wav", "wav", [](std::string& b) { b.resize(44); }, Outcome::Ready},
      {"empty.wav", "wav", [](std::string& b) { b.clear(); }, Outcome::Refused},
      {"absurd_stts.mp4", "mp4", [&](std::string& b) { put_be32(b, at(b, "stts") + 8, 0xFFFFFFF0u); },
       Outcome::Ready},
      {"half.mp4", "mp4", [](std::string& b) { b.resize(b.size() / 2); }, Outcome::Refused},
      {"flipped.mp3", "mp3",
       [](std::string& b) {
         for (std::size_t i = b.size() / 3; i < b.size() / 3 + 200; ++i) b[i] = static_cast<char>(~b[i]);
       },
       Outcome::Ready},
  };

  std::string r = req("init_av_player", {{"windowLabel", "main"}});
  int refused = 0;
  for (const Mutation& m : table) {
    const fs::path source = std::string(m.source) == "wav" ? wav : std::string(m.source) == "mp4" ? mp4 : mp3;
    std::string bytes = testkit::read_file(source);
    m.mutate(bytes);
    testkit::write_file(tmp / m.name, bytes);
    r += req("load_av_player_media", main_with({{"filePath", (tmp / m.name).string()}}));
    if (m.outcome == Outcome::Ready) {
      r += wait_state({{"isReadyToPlay", true}});
    } else {
      r += json{{"wait", {{"event", "av-player-error"}, {"count", ++refused}}}}.dump() + "\n";
    }
    r += req("set_av_player_playing", main_with({{"playing", true}}));
    r += req("seek_av_player", main_with({{"seconds", 0.5}}));
    // The next file opens, whatever the damaged one's pipeline is doing.
    r += req("load_av_player_media", main_with({{"filePath", next.string()}}));
    r += wait_state({{"isReadyToPlay", true}});
    r += req("get_av_player_state", {{"windowLabel", "main"}});
  }
  r += req("destroy_av_player", {{"windowLabel", "main"}});

  auto run = testkit::run_brelvo_invoke(tmp / "data", r);
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_EQ(run->exit_code, 0) << run->stderr_text;
  std::vector<json> states;
  int errors = 0;
  for (const std::string& line : run->lines) {
    json j = json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    if (j.contains("waited")) continue;
    if (j.contains("event")) {
      if (j["event"] == "av-player-error") ++errors;
      continue;
    }
    if (j.contains("shell")) continue;
    ASSERT_TRUE(j.contains("ok")) << line;
    if (j["ok"].is_object()) states.push_back(j["ok"]);
  }
  EXPECT_EQ(errors, refused);
  ASSERT_EQ(states.size(), table.size()) << run->stderr_text;
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(states[i]["isReadyToPlay"], true);
    EXPECT_NEAR(states[i]["durationSeconds"].get<double>(), 3.0, 0.05);
    EXPECT_EQ(states[i]["naturalWidth"], 320.0);
  }
}

TEST(HostileMediaPlayer, AFileThatNeverLoadsIsReportedAndLetGoWithoutBlocking) {
  ASSERT_TRUE(platform::ensure_gstreamer());
  testkit::TempDir tmp;
  // A pipe with a writer that never writes: the pipeline's reader blocks,
  // its first frame never comes, and stopping it would wait for the read.
  const fs::path fifo = tmp / "silent.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  std::vector<std::string> errors;
  {
    auto silent = std::make_unique<platform::GstNativePlayer>(
        fifo.string(), nullptr, gst_element_factory_make("fakesink", nullptr), ctx,
        [&](const std::string& m) { errors.push_back(m); }, true, std::chrono::milliseconds(500));
    ASSERT_TRUE(player_test::run_until(ctx, [&] { return !errors.empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(errors, std::vector<std::string>{"The file did not load within 1 s"});
    EXPECT_FALSE(silent->ready_to_play());
    silent.reset();  // returns: the pipeline stops on a thread of its own

    const fs::path clip = tmp / "clip.mp4";
    ASSERT_TRUE(player_test::write_test_video(clip, 1));
    auto next = std::make_unique<platform::GstNativePlayer>(
        clip.string(), nullptr, gst_element_factory_make("fakesink", nullptr), ctx,
        [&](const std::string& m) { errors.push_back(m); });
    ASSERT_TRUE(player_test::run_until(ctx, [&] { return next->ready_to_play(); }, std::chrono::seconds(60)));
    EXPECT_EQ(errors.size(), 1u);
  }
  ::close(writer);  // the reader ends, and so does the old pipeline
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
}

}  // namespace
}  // namespace brelvo
