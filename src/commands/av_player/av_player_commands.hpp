// The native player: one player per window, its picture drawn beneath the
// window's web view in a frame the front end sets as margins (fractions of
// the window's content). Eleven commands (init, load, state, seek,
// play/pause, a range played to its end, the kept ranges playing keeps to,
// rate, volume, margins, destroy) over one player entry per window label in
// a process-wide store; every operation hops to the platform's main thread,
// runs there with the store locked, and the command waits for its answer
// through a channel of one result ("Failed to schedule AVPlayer task on main
// thread: …" when the loop refuses the step, "… receiving on a closed
// channel" when the step is dropped unrun). The platform is lent as
// `AvPlayerServices`; without it every command answers "The native player
// is not available on this desktop".
// A file that cannot be played is reported once with the event
// "av-player-error" ({windowLabel, filePath, message}); while it plays the
// position goes out as "av-player-position" ({windowLabel, seconds,
// playing, rate}) about ten times a second, and once when it stops.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "lib/player_platform.hpp"
#include "types/named_types.hpp"

namespace brelvo::bindings {
class Registry;
}

namespace brelvo::commands::av_player {

struct AvPlayerState {
  bool is_ready_to_play = false;
  double duration_seconds = 0;
  double current_time_seconds = 0;
  bool is_playing = false;
  double volume = 0;
  double playback_rate = 1;
  double natural_width = 0;
  double natural_height = 0;
};
BRELVO_JSON_RECORD(AvPlayerState, json::field<&Self::is_ready_to_play>("isReadyToPlay"),
                   json::field<&Self::duration_seconds>("durationSeconds"),
                   json::field<&Self::current_time_seconds>("currentTimeSeconds"),
                   json::field<&Self::is_playing>("isPlaying"), json::field<&Self::volume>("volume"),
                   json::field<&Self::playback_rate>("playbackRate"),
                   json::field<&Self::natural_width>("naturalWidth"),
                   json::field<&Self::natural_height>("naturalHeight"));

// Read as an object (absent or null: none) or as an array of exactly four
// elements, left, right, top, bottom.
struct VideoMarginRatio {
  std::optional<double> left;
  std::optional<double> right;
  std::optional<double> top;
  std::optional<double> bottom;
};
BRELVO_JSON_RECORD(VideoMarginRatio, json::field<&Self::left>("left"), json::field<&Self::right>("right"),
                   json::field<&Self::top>("top"), json::field<&Self::bottom>("bottom"));

// A range of the media, in seconds.
struct AvPlayerRange {
  double start_seconds = 0;
  double end_seconds = 0;
};
BRELVO_JSON_RECORD(AvPlayerRange, json::field<&Self::start_seconds>("startSeconds"),
                   json::field<&Self::end_seconds>("endSeconds"));

// The payload of "av-player-position".
struct AvPlayerPositionEvent {
  std::string window_label;
  double seconds = 0;
  bool playing = false;
  double rate = 0;
};
BRELVO_JSON_RECORD(AvPlayerPositionEvent, json::field<&Self::window_label>("windowLabel"),
                   json::field<&Self::seconds>("seconds"), json::field<&Self::playing>("playing"),
                   json::field<&Self::rate>("rate"));

// The payload of "av-player-error".
struct AvPlayerErrorEvent {
  std::string window_label;
  std::string file_path;
  std::string message;
};
BRELVO_JSON_RECORD(AvPlayerErrorEvent, json::field<&Self::window_label>("windowLabel"),
                   json::field<&Self::file_path>("filePath"), json::field<&Self::message>("message"));

// The layer's frame for margins on a W x H host view (bottom-left origin):
// each margin absent or below 0 counts as 0, above 1 as 1.
struct LayerFrame {
  double x = 0, y = 0, width = 0, height = 0;
};
LayerFrame layer_frame_for(double width, double height, const VideoMarginRatio& margins);

// What the shell lends the player commands.
struct AvPlayerServices {
  std::shared_ptr<shell::PlayerPlatform> platform;
};

BRELVO_NAMED_TYPE(AvPlayerState, types::describe_record<AvPlayerState>);
BRELVO_NAMED_TYPE(VideoMarginRatio, types::describe_record<VideoMarginRatio>);
BRELVO_NAMED_TYPE(AvPlayerRange, types::describe_record<AvPlayerRange>);

void register_av_player_commands(bindings::Registry& registry);

}  // namespace brelvo::commands::av_player
