// Proxy videos: a small H.264/AAC MP4 copy of a workspace video that the
// player can open in place of heavy source material (960 pixels on the long
// side, 2 Mb/s, 30 frames per second, no B-frames, index at the front).
//
// `render_proxy_video` encodes with ffmpeg into a hidden temporary file in
// the proxy's folder (".proxy-video-<pid>-<ns>.mp4") and moves it onto the
// proxy path only when the encode succeeded, so a failure never leaves a
// file at the proxy path that was not there before; an existing proxy is
// replaced only after a good encode. Progress (1..99, strictly rising within
// one encode) goes to the caller's callback; it is never 100. Blocks the
// calling thread until ffmpeg has finished.
//
// Encoders are tried in order: VA-API ("h264_vaapi") when the machine has a
// render node, then "libx264"; the first that succeeds is answered. The
// encode runs through the exports' one ffmpeg runner (ffmpeg_render.hpp), and
// an older proxy is replaced by one rename, never deleted first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "core/export/ffmpeg_render.hpp"

namespace brelvo::create_proxy_video {

using ProgressFn = std::function<void(std::uint8_t percent)>;

// Ok when the path's extension is "mp4" in any letter case.
Status ensure_mp4_path(const std::filesystem::path& proxy);

// True when the proxy cannot be inspected (missing) or is strictly older
// than the source; equal times count as fresh.
Result<bool> should_regenerate_proxy_video(const std::filesystem::path& source, const std::filesystem::path& proxy);

// The encoder name that produced the proxy, or an error text.
Result<std::string> render_proxy_video(const std::filesystem::path& source, const std::filesystem::path& proxy,
                                       std::optional<std::int64_t> duration_ms, const ProgressFn& progress);

// The same with given tools (a test's ffmpeg, a render node); the proxy's
// folder must exist.
Result<std::string> render_proxy_video(const std::filesystem::path& source, const std::filesystem::path& proxy,
                                       std::optional<std::int64_t> duration_ms, const ProgressFn& progress,
                                       const ffmpeg_render::RenderTools& tools);

// The argument list of one encode (the ffmpeg path first).
std::vector<std::string> proxy_encode_args(const std::filesystem::path& ffmpeg, const std::filesystem::path& source,
                                           const std::filesystem::path& out,
                                           const ffmpeg_render::VideoEncoder& encoder);

// One "-progress" line of ffmpeg as a percent of `duration_ms` (0..99), or
// none when the line carries no usable position.
std::optional<std::uint8_t> parse_ffmpeg_progress_percent(std::string_view line,
                                                          std::optional<std::int64_t> duration_ms);

// Milliseconds since 1970-01-01 UTC; 0 before.
std::uint64_t unix_timestamp_now();

}  // namespace brelvo::create_proxy_video
