// Timelines and clips sent to a real plug-in peer over the real socket
// server on the loopback interface.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <future>
#include <limits>
#include <mutex>

#include "common/app_context.hpp"
#include "core/server/davinci_records.hpp"
#include "plugin_peer.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::server {
namespace {

namespace fs = std::filesystem;
using testkit::PluginPeer;

// Server and peers are given the same token.
constexpr const char* kToken = "token-0123456789abcdef0123456789abcdef";

// A running server with its own data folder. events and app are declared before state so that they
// outlive it: the server is started with a pointer to app, and app points at events.
struct Server {
  RecordingEventSink events;
  AppContext app;
  std::shared_ptr<SocketServerState> state;
  testkit::TempDir data;
  fs::path subtitles() const { return subtitle_directory(data.path()); }
  Server() {
    app.events = &events;
    ServerOptions o;
    // A short idle sleep keeps the tests quick. The reply time-out is long, so that a slow machine
    // does not trip it and a wait that ends early can be told from one that ran out.
    o.idle_sleep = std::chrono::milliseconds(5);
    o.reply_timeout = std::chrono::milliseconds(10000);
    // Port 0 lets the system pick a free port, so two servers can run side by side in one test.
    // Peers read the real port from state->port().
    auto s = SocketServerState::start(&app, 0, kToken, o);
    // An ASSERT macro returns from the function it stands in and cannot be used in a constructor,
    // hence EXPECT.
    EXPECT_TRUE(s.ok()) << s.error();
    state = *s;
  }
  // Waits until `n` plug-ins are ready.
  void wait_ready(std::size_t n) {
    // Polls for at most 500 times 10 ms, about five seconds, and stops as soon as enough plug-ins
    // are ready.
    for (int i = 0; i < 500 && state->ready_clients().size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The count must match exactly, so a plug-in too many fails as well. A failed ASSERT leaves
    // only this helper; the calling test is marked as failed but runs on.
    ASSERT_EQ(state->ready_clients().size(), n);
  }
};

// The clip's text is made from its start time; the tests that use it do not compare that text.
DavinciClip clip(double start, double end, std::vector<DavinciSubtitle> subs = {}) {
  return DavinciClip{start, end, "clip " + std::to_string(start), std::move(subs)};
}

std::vector<DavinciClip> clips(int n, bool with_subtitles) {
  std::vector<DavinciClip> out;
  for (int i = 0; i < n; ++i) {
    const double s = i * 10.0;
    std::vector<DavinciSubtitle> subs;
    if (with_subtitles) subs.push_back({s + 1.0, s + 3.0, "Line " + std::to_string(i) + "."});
    out.push_back(clip(s, s + 5.0, subs));
  }
  return out;
}

// Every ordered comparison with NaN is false, so a check such as end <= start lets it pass. The
// range checks therefore have to test for finite numbers as well.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(DavinciTimeline, RequestsAreCheckedBeforeAnythingIsSent) {
  Server srv;
  // A plug-in is connected and ready, so the refusals below come from the request and not from a
  // missing connection.
  PluginPeer peer(srv.state->port(), kToken);
  ASSERT_TRUE(peer.ready());
  srv.wait_ready(1);
  struct Case {
    const char* what;
    DavinciCreateTimelineRequest request;
    const char* error;
  };
  // Placed ahead of a bad range in one case, to show that highlights after the first are checked
  // too.
  const DavinciTimelineHighlight good{"/media/a.mp4", 1.0, 2.0};
  // The infinite end lies after its start, so comparing the two would not catch it. An equal start
  // and end counts as an empty range.
  const Case cases[] = {
      {"blank name", {"  ", {good}}, "Enter a DaVinci timeline name"},
      {"no highlights", {"T", {}}, "Select at least one highlight before sending to DaVinci"},
      {"blank before the slash", {"T", {{" /media/a.mp4", 1, 2}}}, "The source media path must be an absolute path"},
      {"relative path", {"T", {{"media/a.mp4", 1, 2}}}, "The source media path must be an absolute path"},
      {"empty range", {"T", {good, {"/a", 2, 2}}}, "A selected highlight has an invalid time range"},
      {"negative in", {"T", {{"/a", -1, 2}}}, "A selected highlight has an invalid time range"},
      {"not finite", {"T", {{"/a", 0, kNaN}}}, "A selected highlight has an invalid time range"},
      {"infinite", {"T", {{"/a", 0, std::numeric_limits<double>::infinity()}}},
       "A selected highlight has an invalid time range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = create_timeline(*srv.state, c.request);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // Gives a message sent by mistake time to arrive before the peer's list is checked; the server's
  // idle sleep is only 5 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(peer.received().empty());
}

TEST(DavinciTimeline, OneMessageReachesEveryReadyPlugin) {
  Server srv;
  // The request is valid, so the missing plug-in is the only cause. A timeline sent to nobody is
  // an error, not a success with a client count of zero.
  EXPECT_EQ(create_timeline(*srv.state, {"T", {{"/a.mp4", 0, 1}}}).error(),
            "The DaVinci plugin is not connected. Open the plugin and try again.");
  PluginPeer a(srv.state->port(), kToken);
  PluginPeer b(srv.state->port(), kToken);
  srv.wait_ready(2);
  // 0.5 and 2.25 have exact binary forms, so they can be compared with the parsed text below
  // without any tolerance.
  auto r = create_timeline(*srv.state, {"Cut 1", {{"/m/a.mp4", 0.5, 2.25}, {"/m/b.mp4", 3, 4}}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->client_count, 2u);
  EXPECT_EQ(r->clip_count, 2u);
  ASSERT_TRUE(a.wait_for(1));
  ASSERT_TRUE(b.wait_for(1));
  const nlohmann::json m = a.received()[0];
  EXPECT_EQ(m["method"], "create_timeline");
  EXPECT_TRUE(m["id"].is_number_unsigned());
  // Compares the whole object, so an extra key in params fails the test just as a missing one
  // does. The order of the keys does not matter.
  EXPECT_EQ(m["params"],
            nlohmann::json::parse(R"({"name":"Cut 1","highlights":[{"clipPath":"/m/a.mp4","inSeconds":0.5,)"
                                  R"("outSeconds":2.25},{"clipPath":"/m/b.mp4","inSeconds":3.0,"outSeconds":4.0}]})"));
  // Both plug-ins get the identical message, the id included: a broadcast uses one id for all its
  // receivers.
  EXPECT_EQ(b.received()[0], m);
}

TEST(DavinciClips, BroadcastSendsTwentyFiveClipsAsTenTenAndFive) {
  Server srv;
  PluginPeer a(srv.state->port(), kToken);
  PluginPeer b(srv.state->port(), kToken);
  srv.wait_ready(2);
  // The two flags at the end are compact_timeline and auto_add_subtitles. With the second one off,
  // the clips go to every ready plug-in; with it on, a single plug-in is chosen and its replies
  // are checked.
  DavinciInsertClipsRequest req{"/media/talk.mp4", clips(25, true), false, false};
  auto r = send_insert_clips(*srv.state, req, srv.subtitles());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->client_count, 2u);
  // Clips are counted once, not once per receiver: 25 clips to two plug-ins stay 25.
  EXPECT_EQ(r->clip_count, 25u);
  for (PluginPeer* p : {&a, &b}) {
    // The send may return before the peer has read everything, so wait for the three messages
    // before looking at them.
    ASSERT_TRUE(p->wait_for(3));
    const auto got = p->received();
    ASSERT_EQ(got.size(), 3u);
    std::vector<std::size_t> sizes;
    for (const auto& m : got) {
      EXPECT_EQ(m["method"], "append_highlights");
      EXPECT_EQ(m["params"]["sourceFilePath"], "/media/talk.mp4");
      EXPECT_EQ(m["params"]["compactTimeline"], false);
      EXPECT_EQ(m["params"]["autoAddSubtitles"], false);
      // In a broadcast no batch is tied to a timeline; only request mode passes on an id taken
      // from a reply.
      EXPECT_FALSE(m["params"].contains("timelineId"));
      sizes.push_back(m["params"]["clips"].size());
    }
    // A batch holds at most ten clips, so 25 are cut into 10, 10 and 5, in order.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 5}));
    EXPECT_LT(got[0]["id"].get<std::uint32_t>(), got[1]["id"].get<std::uint32_t>());
    // Index 4 of the third batch is clip 10 + 10 + 4 = 24, which starts at 24 * 10 = 240 seconds.
    EXPECT_EQ(got[2]["params"]["clips"][4]["startSeconds"], 240.0);
    EXPECT_EQ(got[0]["params"]["clips"][0]["subtitles"][0]["text"], "Line 0.");
  }
}

TEST(DavinciClips, ClipAndSubtitleRangesAreChecked) {
  Server srv;
  PluginPeer peer(srv.state->port(), kToken);
  srv.wait_ready(1);
  struct Case {
    const char* what;
    DavinciInsertClipsRequest request;
    const char* error;
  };
  // Clip faults and subtitle faults share this one message, so the error does not tell which of
  // the two was wrong.
  const char* range = "A selected highlight has an invalid time range";
  // A subtitle must lie within its clip, have some length and hold more than white space. For the
  // clip from 5 to 9, a subtitle starting at 4.5 and one ending at 9.5 both fail.
  const Case cases[] = {
      {"blank path", {"  ", clips(1, false)}, "The source media path must be an absolute path"},
      {"no clips", {"/a.mp4", {}}, "Select at least one highlight before sending to DaVinci"},
      {"clip end before start", {"/a.mp4", {clip(5, 4)}}, range},
      {"clip not finite", {"/a.mp4", {clip(kNaN, 4)}}, range},
      {"subtitle before its clip", {"/a.mp4", {clip(5, 9, {{4.5, 6, "x"}})}}, range},
      {"subtitle after its clip", {"/a.mp4", {clip(5, 9, {{6, 9.5, "x"}})}}, range},
      {"subtitle of no length", {"/a.mp4", {clip(5, 9, {{6, 6, "x"}})}}, range},
      {"subtitle of blanks", {"/a.mp4", {clip(5, 9, {{6, 7, " \n "}})}}, range},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = send_insert_clips(*srv.state, c.request, srv.subtitles());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // A path with a blank before its slash passes here and is sent as it is.
  auto r = send_insert_clips(*srv.state, {" /a.mp4", clips(1, false)}, srv.subtitles());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(peer.wait_for(1));
  // This is the first message the peer ever got, so none of the refused requests above sent
  // anything.
  EXPECT_EQ(peer.received()[0]["params"]["sourceFilePath"], " /a.mp4");
}

// A plug-in that inserts what it gets and maps each subtitle one second
// later on its timeline.
PluginPeer::Answer inserting(const nlohmann::json& m, const std::string& timeline = "tl-1") {
  // An import has no clips to map, so a plain confirmation is enough.
  if (m["method"] == "import_subtitles") return {{PluginPeer::reply(m["id"], {{"ok", true}})}};
  nlohmann::json subs = nlohmann::json::array();
  for (const auto& c : m["params"]["clips"]) {
    for (const auto& s : c["subtitles"]) {
      // The shift keeps source time and timeline time apart. A subtitle at 1 to 3 seconds comes
      // back as 2 to 4, so a file written from the source times would be noticed.
      subs.push_back({{"startSeconds", s["startSeconds"].get<double>() + 1},
                      {"endSeconds", s["endSeconds"].get<double>() + 1},
                      {"text", s["text"]}});
    }
  }
  // The sender compares inserted with the number of clips in the batch, so it has to be the real
  // count. The timeline id is handed back to the plug-in in the messages that follow.
  return {{PluginPeer::reply(m["id"], {{"ok", true},
                                       {"inserted", m["params"]["clips"].size()},
                                       {"timelineId", timeline},
                                       {"timelineSubtitles", subs}})}};
}

TEST(DavinciClips, RequestModeMapsSubtitlesAndImportsAPrivateSrtFile) {
  Server srv;
  const fs::path dir = srv.subtitles();
  // What the plug-in finds when it is asked to import the file.
  std::mutex seen;
  // Filled in by the peer's answer while the test thread is blocked in the send, hence the mutex
  // around these three.
  std::string srt;
  mode_t file_mode = 0;
  mode_t dir_mode = 0;
  PluginPeer first(srv.state->port(), kToken, [&](const nlohmann::json& m) {
    // The file has to be looked at here, before the reply goes out: once the import is confirmed
    // the sender deletes it.
    if (m["method"] == "import_subtitles") {
      std::lock_guard lock(seen);
      const fs::path f = m["params"]["filePath"].get<std::string>();
      struct stat st {};
      // The mask keeps the permission bits and drops the file type, which st_mode also holds.
      if (::stat(f.c_str(), &st) == 0) file_mode = st.st_mode & 0777;
      if (::stat(f.parent_path().c_str(), &st) == 0) dir_mode = st.st_mode & 0777;
      srt = testkit::read_file(f);
    }
    return inserting(m);
  });
  // The first peer must be ready before the second one connects. The connection order decides
  // which of them is chosen, so it cannot be left to chance.
  srv.wait_ready(1);
  PluginPeer second(srv.state->port(), kToken, [](const nlohmann::json& m) { return inserting(m); });
  srv.wait_ready(2);
  auto r = send_insert_clips(*srv.state, {"/media/talk.mp4", clips(25, true), true, true}, dir);
  ASSERT_TRUE(r.ok()) << r.error();
  // Only one plug-in is used in this mode, although two are ready.
  EXPECT_EQ(r->client_count, 1u);
  EXPECT_EQ(r->clip_count, 25u);
  const auto got = first.received();
  // Three batches for 25 clips, then one import for all their subtitles.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(second.received().empty());  // the longest-connected plug-in only
  // The first batch cannot name a timeline, because the id is known only from the reply to it. The
  // later batches and the import carry that id, so everything lands on the same timeline.
  EXPECT_FALSE(got[0]["params"].contains("timelineId"));
  EXPECT_EQ(got[1]["params"]["timelineId"], "tl-1");
  EXPECT_EQ(got[2]["params"]["timelineId"], "tl-1");
  EXPECT_EQ(got[2]["params"]["clips"].size(), 5u);
  EXPECT_EQ(got[0]["params"]["autoAddSubtitles"], true);
  ASSERT_EQ(got[3]["method"], "import_subtitles");
  EXPECT_EQ(got[3]["params"]["timelineId"], "tl-1");
  const fs::path file = got[3]["params"]["filePath"].get<std::string>();
  EXPECT_EQ(file.parent_path(), dir);
  EXPECT_EQ(file.extension(), ".srt");
  EXPECT_EQ(file.stem().string().size(), 36u);
  // Taken again to read what the peer's answer stored.
  std::lock_guard lock(seen);
  EXPECT_EQ(file_mode, 0600u);
  EXPECT_EQ(dir_mode, 0700u);
  // The plug-in acknowledged the import: the file is gone, the folder stays.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(srt.rfind("1\n00:00:02,000 --> 00:00:04,000\nLine 0\n\n2\n00:00:12,000 --> 00:00:14,000\nLine 1\n\n", 0), 0u)
      << srt;
  // Entries are numbered across all batches. The last subtitle, at 241 to 243 seconds, is mapped
  // to 242 to 244, which is 4:02 to 4:04.
  EXPECT_NE(srt.find("25\n00:04:02,000 --> 00:04:04,000\nLine 24\n\n"), std::string::npos);
}

TEST(DavinciClips, RequestModeWithoutSubtitlesWritesNoFile) {
  testkit::TempDir tmp;
  Server srv;
  PluginPeer peer(srv.state->port(), kToken, [](const nlohmann::json& m) { return inserting(m); });
  srv.wait_ready(1);
  // Neither b nor s exists yet, so a folder made too early would show up as b below.
  auto r = send_insert_clips(*srv.state, {"/a.mp4", clips(3, false), true, true}, tmp.path() / "b" / "s");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->client_count, 1u);
  EXPECT_EQ(r->clip_count, 3u);
  // One append and no import: without mapped lines there is nothing to write or to bring in.
  EXPECT_EQ(peer.received().size(), 1u);
  EXPECT_FALSE(fs::exists(tmp.path() / "b"));
}

TEST(DavinciClips, RepliesThatDoNotConfirmTheMappingFail) {
  struct Case {
    const char* what;
    // Makes the result for one message; call counts the messages this peer has answered, from 0.
    std::function<nlohmann::json(const nlohmann::json& m, int call)> result;
    int delivered;  // clips the plug-in had confirmed before the fault
  };
  // A reply that passes the checks. Each case changes one thing in it, so that this one thing is
  // the cause of the failure.
  auto base = [](const nlohmann::json& m) {
    nlohmann::json r = {{"ok", true},
                        {"inserted", m["params"]["clips"].size()},
                        {"timelineId", "tl"},
                        {"timelineSubtitles", nlohmann::json::array({{{"startSeconds", 1}, {"endSeconds", 2}, {"text", "a"}}})}};
    return r;
  };
  // The 15 clips go out as 10 and 5. A wrong inserted count confirms nothing, so 0 clips are
  // reported. Where the count is right but the id or the lines are bad, the first ten are already
  // in. A changed timeline id shows only in the second reply, after 10 + 5 = 15.
  const Case cases[] = {
      {"inserted differs", [&](auto& m, int) { auto r = base(m); r["inserted"] = 3; return r; }, 0},
      {"inserted negative", [&](auto& m, int) { auto r = base(m); r["inserted"] = -10; return r; }, 0},
      {"inserted as text", [&](auto& m, int) { auto r = base(m); r["inserted"] = "10"; return r; }, 0},
      {"empty timeline id", [&](auto& m, int) { auto r = base(m); r["timelineId"] = ""; return r; }, 10},
      {"timeline id changes", [&](auto& m, int call) { auto r = base(m); r["timelineId"] = call == 0 ? "a" : "b"; return r; }, 15},
      {"no mapped subtitles", [&](auto& m, int) { auto r = base(m); r.erase("timelineSubtitles"); return r; }, 10},
      {"mapped subtitles unreadable", [&](auto& m, int) { auto r = base(m); r["timelineSubtitles"] = {{{"text", "a"}}}; return r; }, 10},
      {"nothing mapped though asked", [&](auto& m, int) { auto r = base(m); r["timelineSubtitles"] = nlohmann::json::array(); return r; }, 10},
      {"a line mapped to 1e300 s", [&](auto& m, int) { auto r = base(m); r["timelineSubtitles"][0]["endSeconds"] = 1e300; return r; }, 10},
      {"a line mapped before 0", [&](auto& m, int) { auto r = base(m); r["timelineSubtitles"][0]["startSeconds"] = -1; return r; }, 10},
      {"more lines than were sent", [&](auto& m, int) {
         auto r = base(m);
         // One line from base and sixty copies make 61, far more than the 10 subtitles in the
         // first batch.
         for (int i = 0; i < 60; ++i) r["timelineSubtitles"].push_back(r["timelineSubtitles"][0]);
         return r;
       }, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Server srv;
    // Starts from 0 for each case, and is declared before the peer because the peer's answer
    // refers to it.
    int call = 0;
    PluginPeer peer(srv.state->port(), kToken, [&](const nlohmann::json& m) {
      return PluginPeer::Answer{{PluginPeer::reply(m["id"], c.result(m, call++))}};
    });
    srv.wait_ready(1);
    testkit::TempDir tmp;
    auto r = send_insert_clips(*srv.state, {"/a.mp4", clips(15, true), true, true}, tmp.path() / "x" / "y");
    ASSERT_FALSE(r.ok());
    const std::string plain = "Cannot confirm actual subtitle timeline positions; update the DaVinci plugin";
    // The count in brackets is added only when at least one clip was confirmed.
    EXPECT_EQ(r.error(), c.delivered == 0 ? plain
                                          : plain + " (" + std::to_string(c.delivered) +
                                                " of 15 clips had already been inserted)");
    // The subtitle folder is created only once all replies have been accepted, so a failed mapping
    // leaves no trace on disk.
    EXPECT_FALSE(fs::exists(tmp.path() / "x"));
  }
}

TEST(DavinciClips, RepliesWithOddIdsAreIgnoredUntilTheRightOneComes) {
  Server srv;
  PluginPeer peer(srv.state->port(), kToken, [](const nlohmann::json& m) {
    PluginPeer::Answer a = inserting(m);
    const std::string good = a.replies[0];
    const nlohmann::json result = nlohmann::json::parse(good)["result"];
    const std::uint64_t id = m["id"].get<std::uint64_t>();
    // The replies go out in this order with the good one last. Each of the others would end the
    // wait with a failure if it were taken for the answer. 2^32 + id becomes id when cut to 32
    // bits, and id + 0.5 becomes id when the fraction is dropped, so ids must be compared without
    // narrowing. A message with the right id still does not count if it lacks ok or is an event.
    a.replies = {
        PluginPeer::reply(std::to_string(id), {{"ok", false}, {"error", "string id"}}),
        PluginPeer::reply(-static_cast<std::int64_t>(id), {{"ok", false}, {"error", "negative id"}}),
        PluginPeer::reply(4294967296ull + id, {{"ok", false}, {"error", "id past 2^32"}}),
        PluginPeer::reply(static_cast<double>(id) + 0.5, {{"ok", false}, {"error", "fraction"}}),
        PluginPeer::reply(id + 1000, {{"ok", false}, {"error", "an id never sent"}}),
        nlohmann::json{{"id", id}, {"error", "no ok"}}.dump(),
        nlohmann::json{{"event", "progress"}, {"id", id}, {"ok", false}}.dump(),
        good,
    };
    return a;
  });
  srv.wait_ready(1);
  testkit::TempDir tmp;
  auto r = send_insert_clips(*srv.state, {"/a.mp4", clips(2, true), true, true}, tmp.path() / "b" / "s");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->clip_count, 2u);
}

TEST(DavinciClips, APluginDroppedWhileTheCallerWaitsFailsAtOnce) {
  Server srv;
  // No replies, and the second field makes the peer drop the connection.
  PluginPeer peer(srv.state->port(), kToken, [](const nlohmann::json&) { return PluginPeer::Answer{{}, true}; });
  srv.wait_ready(1);
  const auto began = std::chrono::steady_clock::now();
  auto r = send_insert_clips(*srv.state, {"/a.mp4", clips(2, true), true, true}, srv.subtitles());
  ASSERT_FALSE(r.ok());
  // A drop gives the same message as a time-out: in both cases the sender cannot know whether the
  // clips went in, so the user is told to look at the timeline.
  EXPECT_EQ(r.error(), "Timed out waiting for the DaVinci plugin; check the timeline before retrying");
  // Released by the drop, long before the reply time-out (10 s here).
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8));
}

TEST(DavinciClips, AFailedImportIsReportedAfterTheClipsWentIn) {
  Server srv;
  PluginPeer peer(srv.state->port(), kToken, [](const nlohmann::json& m) {
    // Only the import is refused; the clips before it are confirmed as usual.
    if (m["method"] == "import_subtitles") {
      return PluginPeer::Answer{{nlohmann::json{{"id", m["id"]}, {"ok", false}, {"error", "no subtitle track"}}.dump()}};
    }
    return inserting(m);
  });
  srv.wait_ready(1);
  testkit::TempDir tmp;
  auto r = send_insert_clips(*srv.state, {"/a.mp4", clips(1, true), true, true}, tmp.path() / "b" / "s");
  ASSERT_FALSE(r.ok());
  // The message itself says that the clips are in, so no count in brackets follows. The plug-in's
  // own error text is kept at the end.
  EXPECT_EQ(r.error(),
            "Clips were inserted, but automatic subtitle import failed: DaVinci plugin command failed: no subtitle track");
}

TEST(DavinciClips, ASendThatFailsPartWaySaysHowManyClipsWentIn) {
  Server srv;
  PluginPeer peer(srv.state->port(), kToken, [](const nlohmann::json& m) {
    // Only batches after the first carry a timelineId, so this peer takes the first ten clips and
    // refuses the second batch. That gives 10 of 25.
    if (m["params"].contains("timelineId")) {
      return PluginPeer::Answer{{nlohmann::json{{"id", m["id"]}, {"ok", false}, {"error", "the disk is full"}}.dump()}};
    }
    return inserting(m);
  });
  srv.wait_ready(1);
  auto r = send_insert_clips(*srv.state, {"/a.mp4", clips(25, true), true, true}, srv.subtitles());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "DaVinci plugin command failed: the disk is full (10 of 25 clips had already been inserted)");
  // A failure before anything went in says nothing of the kind.
  Server other;
  PluginPeer first(other.state->port(), kToken, [](const nlohmann::json& m) {
    return PluginPeer::Answer{{nlohmann::json{{"id", m["id"]}, {"ok", false}, {"error", "no timeline"}}.dump()}};
  });
  other.wait_ready(1);
  r = send_insert_clips(*other.state, {"/a.mp4", clips(25, true), true, true}, other.subtitles());
  ASSERT_FALSE(r.ok());
  // The very first batch was refused, so the count is 0 and the bracketed part is left out.
  EXPECT_EQ(r.error(), "DaVinci plugin command failed: no timeline");
}

