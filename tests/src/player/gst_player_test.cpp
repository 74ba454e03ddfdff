// The GStreamer player on files ffmpeg writes for the test: loading, exact
// seeks, the rate of the segment playing, volume, audio only, and files it
// cannot play.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/process.hpp"
#include "platform/gtk/media/gst_player.hpp"
#include "player_media.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::platform {
namespace {

using player_test::run_until;

class GstPlayer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ensure_gstreamer());
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
  }
  void TearDown() override {
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  std::unique_ptr<GstNativePlayer> open(const std::string& path) {
    // The sound goes nowhere, at the pace of the pipeline's clock.
    GstElement* sound = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sound, "sync", TRUE, nullptr);
    return std::make_unique<GstNativePlayer>(path, nullptr, sound, ctx_,
                                             [this](const std::string& m) { errors_.push_back(m); });
  }
  GMainContext* ctx_ = nullptr;
  std::vector<std::string> errors_;
  testkit::TempDir tmp_;
};

TEST_F(GstPlayer, LoadsPausedSeeksExactlyAndPlaysAtTheRateAsked) {
  auto path = tmp_ / "clip.mp4";
  ASSERT_TRUE(player_test::write_test_video(path, 4)) << "ffmpeg";
  auto p = open(path.string());
  EXPECT_FALSE(p->ready_to_play());
  // A seek asked before the first frame is ready is kept and applied then.
  p->seek_exact(0.5);
  EXPECT_DOUBLE_EQ(p->current_time(), 0.5);
  ASSERT_TRUE(run_until(ctx_, [&] { return p->ready_to_play(); }));
  EXPECT_NEAR(p->duration(), 4.0, 0.05);
  EXPECT_EQ(p->presentation_size(), (std::pair<double, double>{320, 180}));
  EXPECT_EQ(p->rate(), 0.0);

  for (double at : {1.5, 2.52, 0.0, 3.04}) {
    p->seek_exact(at);
    EXPECT_DOUBLE_EQ(p->current_time(), at);  // while the seek is in flight
    ASSERT_TRUE(run_until(ctx_, [&] { return p->settled(); })) << at;
    // Landed, the position is the one asked for, not the start of its frame
    // (frames are 40 ms apart here).
    EXPECT_NEAR(p->current_time(), at, 1e-6) << at;
  }

  p->set_volume(0.3);
  EXPECT_NEAR(p->volume(), 0.3, 1e-6);  // a float inside

  // Asked while the seek before is still in flight: kept and sent after it.
  p->seek_exact(0.2);
  p->play();
  p->set_rate(2.0);
  // The segment playing carries the new rate once the seek has landed.
  EXPECT_TRUE(run_until(ctx_, [&] { return p->settled() && p->rate() == 2.0 && p->current_time() > 0.4; }));
  p->pause();
  EXPECT_EQ(p->rate(), 0.0);
  // Played to the end: no longer playing.
  p->seek_exact(3.8);
  p->play();
  EXPECT_TRUE(run_until(ctx_, [&] { return p->rate() == 0.0; }));
  EXPECT_TRUE(errors_.empty());
}

// An end of stream that belongs to a segment a later seek replaced can reach
// the bus after that seek has landed (seen on loaded machines): the range
// playing goes on to its own stop.
TEST_F(GstPlayer, AnEndOfAReplacedSegmentDoesNotStopTheRangePlaying) {
  auto wav = tmp_ / "tone.wav";
  ASSERT_TRUE(player_test::write_test_tone(wav, 3));
  GstElement* sound = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sound, "sync", TRUE, nullptr);
  gst_object_ref(sound);
  auto p = std::make_unique<GstNativePlayer>(wav.string(), nullptr, sound, ctx_,
                                             [this](const std::string& m) { errors_.push_back(m); });
  ASSERT_TRUE(run_until(ctx_, [&] { return p->ready_to_play(); }));
  p->play_range(0.5, 1.5);
  ASSERT_TRUE(run_until(ctx_, [&] { return p->settled() && p->current_time() > 0.6; }));
  // The pipeline that holds the sink, and an end with another seek's number.
  GstObject* top = GST_OBJECT(gst_object_ref(sound));
  while (GstObject* up = gst_object_get_parent(top)) {
    gst_object_unref(top);
    top = up;
  }
  GstMessage* stale = gst_message_new_eos(top);
  gst_message_set_seqnum(stale, gst_util_seqnum_next());
  gst_element_post_message(GST_ELEMENT(top), stale);
  gst_object_unref(top);
  gst_object_unref(sound);
  ASSERT_TRUE(run_until(ctx_, [&] { return p->rate() == 0.0; }));
  EXPECT_NEAR(p->current_time(), 1.5, 1.0 / 25);
  EXPECT_TRUE(errors_.empty());
}

