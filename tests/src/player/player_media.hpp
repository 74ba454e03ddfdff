// Media files for the player's tests, written by ffmpeg: a video of one
// colour with a tone, and a tone alone.
#pragma once

#include <filesystem>
#include <string>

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

inline bool write_test_tone(const std::filesystem::path& path, int seconds) {
  auto out = process::run_capture({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "sine=f=440:d=" + std::to_string(seconds), path.string()});
  return out.ok() && out->status.code == 0;
}

}  // namespace brelvo::player_test
