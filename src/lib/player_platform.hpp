// What the native player needs of the desktop platform: a media player, the
// view in a window that shows its picture, and the main thread where both
// live. The GStreamer layer (src/platform/gtk) implements it, once over the
// GTK windows and once without a display for the command harness; the
// player's unit tests use a recording fake. Every call except
// `queue_on_main` and `on_main_thread` runs on the platform's main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace brelvo::shell {

// One media file loaded for playback. Created paused; loading goes on in the
// background (a file that cannot be played never becomes ready).
class NativePlayer {
 public:
  virtual ~NativePlayer() = default;
  virtual void play() = 0;
  virtual void pause() = 0;
  // The actual rate: 0 while paused or at the end, else the rate playing.
  virtual double rate() = 0;
  // Changes the rate of playback that is going on.
  virtual void set_rate(double rate) = 0;
  virtual double volume() = 0;  // 0 to 1
  virtual void set_volume(double volume) = 0;
  // Seconds; NaN while unknown.
  virtual double current_time() = 0;
  // An exact seek (no tolerance on either side); returns at once. Playback
  // then goes on to the end of the file.
  virtual void seek_exact(double seconds) = 0;
  // Plays from `start` and pauses by itself at `stop` (seconds): the player
  // watches the end, not its caller. A later play goes on past it. With kept
  // ranges set, only their parts inside the range play.
  virtual void play_range(double start, double stop) = 0;
  // The ranges (seconds, sorted and apart) that playing keeps to: from the
  // end of one straight on to the start of the next, the next one queued
  // before the last one ends, and paused at the end of the last; a play
  // there starts again at the first. A seek may land between them; playing
  // goes on at the next one. Empty: the whole file.
  virtual void set_ranges(std::vector<std::pair<double, double>> kept) = 0;
  // Called on the main thread about ten times a second while playing, and
  // once when it stops: the position (seconds) and the rate playing (0 once
  // paused or at the end).
  virtual void set_position_observer(std::function<void(double seconds, double rate)> observer) {
    static_cast<void>(observer);
  }
  virtual bool ready_to_play() = 0;
  // Seconds; NaN or infinite while unknown.
  virtual double duration() = 0;
  // The picture's size; 0 x 0 without a picture.
  virtual std::pair<double, double> presentation_size() = 0;
};

// The view beneath a window's web view that shows a player's picture in a
// frame of its own (the layer).
class PlayerHostView {
 public:
  virtual ~PlayerHostView() = default;
  // Width and height of the view (it follows the window's content).
  virtual std::pair<double, double> bounds() = 0;
  // The picture's frame in the view's coordinates, origin at the bottom left.
  virtual void set_layer_frame(double x, double y, double width, double height) = 0;
  // Shows `player`'s picture in the layer (null: none).
  virtual void set_player(NativePlayer* player) = 0;
  // Takes the view out of its window.
  virtual void remove_from_window() = 0;
};

class PlayerPlatform {
 public:
  virtual ~PlayerPlatform() = default;
  // Queues `work` to run once on the main thread (from any thread). An error
  // when the event loop cannot take it; `work` is then dropped unrun.
  virtual Status queue_on_main(std::function<void()> work) = 0;
  virtual bool on_main_thread() = 0;
  // A host view inserted below the web view of window `label`; the errors
  // name the window ("Window not found: main").
  virtual Result<std::unique_ptr<PlayerHostView>> create_host_view(std::string_view label) = 0;
  // A player of the file at `path`; `on_error` gets the reason once when the
  // file turns out not to be playable (on the main thread).
  virtual std::unique_ptr<NativePlayer> create_player(const std::string& path,
                                                      std::function<void(const std::string&)> on_error) = 0;
};

}  // namespace brelvo::shell