// Holds the next flush's end on its way to the picture's sink until the test
// lets it go: the seek that sent it has not landed meanwhile.
class HeldFlush {
 public:
  explicit HeldFlush(GstElement* sink) {
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    upstream_ = gst_pad_get_peer(pad);
    gst_object_unref(pad);
    if (upstream_) {
      probe_ = gst_pad_add_probe(upstream_, GST_PAD_PROBE_TYPE_EVENT_FLUSH, &HeldFlush::on_flush, this, nullptr);
    }
  }
  ~HeldFlush() {
    release();
    if (upstream_) {
      gst_pad_remove_probe(upstream_, probe_);
      gst_object_unref(upstream_);
    }
  }
  HeldFlush(const HeldFlush&) = delete;
  HeldFlush& operator=(const HeldFlush&) = delete;
  bool ready() const { return upstream_ != nullptr; }
  void arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  bool holding() {
    std::lock_guard lock(mu_);
    return holding_;
  }
  void release() {
    std::lock_guard lock(mu_);
    armed_ = false;
    cv_.notify_all();
  }

 private:
  static GstPadProbeReturn on_flush(GstPad*, GstPadProbeInfo* info, gpointer p) {
    auto* self = static_cast<HeldFlush*>(p);
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_FLUSH_STOP) return GST_PAD_PROBE_OK;
    std::unique_lock lock(self->mu_);
    self->holding_ = self->armed_;
    self->cv_.wait(lock, [&] { return !self->armed_; });
    self->holding_ = false;
    return GST_PAD_PROBE_OK;
  }
  GstPad* upstream_ = nullptr;
  gulong probe_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool holding_ = false;
};

