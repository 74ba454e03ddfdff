// The player commands over a recording platform: the hop, the store, the
// rate, volume and margin rules, the state as read.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../bindings/call_helpers.hpp"
#include "bindings/dispatch.hpp"
#include "bindings/registry.hpp"
#include "commands/av_player/av_player_commands.hpp"
#include "common/app_context.hpp"

namespace brelvo::commands::av_player {
namespace {

using Log = std::vector<std::string>;

// What the fake players report. The test and every player made by one platform share a single
// instance, so a test can change a value under a loaded player, and a rate set before a load is
// still there after it. NAN stands for a time not known yet.
struct FakeMedia {
  double rate = 0;  // actual
  double volume = 1;
  double time = NAN;
  double duration = NAN;
  bool ready = false;
  std::pair<double, double> size{0, 0};
};

// Writes each command it gets to the shared log and answers reads from FakeMedia. Reads are not
// logged, so asking for the state between two steps leaves the expected log unchanged. The
// destructor logs too, which makes the moment of release visible among the other calls.
class FakePlayer final : public shell::NativePlayer {
 public:
  FakePlayer(std::shared_ptr<Log> log, std::shared_ptr<FakeMedia> m) : log_(std::move(log)), m_(std::move(m)) {}
  ~FakePlayer() override { log_->push_back("release"); }
  void play() override {
    log_->push_back("play");
    // Playing starts at 1 whatever rate the commands have stored, so a stored rate of 2 has to
    // follow as a call of its own.
    m_->rate = 1;
  }
  void pause() override {
    log_->push_back("pause");
    m_->rate = 0;
  }
  double rate() override { return m_->rate; }
  void set_rate(double r) override {
    log_->push_back("rate " + fmt(r));
    m_->rate = r;
  }
  double volume() override { return m_->volume; }
  void set_volume(double v) override {
    log_->push_back("volume " + fmt(v));
    m_->volume = v;
  }
  double current_time() override { return m_->time; }
  // Only logged: the reported time stays what the test put into FakeMedia.
  void seek_exact(double s) override { log_->push_back("seek " + fmt(s)); }
  void play_range(double start, double stop) override {
    log_->push_back("range " + fmt(start) + " " + fmt(stop));
    m_->rate = 1;
  }
  void set_ranges(std::vector<std::pair<double, double>> kept) override {
    std::string line = "ranges";
    for (const auto& [start, end] : kept) line += " " + fmt(start) + "-" + fmt(end);
    log_->push_back(line);
  }
  bool ready_to_play() override { return m_->ready; }
  double duration() override { return m_->duration; }
  std::pair<double, double> presentation_size() override { return m_->size; }
  // The JSON text of a double keeps a decimal part, so 1 is logged as "1.0" and 12345.25 as
  // "12345.25". The expected logs are written in that form.
  static std::string fmt(double v) { return nlohmann::json(v).dump(); }

 private:
  std::shared_ptr<Log> log_;
  std::shared_ptr<FakeMedia> m_;
};

class FakeHost final : public shell::PlayerHostView {
 public:
  explicit FakeHost(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  // A fixed size, from which the expected frames follow: a margin of 0.1 is 100 across and 60 up.
  std::pair<double, double> bounds() override { return {1000, 600}; }
  void set_layer_frame(double x, double y, double w, double h) override {
    log_->push_back("frame " + FakePlayer::fmt(x) + " " + FakePlayer::fmt(y) + " " + FakePlayer::fmt(w) + " " +
                    FakePlayer::fmt(h));
  }
  void set_player(shell::NativePlayer* p) override { log_->push_back(p ? "attach" : "detach"); }
  void remove_from_window() override { log_->push_back("remove"); }

 private:
  std::shared_ptr<Log> log_;
};

// True only while queue_on_main runs its work, so on_main_thread tells queued work from a direct
// call although both happen on the test's thread.
thread_local bool t_on_main = false;

class FakePlatform final : public shell::PlayerPlatform {
 public:
  // kRun does the work at once, kRefuse fails to queue it, and kDrop accepts it but never runs it.
  enum class Mode { kRun, kRefuse, kDrop };
  Mode mode = Mode::kRun;
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::shared_ptr<FakeMedia> media = std::make_shared<FakeMedia>();
  int hosts = 0;