// What a failed import or a killed process left in the subtitle folder goes
// at the next start; nothing outside it, and nothing but subtitle files.
TEST(DavinciClips, LeftSubtitleFilesAreSweptAtStart) {
  testkit::TempDir data;
  const fs::path dir = subtitle_directory(data.path());
  EXPECT_EQ(dir, data.path() / "davinci-subtitles");
  // A missing folder counts as nothing to sweep and is not an error.
  EXPECT_EQ(sweep_subtitle_files(dir), 0u);  // no folder yet
  fs::create_directories(dir);
  testkit::write_file(dir / "a.srt", "1\n");
  testkit::write_file(dir / "b.srt", "2\n");
  testkit::write_file(dir / "keep.txt", "x");
  testkit::write_file(data.path() / "outside.srt", "x");
  // The result is the number of files removed: a.srt and b.srt, but neither keep.txt nor the .srt
  // file one level up.
  EXPECT_EQ(sweep_subtitle_files(dir), 2u);
  EXPECT_FALSE(fs::exists(dir / "a.srt"));
  EXPECT_TRUE(fs::exists(dir / "keep.txt"));
  EXPECT_TRUE(fs::exists(data.path() / "outside.srt"));
  // A folder that is a link is not swept through.
  fs::remove_all(dir);
  fs::create_directories(data.path() / "elsewhere");
  testkit::write_file(data.path() / "elsewhere" / "c.srt", "3\n");
  // The real folder was removed first so that the link can take its name. The sweep has to look at
  // the folder itself and not at what it points to, or c.srt would be lost.
  fs::create_symlink(data.path() / "elsewhere", dir);
  EXPECT_EQ(sweep_subtitle_files(dir), 0u);
  EXPECT_TRUE(fs::exists(data.path() / "elsewhere" / "c.srt"));
}

