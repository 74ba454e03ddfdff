#include "commands/av_player/av_player_commands.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bindings/registry.hpp"
#include "common/log.hpp"

namespace brelvo::commands::av_player {

namespace {

constexpr log::Target kPlayerLog{"brelvo::av_player"};
// AVFoundation's rates are 32-bit floats: a rate this small is no rate.
constexpr double kRateEpsilon = 1.1920929e-7;
constexpr double kDefaultVolume = 0.75;
// More kept ranges than an edit of hours of speech makes.
constexpr std::size_t kMaxRanges = 100000;

// The player of one window.
struct AvPlayerEntry {
  std::optional<double> left, right, top, bottom;
  std::unique_ptr<shell::PlayerHostView> host;
  std::unique_ptr<shell::NativePlayer> player;
  double rate = 1.0;
};

// One per process, created empty on first use; only main-thread steps touch it.
struct AvPlayerStore {
  std::mutex mutex;
  std::map<std::string, AvPlayerEntry, std::less<>> entries;
};

AvPlayerStore& store() {
  static AvPlayerStore* s = new AvPlayerStore;  // lives until the process ends
  return *s;
}

std::string not_initialized(std::string_view label) { return fmt::format("AVPlayer is not initialized for {}", label); }

double clamp01(std::optional<double> v) {
  if (!v || std::isnan(*v) || *v < 0) return 0;
  return *v > 1 ? 1 : *v;
}

double finite_or_zero(double v) { return std::isfinite(v) && v >= 0 ? v : 0; }
double positive_or_zero(double v) { return std::isfinite(v) && v > 0 ? v : 0; }

Status apply_layer_frame(AvPlayerEntry& entry) {
  if (!entry.host) return Error{"AVPlayer host view pointer was null"};
  auto [w, h] = entry.host->bounds();
  LayerFrame f = layer_frame_for(w, h, VideoMarginRatio{entry.left, entry.right, entry.top, entry.bottom});
  entry.host->set_layer_frame(f.x, f.y, f.width, f.height);
  return {};
}

// The main-thread hop: the step runs on the platform's main thread and its
// result comes back through a channel of one value.
template <class T>
Result<T> on_main(shell::PlayerPlatform& platform, std::function<Result<T>()> step) {
  auto channel = std::make_shared<std::promise<Result<T>>>();
  std::future<Result<T>> answer = channel->get_future();
  Status queued = platform.queue_on_main([channel, step = std::move(step)]() mutable { channel->set_value(step()); });
  channel.reset();  // the queued closure holds the only sending end now
  if (!queued) return Error{fmt::format("Failed to schedule AVPlayer task on main thread: {}", queued.error())};
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return Error{"Failed to receive AVPlayer task result: receiving on a closed channel"};
  }
}

// A step on the label's entry, with the store locked.
template <class T, class F>
Result<T> with_entry(std::string_view label, F&& f) {
  AvPlayerStore& s = store();
  std::lock_guard lock(s.mutex);
  auto it = s.entries.find(label);
  if (it == s.entries.end()) return Error{not_initialized(label)};
  return f(it->second);
}

// A step that needs the entry's player.
template <class F>
Status with_player(std::string_view label, F&& f) {
  return with_entry<void>(label, [&](AvPlayerEntry& e) -> Status {
    if (!e.player) return Error{"AVPlayer pointer was null"};
    f(e);
    return {};
  });
}

Status init_step(shell::PlayerPlatform& platform, const std::string& label) {
  AvPlayerStore& s = store();
  std::lock_guard lock(s.mutex);
  if (s.entries.contains(label)) return {};
  if (!platform.on_main_thread()) return Error{"AVPlayer init must run on main thread"};
  BRELVO_TRY(std::unique_ptr<shell::PlayerHostView> host, platform.create_host_view(label));
  AvPlayerEntry entry;
  entry.host = std::move(host);
  Status applied = apply_layer_frame(entry);
  s.entries.emplace(label, std::move(entry));
  return applied;
}

Status load_step(shell::PlayerPlatform& platform, const AppContext& app, const std::string& path,
                 const std::string& label) {
  auto player = platform.create_player(path, [app, path, label](const std::string& message) {
    kPlayerLog.warn("The player of {} cannot play {}: {}", label, path, message);
    app.emit_record("av-player-error", AvPlayerErrorEvent{label, path, message});
  });
  player->set_position_observer([app, label](double seconds, double rate) {
    app.emit_record("av-player-position", AvPlayerPositionEvent{label, seconds, std::abs(rate) > kRateEpsilon, rate});
  });
  // On any failure below the new player goes with `player`.
  return with_entry<void>(label, [&](AvPlayerEntry& e) -> Status {
    if (!e.host) return Error{"AVPlayerLayer pointer was null"};
    player->set_volume(kDefaultVolume);
    e.host->set_player(player.get());
    e.player = std::move(player);  // the previous player is released here
    e.rate = 1.0;
    return {};
  });
}

Result<AvPlayerState> state_step(const std::string& label) {
  return with_entry<AvPlayerState>(label, [](AvPlayerEntry& e) -> Result<AvPlayerState> {
    AvPlayerState st;
    st.playback_rate = e.rate;
    if (!e.player) {
      st.volume = kDefaultVolume;
      return st;
    }
    shell::NativePlayer& p = *e.player;
    st.is_ready_to_play = p.ready_to_play();
    st.duration_seconds = finite_or_zero(p.duration());
    st.current_time_seconds = finite_or_zero(p.current_time());
    st.is_playing = std::abs(p.rate()) > kRateEpsilon;
    st.volume = p.volume();
    auto [w, h] = p.presentation_size();
    st.natural_width = positive_or_zero(w);
    st.natural_height = positive_or_zero(h);
    return st;
  });
}

Status destroy_step(const std::string& label) {
  AvPlayerEntry entry;
  {
    AvPlayerStore& s = store();
    std::lock_guard lock(s.mutex);
    auto it = s.entries.find(label);
    if (it == s.entries.end()) return {};
    entry = std::move(it->second);
    s.entries.erase(it);
  }
  if (!entry.host) return Error{"AVPlayer host view pointer was null during destroy"};
  entry.host->set_player(nullptr);
  entry.host->remove_from_window();
  entry.player.reset();  // stops when released
  entry.host.reset();
  return {};
}

// The body of every command: the lent platform, or the answer that there is none.
template <class T>
Result<T> run(const bindings::CommandContext& c, std::function<Result<T>(shell::PlayerPlatform&)> step) {
  auto* services = c.state<AvPlayerServices>();
  if (services == nullptr || !services->platform) return Error{"The native player is not available on this desktop"};
  std::shared_ptr<shell::PlayerPlatform> platform = services->platform;
  return on_main<T>(*platform, [platform, step = std::move(step)] { return step(*platform); });
}

}  // namespace

