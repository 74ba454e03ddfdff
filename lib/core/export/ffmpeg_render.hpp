// The one way the exports run ffmpeg: an argument list (never a shell), the
// source as a "file:" address behind "-protocol_whitelist file" so no name
// is read as another protocol, the output written to a hidden temporary name
// beside the target, progress read from "-progress pipe:1" on standard
// output while standard error is drained on its own thread, and the target
// replaced only when ffmpeg exited 0 and wrote a file (the media, frame and
// shot exports move it through their `ExportGuard` output, the proxies with
// `replace_target`). The old target is never deleted first.
//
// An attempt stopped by its caller (an aborted task, a failed emit) kills
// ffmpeg, reaps it and removes the temporary file before it returns the
// caller's error.
//
// H.264 encoders are tried in order: the platform's hardware encoder first
// (VA-API, when a render node is there), then libx264; an encoder that
// ffmpeg refuses leads to the next one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace brelvo::ffmpeg_render {

inline constexpr std::string_view kVaapiEncoder = "h264_vaapi";
inline constexpr std::string_view kSoftwareEncoder = "libx264";

// One H.264 encoder to try; the VA-API one carries its render node.
struct VideoEncoder {
  std::string name;
  std::optional<std::filesystem::path> device;
};

// The first VA-API render node ("/dev/dri/renderD128" ...) this process may
// open for reading and writing; none on a machine without one.
std::optional<std::filesystem::path> vaapi_render_device();

// The hardware encoder when `device` is given, then libx264.
std::vector<VideoEncoder> h264_encoders(const std::optional<std::filesystem::path>& device);

// What a render needs of the machine: ffmpeg and the hardware encoder's
// device. `detect` finds both (ffmpeg through the application's locator).
struct RenderTools {
  std::filesystem::path ffmpeg;
  std::optional<std::filesystem::path> vaapi_device;
  static Result<RenderTools> detect();
};

// "file:" followed by the absolute path, so ffmpeg reads the name as a file
// and nothing else.
std::string file_address(const std::filesystem::path& path);

// One "-progress" line as a percent (0..99) of `duration_ms`: only
// "out_time_ms=" and "out_time_us=" lines (both carry microseconds) with a
// whole signed decimal number; none otherwise or without a duration of at
// least 1 ms.
std::optional<std::uint8_t> parse_ffmpeg_progress_percent(std::string_view line,
                                                          std::optional<std::int64_t> duration_ms);

// The texts an attempt's own failures are reported with; each gets the
// system's error text.
struct AttemptTexts {
  std::function<std::string(const std::string&)> start_failed;
  std::function<std::string(const std::string&)> read_failed;
  std::function<std::string(const std::string&)> wait_failed;
};

// How a run of ffmpeg that was not stopped ended.
struct AttemptOutcome {
  bool success = false;       // exit code 0
  std::string stderr_text;    // invalid UTF-8 replaced, trimmed
};

// The line of ffmpeg's standard error that says why it failed: the last one
// that is not empty, a progress or statistics line, or a closing remark
// ("Conversion failed!", "Exiting normally ..."); a component's address is
// dropped ("[libx264 @ 0x55d0] width not divisible by 2" reads
// "[libx264] width not divisible by 2"), and the line is cut to 512 bytes.
// A line that names a full disk ("No space left on device") or an output
// name with no container ffmpeg knows ("Unable to find a suitable output
// format for ...") is the cause whatever follows it, so it is taken in place
// of the last.
// The whole text, cut likewise, when no line qualifies.
std::string failure_line(std::string_view stderr_text);

// An address ffmpeg was handed and the path the user knows it by.
struct ShownAs {
  std::string address;  // as on the command line, "file:" prefix and all
  std::string shown;
};

// The same line with every address ffmpeg was handed (a descriptor's
// "/proc/self/fd/..." path of a hidden partial, with or without its "file:"
// prefix) written as the path the user chose: ffmpeg's reason, in the words
// of the files the user named.
std::string failure_line(std::string_view stderr_text, const std::vector<ShownAs>& names);

// ffmpeg's own words for a write that found the disk full ("No space left on
// device", the text of ENOSPC).
bool reports_full_disk(std::string_view stderr_text);
// ffmpeg's own words for an output into which not one packet of any stream
// was written ("Output file is empty, nothing was encoded"): a range with no
// decodable picture or sound, which leaves a file of headers alone.
bool reports_nothing_encoded(std::string_view stderr_text);

// Every export run of ffmpeg leaves out its banner (version and build
// configuration, some 3.7 KB of standard error).
inline constexpr std::string_view kHideBanner = "-hide_banner";

// Called with the percent of each progress line that carries one; an error
// stops the attempt.
using LinePercentFn = std::function<Status(std::uint8_t percent)>;

// Runs ffmpeg (`argv[0]` its path) to its end. An error is a Stop: the start,
// read or wait failure, or the callback's error; after a Stop the child is
// killed and reaped and `remove_partial` called.
Result<AttemptOutcome> run_attempt(const std::vector<std::string>& argv, const std::function<void()>& remove_partial,
                                   std::optional<std::int64_t> duration_ms, const LinePercentFn& on_percent,
                                   const AttemptTexts& texts);

// Exit 0 is not enough: the temporary file must exist and hold bytes.
bool wrote_output(const std::filesystem::path& temporary);

// Moves the finished temporary file onto `target` with one rename(2); on
// failure the temporary file is removed and the system's text returned.
Status replace_target(const std::filesystem::path& temporary, const std::filesystem::path& target);

}  // namespace brelvo::ffmpeg_render