// A pause makes the pipeline ready again once its sinks hold a frame. That
// ready can wait on the bus while a busy main loop already sends the next
// seek; it is not that seek's landing: the seek stays in flight, and a play
// at another rate then goes from the seek's place, not from where the
// pause left the pipeline.
TEST_F(GstPlayer, TheReadyOfAPauseIsNotTheLandingOfTheSeekAfterIt) {
  auto clip = tmp_ / "picture.mp4";
  ASSERT_TRUE(player_test::write_test_picture(clip, 6)) << "ffmpeg";
  auto p = open(clip.string());
  std::vector<std::pair<double, double>> reports;
  p->set_position_observer([&](double s, double r) { reports.emplace_back(s, r); });
  ASSERT_TRUE(run_until(ctx_, [&] { return p->ready_to_play(); }));
  HeldFlush held(p->video_sink());
  ASSERT_TRUE(held.ready());
  p->play();
  ASSERT_TRUE(run_until(ctx_, [&] { return p->current_time() > 0.5; }));

  p->pause();
  // The main loop busy meanwhile: the pause's ready is on the bus, unread,
  // when the seek goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  held.arm();
  p->seek_exact(4.0);
  ASSERT_TRUE(run_until(ctx_, [&] { return held.holding(); }));
  for (int i = 0; i < 20; ++i) {
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(p->settled());
  EXPECT_DOUBLE_EQ(p->current_time(), 4.0);
  // Play at another rate, as the player's commands do.
  p->play();
  p->set_rate(1.5);
  reports.clear();
  held.release();
  ASSERT_TRUE(run_until(ctx_, [&] {
    return std::count_if(reports.begin(), reports.end(), [](const auto& r) { return r.second == 1.5; }) >= 3;
  }));
  for (const auto& [at, rate] : reports) {
    if (rate > 0) {
      EXPECT_GE(at, 4.0 - 1e-6) << testing::PrintToString(reports);
    }
  }
  p->pause();
  EXPECT_TRUE(errors_.empty());
}

// A streaming thread can hold a lock that a question to the pipeline takes
// (playbin's own, a sink's) for as long as it likes, with no state change or
// seek in flight: here the test holds the picture's sink's lock while the
// file plays. The main loop's questions (the position reports, the page's
// state reads) answer at once from what was known, and fresh answers come
// again once the pipeline answers.
TEST_F(GstPlayer, QuestionsOfTheMainLoopNeverWaitForAPipelineThatDoesNotAnswer) {
  auto path = tmp_ / "clip.mp4";
  ASSERT_TRUE(player_test::write_test_video(path, 4)) << "ffmpeg";
  auto p = open(path.string());
  ASSERT_TRUE(run_until(ctx_, [&] { return p->ready_to_play(); }));
  const std::pair<double, double> size = p->presentation_size();
  p->set_volume(0.5);
  p->play();
  ASSERT_TRUE(run_until(ctx_, [&] { return p->settled() && p->current_time() > 0.3; }));
  const double duration = p->duration();

  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false, released = false;
  GstElement* sink = p->video_sink();
  std::thread holder([&] {
    GST_OBJECT_LOCK(sink);
    std::unique_lock lock(mu);
    held = true;
    cv.notify_all();
    // Let go when the test says so; on a player whose main loop waits for
    // the pipeline, after a deadline far past any wait of its own.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
    GST_OBJECT_UNLOCK(sink);
    released = true;
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return held; });
  }
  std::vector<double> times;
  for (int i = 0; i < 3; ++i) times.push_back(p->current_time());
  const double asked_duration = p->duration();
  const double asked_volume = p->volume();
  const std::pair<double, double> asked_size = p->presentation_size();
  bool answered_while_held = false;
  {
    std::lock_guard lock(mu);
    answered_while_held = !released;
    release = true;
  }
  cv.notify_all();
  holder.join();
  EXPECT_TRUE(answered_while_held) << "the main loop waited for the pipeline's lock";
  for (double at : times) EXPECT_TRUE(std::isfinite(at) && at > 0.3) << at;
  EXPECT_DOUBLE_EQ(asked_duration, duration);
  EXPECT_NEAR(asked_volume, 0.5, 1e-6);
  EXPECT_EQ(asked_size, size);
  // The pipeline answers again: the position moves on.
  const double last = times.back();
  EXPECT_TRUE(run_until(ctx_, [&] { return p->current_time() > last + 0.2; }));
  EXPECT_TRUE(errors_.empty());
}


TEST_F(GstPlayer, AudioHasNoPictureAndBrokenFilesAreReportedOnce) {
  auto wav = tmp_ / "tone.wav";
  ASSERT_TRUE(player_test::write_test_tone(wav, 1));
  auto audio = open(wav.string());
  ASSERT_TRUE(run_until(ctx_, [&] { return audio->ready_to_play(); }));
  EXPECT_EQ(audio->presentation_size(), (std::pair<double, double>{0, 0}));
  EXPECT_NEAR(audio->duration(), 1.0, 0.05);

  auto text = tmp_ / "notes.mp4";
  testkit::write_file(text, "these are words, not a film\n");
  for (const std::filesystem::path& bad : {text, tmp_ / "missing.mp4"}) {
    errors_.clear();
    auto p = open(bad.string());
    ASSERT_TRUE(run_until(ctx_, [&] { return !errors_.empty(); })) << bad;
    for (int i = 0; i < 20; ++i) g_main_context_iteration(ctx_, FALSE);
    EXPECT_EQ(errors_.size(), 1u) << bad;
    EXPECT_FALSE(p->ready_to_play());
    EXPECT_EQ(p->rate(), 0.0);
    p->play();
    EXPECT_EQ(p->rate(), 0.0);
  }
}

}  // namespace
}  // namespace brelvo::platform