LayerFrame layer_frame_for(double width, double height, const VideoMarginRatio& m) {
  const double left = clamp01(m.left), right = clamp01(m.right), top = clamp01(m.top), bottom = clamp01(m.bottom);
  LayerFrame f;
  f.x = left * width;
  f.y = bottom * height;
  f.width = std::max(width * (1 - left - right), 0.0);
  f.height = std::max(height * (1 - top - bottom), 0.0);
  return f;
}

void register_av_player_commands(bindings::Registry& r) {
  using bindings::CommandContext;
  // Creates the native player of a window, beneath its web view; a second call changes nothing.
  r.add(
      "init_av_player",
      [](const CommandContext& c, std::string window_label) -> Status {
        return run<void>(c, [label = std::move(window_label)](shell::PlayerPlatform& p) -> Status {
          return init_step(p, label);
        });
      });
  // Loads a media file into the window's player, paused, at volume 0.75 and rate 1.
  r.add(
      "load_av_player_media",
      [](const CommandContext& c, std::string file_path, std::string window_label) -> Status {
        AppContext app = c.app();
        return run<void>(c, [app, path = std::move(file_path), label = std::move(window_label)](
                                shell::PlayerPlatform& p) -> Status { return load_step(p, app, path, label); });
      });
  // Reads the window's player: ready, duration, position, playing, volume, rate and picture size.
  r.add(
      "get_av_player_state",
      [](const CommandContext& c, std::string window_label) -> Result<AvPlayerState> {
        return run<AvPlayerState>(
            c, [label = std::move(window_label)](shell::PlayerPlatform&) { return state_step(label); });
      });
  // Seeks the window's player exactly to a time in seconds (below 0: to 0).
  r.add(
      "seek_av_player",
      [](const CommandContext& c, std::string window_label, double seconds) -> Status {
        return run<void>(c, [label = std::move(window_label), seconds](shell::PlayerPlatform&) -> Status {
          return with_player(label, [&](AvPlayerEntry& e) { e.player->seek_exact(std::max(seconds, 0.0)); });
        });
      });
  r.add(
      "play_av_player_range",
      [](const CommandContext& c, std::string window_label, double start_seconds, double end_seconds) -> Status {
        if (!std::isfinite(start_seconds) || !std::isfinite(end_seconds) || end_seconds <= std::max(start_seconds, 0.0)) {
          return Error{"A range to play must end after it starts"};
        }
        return run<void>(c, [label = std::move(window_label), start_seconds, end_seconds](
                                shell::PlayerPlatform&) -> Status {
          return with_player(label, [&](AvPlayerEntry& e) {
            if (std::abs(e.rate - 1.0) > 0x1p-52) e.player->set_rate(e.rate);
            e.player->play_range(std::max(start_seconds, 0.0), end_seconds);
          });
        });
      },
      "Plays the window's player from a time to a later one (seconds) at the stored rate; the player\n"
      "pauses by itself at the end, and a later play goes on from there.");
  r.add(
      "set_av_player_ranges",
      [](const CommandContext& c, std::string window_label, std::vector<AvPlayerRange> ranges) -> Status {
        if (ranges.size() > kMaxRanges) return Error{fmt::format("At most {} ranges can be played", kMaxRanges)};
        std::vector<std::pair<double, double>> kept;
        kept.reserve(ranges.size());
        for (const AvPlayerRange& range : ranges) {
          if (!std::isfinite(range.start_seconds) || !std::isfinite(range.end_seconds) ||
              range.end_seconds <= std::max(range.start_seconds, 0.0)) {
            return Error{"A range to play must end after it starts"};
          }
          kept.emplace_back(std::max(range.start_seconds, 0.0), range.end_seconds);
        }
        return run<void>(c, [label = std::move(window_label), kept = std::move(kept)](
                                shell::PlayerPlatform&) mutable -> Status {
          return with_player(label, [&](AvPlayerEntry& e) { e.player->set_ranges(std::move(kept)); });
        });
      },
      "Sets the ranges (seconds) the window's player keeps to: playing goes from the end of one straight\n"
      "on to the start of the next and pauses at the end of the last; none: the whole file.");
  // Plays (at the stored rate) or pauses the window's player.
  r.add(
      "set_av_player_playing",
      [](const CommandContext& c, std::string window_label, bool playing) -> Status {
        return run<void>(c, [label = std::move(window_label), playing](shell::PlayerPlatform&) -> Status {
          return with_player(label, [&](AvPlayerEntry& e) {
            if (!playing) return e.player->pause();
            e.player->play();
            if (std::abs(e.rate - 1.0) > 0x1p-52) e.player->set_rate(e.rate);
          });
        });
      });
  // Sets the playback rate (at least 0.1); a paused player keeps it for the next play.
  r.add(
      "set_av_player_rate",
      [](const CommandContext& c, std::string window_label, double rate) -> Status {
        return run<void>(c, [label = std::move(window_label), rate](shell::PlayerPlatform&) -> Status {
          return with_player(label, [&](AvPlayerEntry& e) {
            e.rate = std::isnan(rate) ? 0.1 : std::max(rate, 0.1);
            if (std::abs(e.player->rate()) > kRateEpsilon) e.player->set_rate(e.rate);
          });
        });
      });
  // Sets the volume of the window's player, clamped to 0..1.
  r.add(
      "set_av_player_volume",
      [](const CommandContext& c, std::string window_label, double volume) -> Status {
        return run<void>(c, [label = std::move(window_label), volume](shell::PlayerPlatform&) -> Status {
          return with_player(label, [&](AvPlayerEntry& e) { e.player->set_volume(clamp01(volume)); });
        });
      });
  // Places the picture inside the window: margins as fractions of its width (left, right) and height (top, bottom).
  r.add(
      "set_av_player_margin_ratio",
      [](const CommandContext& c, std::string window_label, VideoMarginRatio ratio) -> Status {
        return run<void>(c, [label = std::move(window_label), ratio](shell::PlayerPlatform&) -> Status {
          return with_entry<void>(label, [&](AvPlayerEntry& e) -> Status {
            e.left = ratio.left;
            e.right = ratio.right;
            e.top = ratio.top;
            e.bottom = ratio.bottom;
            return apply_layer_frame(e);
          });
        });
      });
  // Removes the window's player and its view; without one nothing happens.
  r.add(
      "destroy_av_player",
      [](const CommandContext& c, std::string window_label) -> Status {
        return run<void>(c, [label = std::move(window_label)](shell::PlayerPlatform&) -> Status {
          return destroy_step(label);
        });
      });
}

}  // namespace brelvo::commands::av_player