TEST(DavinciClips, AnSrtFolderOthersCanReachIsRefused) {
  Server srv;
  PluginPeer peer(srv.state->port(), kToken, [](const nlohmann::json& m) { return inserting(m); });
  srv.wait_ready(1);
  testkit::TempDir tmp;
  // The parent is a link elsewhere: nothing is written through it.
  fs::create_directories(tmp.path() / "elsewhere");
  fs::create_symlink(tmp.path() / "elsewhere", tmp.path() / "brelvo");
  // The link is the parent, not the last part of the path, so checking only the subtitle folder
  // would miss it.
  auto r = send_insert_clips(*srv.state, {"/a.mp4", clips(1, true), true, true}, tmp.path() / "brelvo" / "s");
  ASSERT_FALSE(r.ok());
  // The file is written from the times in the replies, so by the time writing fails the clip is
  // already on the timeline and is counted.
  EXPECT_EQ(r.error(), "Cannot write the DaVinci subtitle file (1 of 1 clips had already been inserted)");
  EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
  // A folder anyone may write to.
  fs::create_directories(tmp.path() / "open" / "s");
  // This folder exists already with access for everyone. It is refused rather than tightened and
  // used.
  fs::permissions(tmp.path() / "open" / "s", fs::perms::all);
  r = send_insert_clips(*srv.state, {"/a.mp4", clips(1, true), true, true}, tmp.path() / "open" / "s");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Cannot write the DaVinci subtitle file (1 of 1 clips had already been inserted)");
  EXPECT_TRUE(fs::is_empty(tmp.path() / "open" / "s"));
}

