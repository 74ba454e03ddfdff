/*
 * Runs FFmpeg as a child process to decode a video into small BGR frames and hands them one by one
 * to a callback. Times and sizes come from showinfo lines on standard error, pixels from standard
 * output; `decode_video_frames_attempt` takes a record first, then the bytes it announces, and
 * relies on both streams carrying the same frames in the same order. A locked `MetadataChannel`
 * links the thread that reads standard error with the one that runs the callback. Where hardware
 * decoding is available it is tried first, with software as the fallback.
 */
#include "core/video/video_to_images.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "core/ffmpeg/ffmpeg_binary.hpp"

namespace brelvo::video_to_images {
namespace fs = std::filesystem;

namespace {

inline constexpr log::Target kFramesLog{"brelvo::video_frames"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The first run of non-white-space characters after the key's first
// occurrence.
std::optional<std::string_view> value_after(std::string_view line, std::string_view key) {
  // The callers' keys begin with a space, so that " s:" does not match inside " pts:".
  const auto at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + key.size();
  while (i < line.size() && is_space(line[i])) ++i;
  std::size_t j = i;
  while (j < line.size() && !is_space(line[j])) ++j;
  return line.substr(i, j - i);
}

// The whole text must be one number in range; trailing characters or an overflow give nothing.
// `from_chars` takes no leading plus, hence its removal.
template <class T>
std::optional<T> parse_int(std::string_view s, bool allow_plus) {
  if (!s.empty() && s.front() == '+' && allow_plus) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string display(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

// The showinfo records of one attempt, handed from the standard-error thread
// to the decoding thread.
struct MetadataChannel {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<FrameMetadata> records;
  std::deque<std::string> tail;
};

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // Two numbers overflow only when they share a sign, so the sign of `b` tells which limit was
  // passed.
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

// The order of the filters matters: the time base becomes microseconds and the first timestamp 0
// before frames are selected, and showinfo stands last so that it reports just the frames and
// sizes that are written out.
std::string video_filter(std::optional<std::uint32_t> sample_fps) {
  std::string out = "settb=expr=1/1000000,setpts=PTS-STARTPTS";
  if (sample_fps && *sample_fps > 0) {
    // Due times count from the start, not from the last frame taken, so errors do not add up. At 3
    // fps the second frame is due at 1/3 s, and a timestamp of 333333 us passes only thanks to the
    // 1 us tolerance. The backslash keeps the comma from ending the filter.
    out += fmt::format(",select=expr='isnan(prev_selected_t)+gte(t\\,selected_n/{}-0.000001)',", *sample_fps);
  } else {
    out += ",";
  }
  // The picture is scaled to one of two fixed sizes whatever its aspect ratio; a square counts as
  // landscape.
  out += "scale=w=if(gte(iw\\,ih)\\,320\\,180):h=if(gte(iw\\,ih)\\,180\\,320):flags=area,showinfo";
  return out;
}

std::vector<std::string> decode_command(const fs::path& video_path, bool hardware,
                                        std::optional<std::uint32_t> sample_fps) {
  // showinfo logs at level info; a quieter level would hide the records.
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "info"};
  if (hardware) {
    args.insert(args.end(), {"-hwaccel", "videotoolbox"});
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(video_path, ec);
  if (ec) absolute = video_path;
  // The file: prefix keeps a path with a colon from being read as a protocol. Passthrough keeps
  // FFmpeg from dropping or repeating frames after showinfo has counted them.
  args.insert(args.end(), {"-i", "file:" + absolute.string(), "-map", "0:v:0", "-an", "-sn", "-dn", "-vf",
                           video_filter(sample_fps), "-fps_mode", "passthrough", "-pix_fmt", "bgr24", "-f",
                           "rawvideo", "pipe:1"});
  return args;
}

// Gives nothing for a line that is no frame record or whose number, time or size does not parse;
// the caller then puts that line in the error tail. Only the duration may be missing.
std::optional<FrameMetadata> parse_showinfo_line(std::string_view line) {
  if (line.find("Parsed_showinfo") == std::string_view::npos || line.find(" pts:") == std::string_view::npos) {
    return std::nullopt;
  }
  FrameMetadata m;
  auto n = value_after(line, " n:");
  auto pts = value_after(line, " pts:");
  auto size = value_after(line, " s:");
  if (!n || !pts || !size) return std::nullopt;
  auto frame = parse_int<std::uint64_t>(*n, true);
  std::string_view pts_text = *pts;
  if (!pts_text.empty() && pts_text.front() == '+') pts_text.remove_prefix(1);
  auto pts_value = parse_int<std::int64_t>(pts_text, false);
  if (!frame || !pts_value) return std::nullopt;
  const auto x = size->find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto w = parse_int<std::uint32_t>(size->substr(0, x), true);
  auto h = parse_int<std::uint32_t>(size->substr(x + 1), true);
  if (!w || !h) return std::nullopt;
  m.frame_number = *frame;
  m.pts = *pts_value;
  if (auto d = value_after(line, " duration:")) {
    std::string_view dt = *d;
    if (!dt.empty() && dt.front() == '+') dt.remove_prefix(1);
    m.duration = parse_int<std::int64_t>(dt, false);
  }
  m.width = *w;
  m.height = *h;
  m.line = std::string(line);
  return m;
}

// Keeps the newest `kStderrTailLines` lines for the error message. The caller must hold the
// channel's lock.
void push_tail(std::deque<std::string>& tail, std::string line) {
  if (tail.size() >= kStderrTailLines) tail.pop_front();
  tail.push_back(std::move(line));
}

Status validate_video_path(const fs::path& path) {
  std::error_code ec;
  // `status` follows symbolic links, so a link to a regular file passes. An error here, such as
  // denied access, is also reported as not found.
  const auto st = fs::status(path, ec);
  if (ec || st.type() == fs::file_type::not_found) return err(fmt::format("video file not found: {}", display(path)));
  if (st.type() != fs::file_type::regular) return err(fmt::format("video path is not a file: {}", display(path)));
  return ok_status();
}

// One run of FFmpeg. `delivered`, if given, counts the frames read in full, from which the caller
// tells whether a second run would repeat any.
Result<DecodedVideoSummary> decode_video_frames_attempt(const fs::path& ffmpeg_path, const fs::path& video_path,
                                                        bool hardware, std::optional<std::uint32_t> sample_fps,
                                                        const FrameCallback& callback, std::uint64_t* delivered) {
  auto channel = std::make_shared<MetadataChannel>();
  process::Options options;
  options.stdin_mode = process::Stdio::Null;
  options.stdout_mode = process::Stdio::Pipe;
  options.stderr_tail_bytes = 4096;
  options.die_with_parent = true;
  options.on_stderr_line = [channel](std::string_view line) {
    if (!text::is_valid_utf8(line)) {
      std::lock_guard<std::mutex> hold(channel->lock);
      push_tail(channel->tail, "failed to read FFmpeg stderr: stream did not contain valid UTF-8");
      return;
    }
    if (auto m = parse_showinfo_line(line)) {
      {
        std::lock_guard<std::mutex> hold(channel->lock);
        channel->records.push_back(std::move(*m));
      }
      channel->ready.notify_one();
      return;
    }
    std::lock_guard<std::mutex> hold(channel->lock);
    push_tail(channel->tail, std::string(line));
  };
  std::vector<std::string> argv = {ffmpeg_path.string()};
  for (auto& a : decode_command(video_path, hardware, sample_fps)) argv.push_back(std::move(a));
  auto spawned = process::Child::spawn(argv, options);
  if (!spawned) return err(fmt::format("failed to start FFmpeg at {}: {}", display(ffmpeg_path), spawned.error()));
  process::Child child = std::move(*spawned);

  // The next record, or nothing once ffmpeg has ended and its standard error
  // is read to the end.
  bool ended = false;
  auto next_record = [&]() -> std::optional<FrameMetadata> {
    std::unique_lock<std::mutex> hold(channel->lock);
    for (;;) {
      if (!channel->records.empty()) {
        FrameMetadata m = std::move(channel->records.front());
        channel->records.pop_front();
        return m;
      }
      if (ended) return std::nullopt;
      // Nothing signals the child's exit, so the wait has a timeout: after 20 ms without a record
      // the child itself is asked.
      channel->ready.wait_for(hold, std::chrono::milliseconds(20));
      if (channel->records.empty()) {
        // The standard-error thread needs this lock to deliver its last lines, and `wait` returns
        // only once they are in; holding the lock here would deadlock.
        hold.unlock();
        if (child.try_wait()) {
          (void)child.wait();  // every line has reached the channel once this returns
          // The loop then checks the queue once more, so records that came in during the exit are
          // not lost.
          ended = true;
        }
        hold.lock();
      }
    }
  };

  // Bytes read but not yet used. Chunks need not end where frames do: with a 172800-byte frame and
  // 65536-byte chunks, the third chunk gives 41728 bytes and leaves 23808 for the next frame.
  std::string carry;
  std::size_t carry_at = 0;
  bool stdout_done = false;
  // Reads until `buffer` is full or the stream ends; the bytes read.
  auto read_frame = [&](std::vector<std::uint8_t>& buffer) -> std::size_t {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
      if (carry_at >= carry.size()) {
        if (stdout_done) break;
        auto chunk = child.read_some();
        if (!chunk) {
          stdout_done = true;
          break;
        }
        carry = std::move(*chunk);
        carry_at = 0;
        continue;
      }
      const std::size_t n = std::min(buffer.size() - filled, carry.size() - carry_at);
      std::memcpy(buffer.data() + filled, carry.data() + carry_at, n);
      filled += n;
      carry_at += n;
    }
    return filled;
  };

  auto run = [&]() -> Result<DecodedVideoSummary> {
    auto first = next_record();
    if (!first) return err(std::string("FFmpeg ended before producing decoded frame metadata"));
    DecodedVideoSummary summary;
    std::vector<std::uint8_t> buffer;
    std::optional<FrameMetadata> record = std::move(first);
    std::optional<std::int64_t> previous_pts;
    for (std::uint64_t i = 0;; ++i) {
      FrameMetadata& m = *record;
      // Numbers must run 0, 1, 2 without a gap; after a lost record, pixels would be paired with
      // another frame's time.
      if (m.frame_number != i) return err(fmt::format("invalid FFmpeg frame metadata: {}", m.line));
      const bool landscape = m.width == kLandscapeWidth && m.height == kLandscapeHeight;
      const bool portrait = m.width == kLandscapeHeight && m.height == kLandscapeWidth;
      if (!landscape && !portrait) {
        return err(fmt::format("FFmpeg produced an unexpected scene-detection frame size: {}x{}", m.width, m.height));
      }
      if (i == 0) {
        summary.width = m.width;
        summary.height = m.height;
      } else if (m.width != summary.width || m.height != summary.height) {
        return err(fmt::format("invalid FFmpeg frame metadata: {}", m.line));
      }
      const std::size_t expected = std::size_t{m.width} * m.height * 3;
      buffer.assign(expected, 0);
      const std::size_t received = read_frame(buffer);
      if (received < expected) {
        return err(fmt::format("FFmpeg frame {} was truncated: expected {} bytes, received {}", i, expected, received));
      }
      // Counted before the callback runs, so a callback that fails on the first frame does not set
      // off the software retry.
      if (delivered) *delivered = i + 1;
      DecodedFrame frame;
      frame.duration = m.duration;
      // A view of `buffer`, which the next round overwrites; a callback that keeps the pixels must
      // copy them.
      frame.pixels = std::span<const std::uint8_t>(buffer.data(), buffer.size());
      frame.index = i;
      frame.pts = m.pts;
      frame.width = m.width;
      frame.height = m.height;
      frame.stride = m.width * 3;
      if (Status s = callback(frame); !s) return err(fmt::format("decoded frame callback failed: {}", s.error()));
      auto next = next_record();
      if (!next) {
        summary.frame_count = i + 1;
        // The last frame's own duration sets the end, else the gap to the frame before, else 1 us.
        // At 960000 after 920000 with no duration, the end is 1000000.
        std::int64_t duration = 1;
        if (m.duration && *m.duration > 0) {
          duration = *m.duration;
        } else if (previous_pts && m.pts - *previous_pts > 0) {
          duration = m.pts - *previous_pts;
        }
        summary.end_time = saturating_add(m.pts, duration);
        return summary;
      }
      previous_pts = m.pts;
      record = std::move(next);
    }
  };

  Result<DecodedVideoSummary> outcome = run();
  // After an early stop nobody reads the pipe any more; FFmpeg could block on writing to it, and
  // the wait below would hang.
  if (!outcome) child.kill();
  auto status = child.wait();
  if (!status) return err(fmt::format("failed to wait for FFmpeg: {}", status.error()));
  // This error goes before the exit status, which after a kill would only reflect the kill.
  if (!outcome) return outcome;
  if (!status->success()) {
    std::string tail;
    {
      std::lock_guard<std::mutex> hold(channel->lock);
      for (std::size_t i = 0; i < channel->tail.size(); ++i) {
        if (i) tail += "\n";
        tail += channel->tail[i];
      }
    }
    const std::string code = status->signal == 0 ? std::to_string(status->code) : std::string("unknown");
    return err(fmt::format("FFmpeg decoding failed with status {}: {}", code, tail));
  }
  return outcome;
}

Result<DecodedVideoSummary> decode_video_frames_with_ffmpeg(const fs::path& ffmpeg_path, const fs::path& video_path,
                                                            std::optional<std::uint32_t> sample_fps,
                                                            const FrameCallback& callback) {
  BRELVO_CHECK(validate_video_path(video_path));
  if (kHardwareDecodeAvailable) {
    std::uint64_t delivered = 0;
    auto hw = decode_video_frames_attempt(ffmpeg_path, video_path, true, sample_fps, callback, &delivered);
    // Falling back after a delivered frame would send the callback the same frames twice, so in
    // that case the failure stands.
    if (hw || delivered != 0) return hw;
    kFramesLog.warn("VideoToolbox video decoding was unavailable for {}; falling back to software decoding: {}",
                    display(video_path), hw.error());
  }
  return decode_video_frames_attempt(ffmpeg_path, video_path, false, sample_fps, callback, nullptr);
}

// FFmpeg is looked up before the path is checked, so if both are missing the error is about
// FFmpeg.
Result<DecodedVideoSummary> decode_video_frames_with_sample_fps(const fs::path& video_path,
                                                                std::optional<std::uint32_t> sample_fps,
                                                                const FrameCallback& callback) {
  auto ffmpeg = ffmpeg::find_ffmpeg_binary();
  if (!ffmpeg) return err(fmt::format("failed to find FFmpeg: {}", ffmpeg.error()));
  return decode_video_frames_with_ffmpeg(*ffmpeg, video_path, sample_fps, callback);
}

}  // namespace brelvo::video_to_images
