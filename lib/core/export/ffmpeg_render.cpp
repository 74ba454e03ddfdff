/*
 * Runs ffmpeg as a child process and turns what it prints into a percent, an outcome and a
 * readable reason. RenderTools::detect and h264_encoders supply the parts a command is built from;
 * run_attempt takes the finished argument list, blocks while it feeds each line of standard output
 * through the progress parser, and ends with an AttemptOutcome. The text in that outcome is what
 * failure_line and the two reports_ functions read, while wrote_output and then replace_target
 * complete a successful run. No state is kept between calls.
 */
#include "core/export/ffmpeg_render.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "common/process.hpp"
#include "common/text.hpp"
#include "core/ffmpeg/ffmpeg_binary.hpp"

namespace fs = std::filesystem;

namespace brelvo::ffmpeg_render {

std::optional<fs::path> vaapi_render_device() {
  // Tries renderD128 to renderD135 in rising order, so the lowest usable node wins; a missing or
  // refused one only moves the search on, and gaps in the numbering do no harm.
  for (int n = 128; n < 136; ++n) {
    const fs::path node = fmt::format("/dev/dri/renderD{}", n);
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    if (::access(node.c_str(), R_OK | W_OK) == 0) return node;
  }
  return std::nullopt;
}

std::vector<VideoEncoder> h264_encoders(const std::optional<fs::path>& device) {
  std::vector<VideoEncoder> out;
  if (device) out.push_back({std::string(kVaapiEncoder), device});
  // Added with or without a device, so the list is never empty and the software encoder is always
  // the last resort.
  out.push_back({std::string(kSoftwareEncoder), std::nullopt});
  return out;
}

Result<RenderTools> RenderTools::detect() {
  BRELVO_TRY(fs::path ffmpeg, ffmpeg::find_ffmpeg_binary());
  // Only a missing ffmpeg is an error; without a render node the device stays empty and
  // h264_encoders then offers libx264 alone.
  return RenderTools{std::move(ffmpeg), vaapi_render_device()};
}

std::string file_address(const fs::path& path) { return "file:" + text::from_utf8_lossy(path.native()); }

std::optional<std::uint8_t> parse_ffmpeg_progress_percent(std::string_view line,
                                                          std::optional<std::int64_t> duration_ms) {
  // Both accepted keys are 12 characters long, "=" included, which is why substr(12) below starts
  // at the value for either one.
  if (!duration_ms || *duration_ms < 1 || line.size() < 12) return std::nullopt;
  if (!line.starts_with("out_time_ms=") && !line.starts_with("out_time_us=")) return std::nullopt;
  std::string_view rest = line.substr(12);
  // from_chars takes a leading "-" but no "+", so a single plus sign is dropped by hand.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty() || rest.front() == '+') return std::nullopt;
  std::int64_t micros = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), micros);
  // The number must fill the rest of the line; a value such as "N/A" or "12x", or one too large
  // for 64 bits, gives no percent.
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  // Microseconds become milliseconds to match the duration: "out_time_us=1500000" with 6000 ms is
  // 1500 / 6000 = 0.25, so 25. Negative times count as 0, and the cap at 0.99 keeps 100 from being
  // reported while ffmpeg may still be finishing the file.
  double ratio = static_cast<double>(micros / 1000) / static_cast<double>(*duration_ms);
  if (ratio < 0.0) ratio = 0.0;
  if (ratio > 0.99) ratio = 0.99;
  return static_cast<std::uint8_t>(text::round_half_away_from_zero(ratio * 100.0));
}

