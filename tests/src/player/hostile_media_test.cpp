// Damaged media never freeze the player: a table of files ffmpeg writes and
// the test then mutates byte by byte (a WAV whose LIST chunk claims 0 bytes,
// on which GStreamer's reader once spun, among them: it now loads with its
// whole duration) goes through load, play and the next load in the command
// harness, and the next file always opens. Beneath it, the GStreamer player on WAVs whose
// LIST chunk is too short, played to their end, and on a file that
// never delivers a byte: the load deadline reports it, and letting the
// player go returns at once although its pipeline cannot stop.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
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
  double seconds = -1;  // its duration once loaded; below 0: whatever it is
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
      {"list_size_zero.wav", "wav", [&](std::string& b) { put_le32(b, at(b, "LIST") + 4, 0); }, Outcome::Ready,
       2.0},
      {"data_size_huge.wav", "wav", [&](std::string& b) { put_le32(b, at(b, "data") + 4, 0xFFFFFFFFu); },
       Outcome::Ready},
      {"header_only.wav", "wav", [](std::string& b) { b.resize(44); }, Outcome::Ready},
      {"empty.wav", "wav", [](std::string& b) { b.clear(); }, Outcome::Refused, 0},
      {"absurd_stts.mp4", "mp4", [&](std::string& b) { put_be32(b, at(b, "stts") + 8, 0xFFFFFFF0u); },
       Outcome::Ready},
      {"half.mp4", "mp4", [](std::string& b) { b.resize(b.size() / 2); }, Outcome::Refused, 0},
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
    r += req("get_av_player_state", {{"windowLabel", "main"}});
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
  // Each file's state once loaded (or refused), then the next file's.
  ASSERT_EQ(states.size(), 2 * table.size()) << run->stderr_text;
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    const json& damaged = states[2 * i];
    EXPECT_EQ(damaged["isReadyToPlay"], table[i].outcome == Outcome::Ready);
    if (table[i].seconds >= 0) {
      EXPECT_NEAR(damaged["durationSeconds"].get<double>(), table[i].seconds, 0.05);
    }
    const json& next_state = states[2 * i + 1];
    EXPECT_EQ(next_state["isReadyToPlay"], true);
    EXPECT_NEAR(next_state["durationSeconds"].get<double>(), 3.0, 0.05);
    EXPECT_EQ(next_state["naturalWidth"], 320.0);
  }
}

// What reaches a fake sound output on the clock: the bytes, and whether
// the end of the stream has come.
struct SoundCount {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> ended{false};
};

double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

GstElement* counting_sink(SoundCount& count) {
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", TRUE, "signal-handoffs", TRUE, nullptr);
  g_signal_connect(sink, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer* buffer, GstPad*, gpointer data) {
                     static_cast<SoundCount*>(data)->bytes += gst_buffer_get_size(buffer);
                   }),
                   &count);
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) static_cast<SoundCount*>(data)->ended = true;
        return GST_PAD_PROBE_OK;
      },
      &count, nullptr);
  gst_object_unref(pad);
  return sink;
}

// A WAV whose LIST chunk claims fewer bytes than its own list type made
// GStreamer's reader push empty buffers at one place for ever once playing
// (a core and a half busy, a duration of 0, no end of stream). Played
// through the player, every such header gives the whole tone, byte for
// byte as the sound file does, and ends. The wait gives up on a reader
// that has burnt 10 CPU-s: two seconds of sound played on the clock take a
// few hundredths of one, and the spinning reader burns more than one a
// second.
TEST(HostileMediaPlayer, AWaveWhoseListChunkIsTooShortPlaysItsSoundToTheEnd) {
  ASSERT_TRUE(platform::ensure_gstreamer());
  testkit::TempDir tmp;
  const fs::path wav = tmp / "tone.wav";
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=d=2", "-metadata", "title=tone", "-metadata", "artist=test"}, wav));
  const std::string sound = testkit::read_file(wav);
  const std::size_t list = sound.find("LIST");
  ASSERT_NE(list, std::string::npos);
  const std::size_t data = sound.find("data");
  ASSERT_NE(data, std::string::npos);
  const std::uint64_t sound_bytes = static_cast<unsigned char>(sound[data + 4]) |
                                    static_cast<unsigned char>(sound[data + 5]) << 8 |
                                    static_cast<unsigned char>(sound[data + 6]) << 16 |
                                    static_cast<std::uint64_t>(static_cast<unsigned char>(sound[data + 7])) << 24;
  ASSERT_EQ(sound_bytes, 2u * 44100u * 2u);

  struct Case {
    const char* name;
    std::function<void(std::string&)> mutate;
  };
  const std::vector<Case> table = {
      {"sound.wav", [](std::string&) {}},
      {"list_size_zero.wav", [&](std::string& b) { put_le32(b, list + 4, 0); }},
      {"list_size_three.wav", [&](std::string& b) { put_le32(b, list + 4, 3); }},
      {"adtl_list_size_zero.wav",
       [&](std::string& b) {
         put_le32(b, list + 4, 0);
         b.replace(list + 8, 4, "adtl");
       }},
      {"list_entry_runs_past_the_end.wav",
       [&](std::string& b) {
         put_le32(b, list + 4, 0);
         put_le32(b, list + 16, 0x7FFFFFF0u);
       }},
  };

  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    std::string bytes = sound;
    c.mutate(bytes);
    testkit::write_file(tmp / c.name, bytes);
    SoundCount count;
    std::vector<std::string> errors;
    auto player = std::make_unique<platform::GstNativePlayer>(
        (tmp / c.name).string(), nullptr, counting_sink(count), ctx,
        [&](const std::string& m) { errors.push_back(m); });
    ASSERT_TRUE(player_test::run_until(ctx, [&] { return player->ready_to_play() || !errors.empty(); },
                                       std::chrono::seconds(60)));
    ASSERT_TRUE(errors.empty()) << errors.front();
    EXPECT_NEAR(player->duration(), 2.0, 1e-3);
    const double cpu_at_play = process_cpu_seconds();
    player->play();
    ASSERT_TRUE(player_test::run_until(
        ctx, [&] { return count.ended || !errors.empty() || process_cpu_seconds() - cpu_at_play > 10.0; },
        std::chrono::seconds(60)));
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(count.ended) << "CPU-s since the play: " << process_cpu_seconds() - cpu_at_play;
    EXPECT_EQ(count.bytes.load(), sound_bytes);
    player.reset();
  }
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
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