  Status queue_on_main(std::function<void()> work) override {
    if (mode == Mode::kRefuse) return Error{"the loop has ended"};
    // Success is reported, yet the work is destroyed without having run. The command waiting for
    // its result must then answer an error instead of waiting forever.
    if (mode == Mode::kDrop) return {};  // `work` goes unrun
    t_on_main = true;
    work();
    t_on_main = false;
    return {};
  }
  bool on_main_thread() override { return t_on_main; }
  Result<std::unique_ptr<shell::PlayerHostView>> create_host_view(std::string_view label) override {
    // "main" is the one window that exists here; hosts counts the views made for it, not the
    // failed requests.
    if (label != "main") return Error{"Window not found: " + std::string(label)};
    ++hosts;
    return std::unique_ptr<shell::PlayerHostView>(std::make_unique<FakeHost>(log));
  }
  std::unique_ptr<shell::NativePlayer> create_player(const std::string& path,
                                                     std::function<void(const std::string&)> on_error) override {
    log->push_back("create " + path);
    // The error comes while the player is still being created, before the caller holds it. A
    // player is returned all the same, so the load itself succeeds and the failure travels only
    // through the callback.
    if (path == "broken") on_error("cannot play");
    return std::make_unique<FakePlayer>(log, media);
  }
};

// Sends commands through the registry as JSON, the way a page's call arrives, and compares the
// reply text and the platform's log. Each test gets its own registry, services and platform.
class AvPlayerLogic : public ::testing::Test {
 protected:
  void SetUp() override {
    register_av_player_commands(registry_);
    ASSERT_TRUE(registry_.faults().empty());
    platform_ = std::make_shared<FakePlatform>();
    state_.manage(std::make_shared<AvPlayerServices>(AvPlayerServices{platform_}));
    context_.events = &events_;
  }
  // Drops the entry a test may have left for the window. Destroying a window without an entry
  // answers null as well, so this also suits tests that never got through an init.
  void TearDown() override { (void)call("destroy_av_player", R"({"windowLabel":"main"})"); }

  // The answer's JSON text, "error: …" for an error text.
  std::string call(const std::string& command, const char* args, bool with_services = true) {
    // Without services the command sees this empty state, as on a desktop that has no native
    // player.
    bindings::ManagedState empty;
    auto c = bindings::testing::make_call(command, args,
                                          bindings::AppHandle{&context_, with_services ? &state_ : &empty});
    bindings::handle_invocation(registry_, std::move(c.invocation));
    bindings::Reply r = c.reply.get();
    if (r.ok) return r.json;
    // An error reply carries a JSON string; parsing it takes off the quotes and escapes, so tests
    // can compare the plain message.
    return "error: " + nlohmann::json::parse(r.json).get<std::string>();
  }
  nlohmann::json state() { return nlohmann::json::parse(call("get_av_player_state", R"({"windowLabel":"main"})")); }
  // Empties the log after copying it, so each check sees only the calls made since the last one.
  // The log is cleared in place because living players and views hold the same object.
  Log take_log() {
    Log out = *platform_->log;
    platform_->log->clear();
    return out;
  }
  void init_and_load() {
    ASSERT_EQ(call("init_av_player", R"({"windowLabel":"main"})"), "null");
    ASSERT_EQ(call("load_av_player_media", R"({"windowLabel":"main","filePath":"/m/clip.mp4"})"), "null");
    // Drops the calls of the init and the load, so a test's first log starts with its own command.
    take_log();
  }