TEST(DavinciClips, SendsRunOneAtATime) {
  Server srv;
  std::promise<void> release;
  // A shared future can be copied into the peer's answer and waited on more than once; after the
  // promise is set, later waits return at once.
  std::shared_future<void> released = release.get_future().share();
  PluginPeer peer(srv.state->port(), kToken, [released](const nlohmann::json& m) {
    // Only the first send has this flag on, so it alone is held back while the peer keeps its
    // reply.
    if (m["params"]["autoAddSubtitles"] == true) released.wait();
    return inserting(m);
  });
  srv.wait_ready(1);
  auto first = std::async(std::launch::async,
                          [&] { return send_insert_clips(*srv.state, {"/a.mp4", clips(1, false), true, true}, srv.subtitles()); });
  // Makes sure the first send is under way before the second one starts; otherwise either could go
  // first.
  ASSERT_TRUE(peer.wait_for(1));
  auto second = std::async(std::launch::async,
                           [&] { return send_insert_clips(*srv.state, {"/b.mp4", clips(1, false), true, false}, srv.subtitles()); });
  // The second send waits for the first: the plug-in has seen nothing of it.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Lets the peer answer the first send, which in turn lets the second one begin.
  release.set_value();
  ASSERT_TRUE(first.get().ok());
  ASSERT_TRUE(second.get().ok());
  // The second send is a broadcast, so its message may still be on its way when the call returns.
  ASSERT_TRUE(peer.wait_for(2));
  EXPECT_EQ(peer.received()[0]["params"]["sourceFilePath"], "/a.mp4");
  EXPECT_EQ(peer.received()[1]["params"]["sourceFilePath"], "/b.mp4");
}

