// The GStreamer player on files ffmpeg writes for the test: loading, exact
// seeks, the rate of the segment playing, volume, audio only, and files it
// cannot play.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>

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