  bindings::Registry registry_;
  bindings::ManagedState state_;
  RecordingEventSink events_;
  // Points to events_, which is declared before it and therefore destroyed after it.
  AppContext context_;
  std::shared_ptr<FakePlatform> platform_;
};

TEST_F(AvPlayerLogic, HopFailuresAndAMissingPlatformAnswerErrors) {
  EXPECT_EQ(call("init_av_player", R"({"windowLabel":"main"})", false),
            "error: The native player is not available on this desktop");
  platform_->mode = FakePlatform::Mode::kRefuse;
  EXPECT_EQ(call("init_av_player", R"({"windowLabel":"main"})"),
            "error: Failed to schedule AVPlayer task on main thread: the loop has ended");
  platform_->mode = FakePlatform::Mode::kDrop;
  EXPECT_EQ(call("get_av_player_state", R"({"windowLabel":"main"})"),
            "error: Failed to receive AVPlayer task result: receiving on a closed channel");
  // Back to running work, so that the destroy in TearDown gets through. The count of 0 shows that
  // none of the failed commands reached the platform's views.
  platform_->mode = FakePlatform::Mode::kRun;
  EXPECT_EQ(platform_->hosts, 0);
}

TEST_F(AvPlayerLogic, EveryCommandButInitNeedsAnEntry) {
  // The arguments are all well formed, so the error can only come from the missing entry and not
  // from reading them.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"load_av_player_media", R"({"windowLabel":"main","filePath":"/m/a.mp4"})"},
      {"get_av_player_state", R"({"windowLabel":"main"})"},
      {"seek_av_player", R"({"windowLabel":"main","seconds":1})"},
      {"play_av_player_range", R"({"windowLabel":"main","startSeconds":1,"endSeconds":2})"},
      {"set_av_player_ranges", R"({"windowLabel":"main","ranges":[]})"},
      {"set_av_player_playing", R"({"windowLabel":"main","playing":true})"},
      {"set_av_player_rate", R"({"windowLabel":"main","rate":2})"},
      {"set_av_player_volume", R"({"windowLabel":"main","volume":0.5})"},
      {"set_av_player_margin_ratio", R"({"windowLabel":"main","ratio":{"top":0.1}})"},
  };
  // The first round runs before any init, the second after an init and a destroy, which must leave
  // nothing behind.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [command, args] : calls) {
      EXPECT_EQ(call(command, args.c_str()), "error: AVPlayer is not initialized for main") << command;
    }
    // After a destroy, the same again.
    ASSERT_EQ(call("init_av_player", R"({"windowLabel":"main"})"), "null");
    ASSERT_EQ(call("destroy_av_player", R"({"windowLabel":"main"})"), "null");
  }
  EXPECT_EQ(call("destroy_av_player", R"({"windowLabel":"main"})"), "null");
  EXPECT_EQ(call("init_av_player", R"({"windowLabel":"side"})"), "error: Window not found: side");
}

TEST_F(AvPlayerLogic, InitTwiceMakesOneHostViewAndBeforeALoadTheStateIsIdle) {
  EXPECT_EQ(call("init_av_player", R"({"windowLabel":"main"})"), "null");
  EXPECT_EQ(call("init_av_player", R"({"windowLabel":"main"})"), "null");
  // The second init answers null but makes no new view and, as the log shows, places no second
  // frame.
  EXPECT_EQ(platform_->hosts, 1);
  EXPECT_EQ(take_log(), (Log{"frame 0.0 0.0 1000.0 600.0"}));
  // Compared as text, so the order of the members and the number format count too. Volume 0.75 and
  // rate 1 are the values told before any player exists.
  EXPECT_EQ(call("get_av_player_state", R"({"windowLabel":"main"})"),
            R"({"isReadyToPlay":false,"durationSeconds":0.0,"currentTimeSeconds":0.0,"isPlaying":false,)"
            R"("volume":0.75,"playbackRate":1.0,"naturalWidth":0.0,"naturalHeight":0.0})");
  // Loading and setting the margins are not in this list: the one makes the player, the other
  // needs only the host view.
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"seek_av_player", R"({"windowLabel":"main","seconds":1})"},
           {"play_av_player_range", R"({"windowLabel":"main","startSeconds":1,"endSeconds":2})"},
           {"set_av_player_ranges", R"({"windowLabel":"main","ranges":[]})"},
           {"set_av_player_playing", R"({"windowLabel":"main","playing":true})"},
           {"set_av_player_rate", R"({"windowLabel":"main","rate":2})"},
           {"set_av_player_volume", R"({"windowLabel":"main","volume":0.5})"}}) {
    EXPECT_EQ(call(command, args.c_str()), "error: AVPlayer pointer was null") << command;
  }
  // Without a player the rate is not stored.
  EXPECT_EQ(state()["playbackRate"], 1.0);
}

