// Media files for the player's tests, written by ffmpeg: a video of one
// colour with a tone, the picture alone, and a tone alone; and the loop that runs a player's
// context until a condition holds.
#pragma once

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "common/process.hpp"

namespace brelvo::player_test {

// 320 x 180 at 25 frames per second, H.264 and AAC in MP4.
inline bool write_test_video(const std::filesystem::path& path, int seconds, const std::string& colour = "red") {
  const std::string d = std::to_string(seconds);
  auto out = process::run_capture({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "color=c=" + colour + ":s=320x180:r=25:d=" + d, "-f", "lavfi", "-i",
                                   "sine=f=440:d=" + d, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                   "-shortest", path.string()});
  return out.ok() && out->status.code == 0;
}

// The same picture without sound.
inline bool write_test_picture(const std::filesystem::path& path, int seconds) {
  auto out = process::run_capture({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "color=c=red:s=320x180:r=25:d=" + std::to_string(seconds), "-c:v", "libx264",
                                   "-pix_fmt", "yuv420p", path.string()});
  return out.ok() && out->status.code == 0;
}

inline bool write_test_tone(const std::filesystem::path& path, int seconds) {
  auto out = process::run_capture({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "sine=f=440:d=" + std::to_string(seconds), path.string()});
  return out.ok() && out->status.code == 0;
}

// Runs the context until `done` holds; false once `limit` has passed.
inline bool run_until(GMainContext* ctx, const std::function<bool()>& done,
                      std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace brelvo::player_test