namespace {

// Kills and reaps a child that is still running, and removes what it wrote.
void abandon(process::Child& child, const std::function<void()>& remove_partial) {
  // The order matters: waiting without the kill could block for as long as the render runs, and
  // removing the file before the child is reaped could let it go on writing.
  child.kill();
  (void)child.wait();
  if (remove_partial) remove_partial();
}

constexpr std::size_t kFailureLineBytes = 512;

constexpr std::string_view kNoSpaceText = "No space left on device";

// Whether a line of ffmpeg's standard error carries no reason of its own:
// progress and closing remarks, and an encoder's closing statistics ("[aac @
// 0x55d0] Qavg: 60060.562").
bool is_remark(std::string_view line) {
  for (std::string_view prefix : {"Conversion failed!", "Exiting normally", "frame=", "size=", "video:", "audio:",
                                  "Press [q]", "Stream mapping:", "Input #", "Output #"}) {
    if (line.starts_with(prefix)) return true;
  }
  // The component name and address in the brackets vary, so only the text after the first "]" is
  // compared.
  if (line.starts_with('[')) {
    const auto close = line.find(']');
    if (close != std::string_view::npos && text::trim(line.substr(close + 1)).starts_with("Qavg:")) return true;
  }
  return false;
}

// Lines that say why whatever follows them failed: a full disk, and an
// output name whose extension names no container ffmpeg knows (5.x words it
// the first way, later releases the second).
bool names_cause(std::string_view line) {
  for (std::string_view cause :
       {kNoSpaceText, std::string_view("Unable to find a suitable output format"),
        std::string_view("Unable to choose an output format")}) {
    if (line.find(cause) != std::string_view::npos) return true;
  }
  return false;
}

// "[name @ 0x55d0a1] text" without " @ 0x55d0a1".
std::string without_address(std::string_view line) {
  std::string out(line);
  if (out.starts_with('[')) {
    const auto at = out.find(" @ 0x");
    const auto close = out.find(']');
    // Erases up to the bracket but not the bracket itself; the test at < close leaves an " @ 0x"
    // in the message proper alone.
    if (at != std::string::npos && close != std::string::npos && at < close) out.erase(at, close - at);
  }
  return out;
}

std::string cut_text(std::string text) {
  if (text.size() <= kFailureLineBytes) return text;
  // Steps back over UTF-8 continuation bytes so no character is split: with a two-byte character
  // at offsets 511 and 512, the cut falls at 511 and the whole character goes.
  std::size_t end = kFailureLineBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// `text` with each occurrence of `from` replaced by `to`.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop below would never end.
  if (from.empty()) return;
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // replaced again.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string failure_line(std::string_view stderr_text) { return failure_line(stderr_text, {}); }

std::string failure_line(std::string_view stderr_text, const std::vector<ShownAs>& names) {
  const auto named = [&](std::string line) {
    constexpr std::string_view kFile = "file:";
    for (const auto& n : names) {
      // The full address goes first; replacing the bare path before it would leave a stray "file:"
      // in front of the shown name.
      replace_all(line, n.address, n.shown);
      if (n.address.starts_with(kFile)) replace_all(line, std::string_view(n.address).substr(kFile.size()), n.shown);
    }
    // Cut last, because the shown names may be longer than the addresses they replace.
    return cut_text(std::move(line));
  };
  std::string_view rest = stderr_text;
  std::optional<std::string_view> chosen;
  while (!rest.empty()) {
    // A carriage return ends a line too, since ffmpeg redraws its status line with it; the empty
    // piece inside "\r\n" is skipped below.
    const auto nl = rest.find_first_of("\r\n");
    const std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Indented lines describe the streams, not the failure.
    const std::string_view line = text::trim(raw);
    if (line.empty() || raw.front() == ' ' || is_remark(line)) continue;
    // Each later qualifying line overwrites the earlier one, so the last stands unless a cause
    // ends the loop: "[aac @ 0x1] bad input" followed by "Conversion failed!" yields "[aac] bad
    // input".
    chosen = line;
    if (names_cause(line)) break;  // the cause, whatever follows
  }
  if (!chosen) return named(std::string(text::trim(stderr_text)));
  return named(without_address(*chosen));
}

bool reports_full_disk(std::string_view stderr_text) { return stderr_text.find(kNoSpaceText) != std::string_view::npos; }

bool reports_nothing_encoded(std::string_view stderr_text) {
  return stderr_text.find("Output file is empty, nothing was encoded") != std::string_view::npos;
}

Result<AttemptOutcome> run_attempt(const std::vector<std::string>& argv, const std::function<void()>& remove_partial,
                                   std::optional<std::int64_t> duration_ms, const LinePercentFn& on_percent,
                                   const AttemptTexts& texts) {
  process::Options options;
  options.stdout_mode = process::Stdio::Pipe;
  options.die_with_parent = true;  // a render never outlives the application
  auto child = process::Child::spawn(argv, options);
  // No child exists yet, so there is nothing to reap, and remove_partial is not called on this
  // path.
  if (!child) return err(texts.start_failed(child.error()));
  // Progress arrives as short "key=value" lines; a line many times longer
  // is not ffmpeg's.
  constexpr std::size_t kProgressLineBytes = 64 * 1024;
  // The loop ends when read_line has no more lines to give; a line that holds an error is a failed
  // read, not the end.
  while (auto line = child->read_line(kProgressLineBytes)) {
    if (!*line) {
      abandon(*child, remove_partial);
      return err(texts.read_failed(line->error()));
    }
    if (!text::is_valid_utf8(**line)) {
      abandon(*child, remove_partial);
      return err(texts.read_failed("stream did not contain valid UTF-8"));
    }
    const auto percent = parse_ffmpeg_progress_percent(**line, duration_ms);
    if (!percent || !on_percent) continue;
    // The callback's error is passed on in its own words, not wrapped in one of the attempt's
    // texts.
    if (Status s = on_percent(*percent); !s) {
      abandon(*child, remove_partial);
      return err(s.error());
    }
  }
  auto status = child->wait();
  if (!status) {
    abandon(*child, remove_partial);
    return err(texts.wait_failed(status.error()));
  }
  // A non-zero exit is an outcome, not an error, so the caller can read the reason and try another
  // encoder; remove_partial is not called here, and clearing up is left to the caller.
  AttemptOutcome out;
  out.success = status->success();
  out.stderr_text = std::string(text::trim(text::from_utf8_lossy(child->stderr_tail())));
  return out;
}

bool wrote_output(const fs::path& temporary) {
  std::error_code ec;
  const auto st = fs::status(temporary, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  const auto size = fs::file_size(temporary, ec);
  // The error code has to be tested as well: on failure file_size returns the largest uintmax_t,
  // which would pass as a size above 0.
  return !ec && size > 0;
}

Status replace_target(const fs::path& temporary, const fs::path& target) {
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    // errno is read before anything else, as the removal below may overwrite it.
    const std::string reason = std::error_code(errno, std::generic_category()).message();
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return err(reason);
  }
  return ok_status();
}

}  // namespace brelvo::ffmpeg_render
