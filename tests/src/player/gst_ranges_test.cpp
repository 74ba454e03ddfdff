// The GStreamer player's kept ranges on a clip ffmpeg writes for the test:
// the positions it reports while playing never fall between two ranges,
// the ranges after the first follow without a flush (queued while the one
// before still plays), playback pauses at the end of the last and a play
// there starts again; seeks between ranges, a segment's range inside the
// kept ones, the rate, and the whole file again without ranges.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "platform/gtk/media/gst_player.hpp"
#include "player_media.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::platform {
namespace {

using player_test::run_until;
using Ranges = std::vector<std::pair<double, double>>;

struct Report {
  double seconds;
  double rate;
};

// The flushes and new segments that reach the sound's sink.
struct SinkEvents {
  std::atomic<int> flushes{0};
  std::atomic<int> segments{0};
};

GstPadProbeReturn count_events(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* seen = static_cast<SinkEvents*>(data);
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_START) ++seen->flushes;
  if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) ++seen->segments;
  return GST_PAD_PROBE_OK;
}

class GstRanges : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ensure_gstreamer());
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    clip_ = tmp_ / "clip.mp4";
    ASSERT_TRUE(player_test::write_test_video(clip_, 6)) << "ffmpeg";
    GstElement* sound = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sound, "sync", TRUE, nullptr);
    GstPad* pad = gst_element_get_static_pad(sound, "sink");
    gst_pad_add_probe(pad,
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                      count_events, &sink_, nullptr);
    gst_object_unref(pad);
    p_ = std::make_unique<GstNativePlayer>(clip_.string(), nullptr, sound, ctx_,
                                           [this](const std::string& m) { errors_.push_back(m); });
    p_->set_position_observer([this](double s, double r) { reports_.push_back({s, r}); });
    ASSERT_TRUE(run_until(ctx_, [&] { return p_->ready_to_play(); }));
  }
  void TearDown() override {
    p_.reset();
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }

  // Plays until the player has stopped by itself; the positions reported
  // while it played.
  std::vector<double> play_to_stop() {
    reports_.clear();
    p_->play();
    EXPECT_TRUE(run_until(ctx_, [&] { return !reports_.empty() && reports_.back().rate == 0 && p_->rate() == 0; }));
    return played();
  }
  std::vector<double> played() const {
    std::vector<double> out;
    for (const Report& r : reports_) {
      if (r.rate > 0) out.push_back(r.seconds);
    }
    return out;
  }
  // Runs until a position at or past `seconds` has been reported.
  bool run_past(double seconds) {
    return run_until(ctx_, [&] { return !reports_.empty() && reports_.back().seconds >= seconds; });
  }

  GMainContext* ctx_ = nullptr;
  testkit::TempDir tmp_;
  std::filesystem::path clip_;
  SinkEvents sink_;
  std::unique_ptr<GstNativePlayer> p_;
  std::vector<Report> reports_;
  std::vector<std::string> errors_;
};

constexpr double kFrame = 1.0 / 25;
// A report can come a little before the jump is heard or just after a range
// starts; one inside a cut by more than this was played.
constexpr double kSlack = 0.06;

// Positions that lie inside one of the cuts between `kept` (and before the first).
std::vector<double> inside_cuts(const std::vector<double>& at, const Ranges& kept) {
  std::vector<double> out;
  for (double s : at) {
    double from = 0;
    for (const auto& [start, end] : kept) {
      if (s > from + kSlack && s < start - kSlack) out.push_back(s);
      from = end;
    }
  }
  return out;
}

int count_in(const std::vector<double>& at, double start, double end) {
  int n = 0;
  for (double s : at) n += s >= start - kSlack && s <= end + kSlack;
  return n;
}