TEST_F(AvPlayerLogic, RatesVolumesSeeksAndLoads) {
  init_and_load();
  struct Step {
    const char* command;
    const char* args;
    Log calls;
  };
  // The steps share one player, and each builds on the state left by those before it. The rate of
  // 0 is raised to 0.1 and stored, so the range further down sends "rate 0.1" first; once the rate
  // is back at 1, the next range goes out alone. A play sends its rate after the play, a range
  // before it.
  const std::vector<Step> steps = {
      // At the stored rate 1 a play is only a play.
      {"set_av_player_playing", R"({"windowLabel":"main","playing":true})", {"play"}},
      {"set_av_player_playing", R"({"windowLabel":"main","playing":false})", {"pause"}},
      // Paused: the rate is kept for the next play.
      {"set_av_player_rate", R"({"windowLabel":"main","rate":2})", {}},
      {"set_av_player_playing", R"({"windowLabel":"main","playing":true})", {"play", "rate 2.0"}},
      // Playing: at once.
      {"set_av_player_rate", R"({"windowLabel":"main","rate":1.5})", {"rate 1.5"}},
      {"set_av_player_rate", R"({"windowLabel":"main","rate":0})", {"rate 0.1"}},
      {"set_av_player_rate", R"({"windowLabel":"main","rate":-3})", {"rate 0.1"}},
      {"set_av_player_volume", R"({"windowLabel":"main","volume":1.5})", {"volume 1.0"}},
      {"set_av_player_volume", R"({"windowLabel":"main","volume":-1})", {"volume 0.0"}},
      {"set_av_player_volume", R"({"windowLabel":"main","volume":0.3})", {"volume 0.3"}},
      {"seek_av_player", R"({"windowLabel":"main","seconds":-5})", {"seek 0.0"}},
      {"seek_av_player", R"({"windowLabel":"main","seconds":12345.25})", {"seek 12345.25"}},
      // A range: from its start (not below 0) to its end, at the stored rate.
      {"play_av_player_range",
       R"({"windowLabel":"main","startSeconds":-1,"endSeconds":2.5})",
       {"rate 0.1", "range 0.0 2.5"}},
      {"set_av_player_rate", R"({"windowLabel":"main","rate":1})", {"rate 1.0"}},
      {"play_av_player_range", R"({"windowLabel":"main","startSeconds":1.25,"endSeconds":2})", {"range 1.25 2.0"}},
      // The kept ranges go to the player as they are (it sorts and joins
      // them), a start below 0 read as 0; none: the whole file.
      {"set_av_player_ranges",
       R"({"windowLabel":"main","ranges":[{"startSeconds":-1,"endSeconds":1.4},{"startSeconds":2.9,"endSeconds":6}]})",
       {"ranges 0.0-1.4 2.9-6.0"}},
      {"set_av_player_ranges", R"({"windowLabel":"main","ranges":[]})", {"ranges"}},
      // A load: the new player at 0.75, attached, the old one released.
      {"load_av_player_media",
       R"({"windowLabel":"main","filePath":"/m/b.mp4"})",
       {"create /m/b.mp4", "volume 0.75", "attach", "release"}},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(call(s.command, s.args), "null") << s.command << " " << s.args;
    // Taken after every step, so a call too many fails at the step that made it.
    EXPECT_EQ(take_log(), s.calls) << s.command << " " << s.args;
  }
  EXPECT_EQ(state()["playbackRate"], 1.0);
}