TEST(DavinciRecords, DefaultsAndRequiredFields) {
  auto r = json::read_record<DavinciInsertClipsRequest>(R"({"sourceFilePath":"/a","clips":[]})");
  ASSERT_TRUE(r.ok()) << r.error();
  // Left out of the JSON, compact_timeline defaults to true and auto_add_subtitles to false.
  EXPECT_TRUE(r->compact_timeline);
  EXPECT_FALSE(r->auto_add_subtitles);
  auto c = json::read_record<DavinciClip>(R"({"startSeconds":1,"endSeconds":2,"text":"t"})");
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->subtitles.empty());
  // text is required, while subtitles may be missing and then reads as an empty list.
  EXPECT_FALSE(json::read_record<DavinciClip>(R"({"startSeconds":1,"endSeconds":2})").ok());
  // For a network path the prefix and the UNC part give way to two backslashes; for a drive path
  // the prefix is simply removed. Other paths come back unchanged.
  EXPECT_EQ(strip_verbatim_prefix(R"(\\?\UNC\server\share\a.mp4)"), R"(\\server\share\a.mp4)");
  EXPECT_EQ(strip_verbatim_prefix(R"(\\?\C:\a.mp4)"), R"(C:\a.mp4)");
  EXPECT_EQ(strip_verbatim_prefix("/a.mp4"), "/a.mp4");
}

}  // namespace
}  // namespace brelvo::server