TEST_F(GstRanges, PlaysTheKeptRangesOnlyWithoutAFlushBetweenThemAndStartsAgainAtTheEnd) {
  const Ranges kept = {{0.3, 1.4}, {2.9, 3.8}, {4.6, 5.5}};
  p_->set_ranges(kept);
  p_->seek_exact(0);
  ASSERT_TRUE(run_until(ctx_, [&] { return p_->settled(); }));
  const int flushes_before = sink_.flushes;
  const int segments_before = sink_.segments;
  std::vector<double> at = play_to_stop();

  EXPECT_EQ(inside_cuts(at, kept), std::vector<double>{}) << testing::PrintToString(at);
  for (const auto& [start, end] : kept) EXPECT_GE(count_in(at, start, end), 3) << start << testing::PrintToString(at);
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i], at[i - 1] - 1e-6) << testing::PrintToString(at);
  // Paused at the end of the last range.
  EXPECT_NEAR(p_->current_time(), 5.5, kFrame);
  EXPECT_EQ(p_->rate(), 0.0);
  // One flushing seek placed playback at the first range; the two after it
  // came as new segments behind the data of the one before.
  EXPECT_EQ(sink_.flushes - flushes_before, 1);
  EXPECT_GE(sink_.segments - segments_before, 3);

  // A play at the end starts again at the first range.
  reports_.clear();
  p_->play();
  ASSERT_TRUE(run_past(0.6));
  at = played();
  ASSERT_FALSE(at.empty());
  EXPECT_LT(at.front(), 1.0) << testing::PrintToString(at);
  EXPECT_GE(at.front(), 0.3 - kSlack) << testing::PrintToString(at);
  p_->pause();
  EXPECT_TRUE(errors_.empty()) << testing::PrintToString(errors_);
}

TEST_F(GstRanges, SeeksBetweenRangesGoOnAtTheNextOneAndASegmentPlaysItsKeptParts) {
  const Ranges kept = {{0.2, 1.4}, {2.9, 4.0}, {4.6, 6.0}};
  p_->set_ranges(kept);
  // Paused, a seek lands where it was asked (its picture shows), and a play
  // from there starts at the next range.
  p_->seek_exact(2.0);
  ASSERT_TRUE(run_until(ctx_, [&] { return p_->settled(); }));
  EXPECT_NEAR(p_->current_time(), 2.0, 1e-6);
  reports_.clear();
  p_->play();
  ASSERT_TRUE(run_past(3.1));
  std::vector<double> at = played();
  ASSERT_FALSE(at.empty());
  EXPECT_GE(at.front(), 2.9 - kSlack) << testing::PrintToString(at);
  // Playing, a seek into a cut lands at the next range.
  p_->seek_exact(4.2);
  reports_.clear();
  ASSERT_TRUE(run_past(4.7));
  EXPECT_EQ(inside_cuts(played(), kept), std::vector<double>{}) << testing::PrintToString(played());
  p_->pause();

  // A segment's range plays only its kept parts and stops at its end.
  p_->play_range(1.0, 3.4);
  reports_.clear();
  ASSERT_TRUE(run_until(ctx_, [&] { return !reports_.empty() && reports_.back().rate == 0 && p_->rate() == 0; }));
  at = played();
  EXPECT_EQ(inside_cuts(at, kept), std::vector<double>{}) << testing::PrintToString(at);
  EXPECT_GE(count_in(at, 2.9, 3.4), 2) << testing::PrintToString(at);
  EXPECT_NEAR(p_->current_time(), 3.4, kFrame);
  // A play after it goes on through the kept ranges from there.
  reports_.clear();
  p_->play();
  ASSERT_TRUE(run_past(3.7));
  p_->pause();

  // At twice the rate the ranges still hold.
  p_->seek_exact(0.8);
  p_->set_rate(2.0);
  at = play_to_stop();
  EXPECT_EQ(inside_cuts(at, kept), std::vector<double>{}) << testing::PrintToString(at);
  EXPECT_GE(count_in(at, 2.9, 4.0), 2) << testing::PrintToString(at);
  EXPECT_NEAR(p_->current_time(), 6.0, 0.1);

  // Without ranges the whole file plays again, the cut parts too.
  p_->set_rate(1.0);
  p_->set_ranges({});
  p_->seek_exact(1.0);
  reports_.clear();
  p_->play();
  ASSERT_TRUE(run_past(2.6));
  p_->pause();
  EXPECT_GE(count_in(played(), 1.6, 2.6), 3) << testing::PrintToString(played());
  EXPECT_TRUE(errors_.empty()) << testing::PrintToString(errors_);
}

// The whole file played to its end: a play there starts again at its start.
TEST_F(GstRanges, PlayAtTheEndOfTheFileStartsAgain) {
  p_->seek_exact(5.6);
  play_to_stop();
  EXPECT_NEAR(p_->current_time(), 6.0, 0.1);
  reports_.clear();
  p_->play();
  ASSERT_TRUE(run_until(ctx_, [&] { return !played().empty(); }));
  EXPECT_LT(played().front(), 1.0) << testing::PrintToString(played());
  p_->pause();
}

}  // namespace
}  // namespace brelvo::platform