// Equal ends are refused as well. The start is raised to 0 before the comparison: -4 to -1 runs
// forward as given, but becomes 0 to -1 and is refused.
TEST_F(AvPlayerLogic, ARangeThatEndsBeforeItStartsIsRefusedBeforeThePlayer) {
  init_and_load();
  for (const char* args : {R"({"windowLabel":"main","startSeconds":2,"endSeconds":2})",
                           R"({"windowLabel":"main","startSeconds":3,"endSeconds":1})",
                           R"({"windowLabel":"main","startSeconds":-4,"endSeconds":-1})"}) {
    EXPECT_EQ(call("play_av_player_range", args), "error: A range to play must end after it starts") << args;
    EXPECT_EQ(take_log(), Log{}) << args;
  }
  // One bad range refuses the whole list: in the first case 1 to 2 is fine, yet 3 to 3 keeps both
  // from the player.
  for (const char* args : {R"({"windowLabel":"main","ranges":[{"startSeconds":1,"endSeconds":2},{"startSeconds":3,"endSeconds":3}]})",
                           R"({"windowLabel":"main","ranges":[{"startSeconds":-4,"endSeconds":-1}]})",
                           R"({"windowLabel":"main","ranges":[{"startSeconds":5,"endSeconds":4}]})"}) {
    EXPECT_EQ(call("set_av_player_ranges", args), "error: A range to play must end after it starts") << args;
    EXPECT_EQ(take_log(), Log{}) << args;
  }
}

TEST_F(AvPlayerLogic, IsPlayingFollowsTheActualRateAndPlaybackRateTheStoredOne) {
  init_and_load();
  // The player is paused, so the 2 is stored without being sent; the actual rate stays 0 and the
  // two fields of the state differ.
  ASSERT_EQ(call("set_av_player_rate", R"({"windowLabel":"main","rate":2})"), "null");
  nlohmann::json s = state();
  EXPECT_EQ(s["isPlaying"], false);
  EXPECT_EQ(s["playbackRate"], 2.0);
  platform_->media->rate = 1e-8;  // below a float's resolution: not playing
  EXPECT_EQ(state()["isPlaying"], false);
  platform_->media->rate = 0.5;
  EXPECT_EQ(state()["isPlaying"], true);
}

// JSON has no form for NAN or infinity, so values that are not finite must be replaced before the
// state is written. Negative ones become 0 too, and the last row shows that ordinary values pass
// unchanged.
TEST_F(AvPlayerLogic, UnknownTimesAndSizesReadAsZero) {
  init_and_load();
  struct Case {
    double time, duration, w, h;
    double want_time, want_duration, want_w, want_h;
  };
  const double inf = INFINITY;
  for (const Case& c : std::vector<Case>{{NAN, NAN, 0, 0, 0, 0, 0, 0},
                                         {-1, inf, -4, NAN, 0, 0, 0, 0},
                                         {2.5, 10, 1920, 1080, 2.5, 10, 1920, 1080}}) {
    // Changed under the loaded player, which reads the shared FakeMedia at each question, so no
    // new load is needed.
    platform_->media->time = c.time;
    platform_->media->duration = c.duration;
    platform_->media->size = {c.w, c.h};
    nlohmann::json s = state();
    EXPECT_EQ(s["currentTimeSeconds"], c.want_time);
    EXPECT_EQ(s["durationSeconds"], c.want_duration);
    EXPECT_EQ(s["naturalWidth"], c.want_w);
    EXPECT_EQ(s["naturalHeight"], c.want_h);
  }
}

