// The native player on GStreamer: one playbin per loaded file, created paused,
// its bus watched on the main context the player lives on, seeks flushing and
// accurate (one in flight at a time; what is asked meanwhile is sent when it
// lands), the rate kept through seeks and applied by a seek at the current
// place, scaletempo keeping the pitch at other rates. A range plays through a
// seek with a stop position: the pipeline ends the range itself and the player
// pauses there when its end of stream comes. Kept ranges play as one: each but
// the last is a segment seek whose end (the segment's done) sends the next
// range's seek without a flush, so the next range is queued while the sinks
// still play the end of the last one and no gap is heard. A seek has landed
// when the pipeline is ready once its data has reached the sinks: the ready of
// a pause (or of an earlier seek) can come after it was sent, and is not its
// landing. State changes and seeks run on a thread of the pipeline's own, never
// on the main context (a damaged file can leave a streaming thread spinning or
// its sinks waiting in preroll, and those calls then block), the pipeline is
// stopped there too; its position, duration, volume and picture size are
// asked on a thread of their own, the main context waiting for the answer
// only briefly (a streaming thread can hold the locks a query takes), and a file that does not load within the load deadline is
// reported and its pipeline stopped, so the next file always opens. A WAV
// whose LIST chunk claims less than its list type (GStreamer's reader would
// spin on it for ever) is read with that length mended. Also the
// player platform without a display (the command harness's), whose sinks are
// fake ones on the clock, whose "windows" are sizes only and whose main thread
// is a GLib loop of its own.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/player_platform.hpp"

namespace brelvo::platform {

// GStreamer once per process; false (with the reason logged) when it cannot start.
bool ensure_gstreamer();

class PipelineWorker;
class PipelineReader;

class GstNativePlayer final : public shell::NativePlayer {
 public:
  // `video_sink`: the element that shows the picture, `audio_sink` the one
  // that plays the sound (both taken over; null: no picture, the system's
  // sound output). The bus is watched on `context`, the thread that calls
  // every method.
  // With `start_now` false, loading waits for `start` (GTK's video sink opens
  // a window of its own when it starts outside one). A file whose first
  // frame is not ready `load_deadline` after the start is reported through
  // `on_error` and its pipeline stopped.
  GstNativePlayer(const std::string& path, GstElement* video_sink, GstElement* audio_sink, GMainContext* context,
                  std::function<void(const std::string&)> on_error, bool start_now = true,
                  std::chrono::milliseconds load_deadline = kDefaultLoadDeadline);
  static constexpr std::chrono::milliseconds kDefaultLoadDeadline{30000};
  ~GstNativePlayer() override;
  GstNativePlayer(const GstNativePlayer&) = delete;
  GstNativePlayer& operator=(const GstNativePlayer&) = delete;

  void play() override;
  void pause() override;
  double rate() override;
  void set_rate(double rate) override;
  double volume() override;
  void set_volume(double volume) override;
  double current_time() override;
  void seek_exact(double seconds) override;
  void play_range(double start, double stop) override;
  void set_ranges(std::vector<std::pair<double, double>> kept) override;
  void set_position_observer(std::function<void(double, double)> observer) override;
  bool ready_to_play() override { return prerolled_ && !failed_; }
  double duration() override;
  std::pair<double, double> presentation_size() override;

  // Loads in the background up to the first frame; playback does not start.
  void start();
  GstElement* video_sink() const { return video_sink_; }
  // Loaded, and no seek in flight or waiting.
  bool settled() const { return prerolled_ && !seeking_to_ && !pending_seek_ && !pending_rate_; }

 private:
  static gboolean on_bus(GstBus* bus, GstMessage* message, gpointer self);
  static gboolean on_load_deadline(gpointer self);
  void cancel_load_timer();
  // Detaches the bus and the timer and stops the pipeline in the background.
  void release_pipeline();
  void set_state(GstState state);  // on the pipeline's worker
  void fail(const std::string& message);
  void reached_end();  // the pipeline's end of stream: the range's stop or the file's end
  void end_if_past_stop();  // the same end, seen in the position instead
  void seek_to(double seconds);
  void seek_with_stop(double seconds);  // now, or when the seek in flight lands
  // The ranges playing goes through: the kept ranges, cut to the range of
  // `play_range` while one plays; empty: the file from where it is.
  std::vector<std::pair<double, double>> plan() const;
  // Places playback in the plan at `at` (on at the next range when `at`
  // lies between two; from the first when past the last) and seeks there.
  void place(double at);
  // The segment's done of a range that is not the last: the next one, queued.
  void next_range();
  // The position reports while playing.
  void start_ticks();
  static gboolean on_tick(gpointer self);
  void report();
  std::function<void(double, double)> on_position_;
  GSource* tick_ = nullptr;
  std::optional<double> position();
  // Whether the main loop may ask the pipeline now (no state change or seek
  // of the worker's in flight); otherwise the answers below are the last ones.
  bool can_ask();
  // `question` answered by the reader's thread within its wait; none while
  // the pipeline cannot be asked or does not answer in time.
  template <class T>
  std::optional<T> ask(std::function<T(GstElement*)> question);
  static std::optional<double> query_position(GstElement* pipeline);
  std::optional<double> last_position_;
  double last_duration_ = NAN;
  double last_volume_ = 1.0;
  std::pair<double, double> last_size_{0, 0};

  GstElement* pipeline_ = nullptr;  // owned by `worker_`, which makes its blocking calls
  std::unique_ptr<PipelineWorker> worker_;
  std::unique_ptr<PipelineReader> reader_;  // asks the pipeline for the main loop
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // false once destroyed
  GstElement* video_sink_ = nullptr;  // owned by the pipeline
  GSource* watch_ = nullptr;
  GSource* load_timer_ = nullptr;  // until the first frame is ready
  std::function<void(const std::string&)> on_error_;
  GMainContext* context_ = nullptr;
  std::chrono::milliseconds load_deadline_;
  bool want_playing_ = false;
  bool prerolled_ = false;
  bool eos_ = false;
  std::optional<double> ended_at_;  // the stop of the range that ended, while eos_
  bool failed_ = false;
  bool started_ = false;
  double rate_ = 1.0;         // asked for
  double sent_rate_ = 1.0;    // of the seek in flight
  double landed_rate_ = 1.0;  // of the segment playing
  std::optional<double> pending_seek_;  // asked before the first frame was ready
  bool pending_rate_ = false;
  std::optional<double> seeking_to_;  // a seek in flight
  guint32 seek_seqnum_ = GST_SEQNUM_INVALID;  // of the last seek sent; its segment's end carries it
  guint32 flush_seqnum_ = GST_SEQNUM_INVALID;  // of the last flushing seek sent
  struct Arrivals;
  std::shared_ptr<Arrivals> arrivals_;  // which seek's data has reached the sinks
  // The stop of the range playing: every seek carries it, so the pipeline
  // itself ends there (its end of stream); none: the end of the file.
  std::optional<double> stop_;
  bool segment_ = false;  // the segment playing ends with a segment's done: a range follows
  std::vector<std::pair<double, double>> kept_;
  std::optional<std::pair<double, double>> limit_;  // of `play_range`, until its end
  std::optional<std::size_t> range_;  // the range of the plan whose stop is `stop_`
  bool plan_ended_ = false;           // paused at the end of the last range: a play starts again
};

// The player platform without a display. `window_size` gives a window's
// content size by label, none when there is no such window.
std::shared_ptr<shell::PlayerPlatform> make_headless_player_platform(
    std::function<std::optional<std::pair<double, double>>(std::string_view label)> window_size);

}  // namespace brelvo::platform
