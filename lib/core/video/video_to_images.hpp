// Small raw frames of a video for scene analysis, decoded by ffmpeg.
//
// ffmpeg decodes the first video stream ("file:" plus the absolute path, so
// no name is read as a protocol or an option; -nostdin), optionally samples it at a
// fixed rate, scales every frame to 320x180 (landscape or square sources) or
// 180x320 (portrait) and writes packed BGR24 to its standard output; its
// showinfo filter writes one line per frame to standard error, which is read
// on its own thread (a full pipe never stalls the run). Each line is paired
// with its frame's bytes and handed to the callback, one frame at a time; no
// frame is kept after the callback returns.
//
// A hardware decode is a platform setting (`kHardwareDecodeAvailable`, off on
// Linux); where it exists it is tried first and the software decode is
// repeated when it failed before any frame reached the callback.
//
// Every error ends the decode: ffmpeg is killed and reaped on every way out.
// The texts are plain English; callers wrap them into their own messages.
// Blocks the calling thread; the callback runs on it.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace brelvo::video_to_images {

inline constexpr std::uint32_t kLandscapeWidth = 320;
inline constexpr std::uint32_t kLandscapeHeight = 180;
inline constexpr std::size_t kStderrTailLines = 30;
#if defined(__APPLE__)
inline constexpr bool kHardwareDecodeAvailable = true;
#else
inline constexpr bool kHardwareDecodeAvailable = false;
#endif

struct FrameMetadata {
  std::uint64_t frame_number = 0;
  std::int64_t pts = 0;  // microseconds
  std::optional<std::int64_t> duration;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string line;
};

// Valid only while the callback runs.
struct DecodedFrame {
  std::optional<std::int64_t> duration;
  std::span<const std::uint8_t> pixels;  // width x height x 3, BGR24, top row first
  std::uint64_t index = 0;
  std::int64_t pts = 0;  // microseconds from the first frame
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;  // width x 3
};

struct DecodedVideoSummary {
  std::uint64_t frame_count = 0;
  std::int64_t end_time = 0;  // microseconds
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Nothing to go on, or the text that stops the decode.
using FrameCallback = std::function<Status(const DecodedFrame&)>;

Result<DecodedVideoSummary> decode_video_frames_with_sample_fps(const std::filesystem::path& video_path,
                                                                std::optional<std::uint32_t> sample_fps,
                                                                const FrameCallback& callback);
Result<DecodedVideoSummary> decode_video_frames_with_ffmpeg(const std::filesystem::path& ffmpeg_path,
                                                            const std::filesystem::path& video_path,
                                                            std::optional<std::uint32_t> sample_fps,
                                                            const FrameCallback& callback);
// One ffmpeg run; `delivered` (the hardware attempt's) is set to i + 1 before
// the callback sees frame i.
Result<DecodedVideoSummary> decode_video_frames_attempt(const std::filesystem::path& ffmpeg_path,
                                                        const std::filesystem::path& video_path, bool hardware,
                                                        std::optional<std::uint32_t> sample_fps,
                                                        const FrameCallback& callback, std::uint64_t* delivered);

Status validate_video_path(const std::filesystem::path& path);
// The whole argument list after the ffmpeg path.
std::vector<std::string> decode_command(const std::filesystem::path& video_path, bool hardware,
                                        std::optional<std::uint32_t> sample_fps);
std::string video_filter(std::optional<std::uint32_t> sample_fps);
std::optional<FrameMetadata> parse_showinfo_line(std::string_view line);
void push_tail(std::deque<std::string>& tail, std::string line);

}  // namespace brelvo::video_to_images