TEST_F(AvPlayerLogic, MarginsPlaceTheLayer) {
  ASSERT_EQ(call("init_av_player", R"({"windowLabel":"main"})"), "null");
  // Drops the full-size frame that the init placed.
  take_log();
  struct Case {
    const char* ratio;
    const char* frame;
  };
  // Margins are parts of the 1000 by 600 view, and an array lists them as left, right, top,
  // bottom. In the first row x is 0.1 * 1000 = 100, the width 1000 - 200 = 800 and the height 600
  // - 120 = 480. y counts from the bottom edge: a top margin leaves it at 0, while a bottom margin
  // of 0.25 lifts it to 150.
  for (const Case& c : std::vector<Case>{
           {R"({"left":0.1,"right":0.1,"top":0.2,"bottom":0})", "frame 100.0 0.0 800.0 480.0"},
           {R"([0.1,0.1,0.2,0])", "frame 100.0 0.0 800.0 480.0"},
           {R"({"left":0.7,"right":0.6})", "frame 700.0 0.0 0.0 600.0"},
           {R"({"left":3,"right":-1,"top":-1,"bottom":3})", "frame 1000.0 600.0 0.0 0.0"},
           // Only top: the others are absent again, whatever was stored.
           {R"({"top":0.5})", "frame 0.0 0.0 1000.0 300.0"},
           {R"([null,null,null,0.25])", "frame 0.0 150.0 1000.0 450.0"},
       }) {
    std::string args = std::string(R"({"windowLabel":"main","ratio":)") + c.ratio + "}";
    EXPECT_EQ(call("set_av_player_margin_ratio", args.c_str()), "null") << c.ratio;
    EXPECT_EQ(take_log(), Log{c.frame}) << c.ratio;
  }
  // An array needs exactly four entries, and a margin must be a number or null. Only the start of
  // the message is compared, as rfind with position 0 matches nowhere else.
  for (const char* bad : {"[0.1,0.1,0.2]", "[0.1,0.1,0.2,0,0]", R"({"left":"wide"})", "7"}) {
    std::string args = std::string(R"({"windowLabel":"main","ratio":)") + bad + "}";
    EXPECT_EQ(call("set_av_player_margin_ratio", args.c_str()).rfind("error: invalid args `ratio`", 0), 0u) << bad;
  }
}

TEST_F(AvPlayerLogic, AFileThatCannotBePlayedIsReportedAndDestroyReleasesEverything) {
  ASSERT_EQ(call("init_av_player", R"({"windowLabel":"main"})"), "null");
  ASSERT_EQ(call("load_av_player_media", R"({"windowLabel":"main","filePath":"broken"})"), "null");
  // The load answered null, so this one event is how the page learns of the failure.
  ASSERT_EQ(events_.events().size(), 1u);
  EXPECT_EQ(events_.events()[0].name, "av-player-error");
  EXPECT_EQ(events_.events()[0].payload_json, R"({"windowLabel":"main","filePath":"broken","message":"cannot play"})");
  take_log();
  EXPECT_EQ(call("destroy_av_player", R"({"windowLabel":"main"})"), "null");
  // The order matters: the view lets go of the player and leaves the window before the player is
  // released, so the view never holds a player that is gone.
  EXPECT_EQ(take_log(), (Log{"detach", "remove", "release"}));
}

// Calls the calculation directly, without commands or a platform, so rows can pair margins freely.
TEST(LayerFrame, ClampsEachMarginAndNeverGoesNegative) {
  struct Case {
    VideoMarginRatio m;
    LayerFrame want;
  };
  // Each margin is first held between 0 and 1, so 3 counts as 1 and -1 as 0. Two that together
  // pass 1 leave a size of 0: 0.7 and 0.6 would give a width of -300, and x still stays at 700. In
  // the last row 0.5 and 0.5 use up the height exactly.
  for (const Case& c : std::vector<Case>{
           {{}, {0, 0, 1000, 600}},
           {{0.1, 0.1, 0.2, 0.0}, {100, 0, 800, 480}},
           {{0.7, 0.6, std::nullopt, std::nullopt}, {700, 0, 0, 600}},
           {{3.0, -1.0, -1.0, 3.0}, {1000, 600, 0, 0}},
           {{0.25, 0.25, 0.5, 0.5}, {250, 300, 500, 0}},
       }) {
    LayerFrame f = layer_frame_for(1000, 600, c.m);
    // Compared with a tolerance of a few last digits, since parts such as 0.1 have no exact binary
    // form.
    EXPECT_DOUBLE_EQ(f.x, c.want.x);
    EXPECT_DOUBLE_EQ(f.y, c.want.y);
    EXPECT_DOUBLE_EQ(f.width, c.want.width);
    EXPECT_DOUBLE_EQ(f.height, c.want.height);
  }
}

}  // namespace
}  // namespace brelvo::commands::av_player
