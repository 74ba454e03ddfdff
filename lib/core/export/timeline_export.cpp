/*
 * Turns one checked media file and its requested segments into a timeline document, and holds the
 * conversions that the format writers share. export_timeline drives it: the probe is reduced to a
 * TimelineMediaInfo, the segments become ranges in seconds, and both go with names and media
 * location into one TimelineInput, which write_timeline hands to the writer of the chosen format.
 * The frame rate picked in editing_frame_rate decides how to_frame_ranges later turns those
 * seconds into frames. Format, probe and ranges are settled before the output is opened, so a
 * request refused for one of them leaves the output untouched.
 */
#include "core/export/timeline_export.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "common/text.hpp"
#include "core/media_probe/media_probe.hpp"
#include "locales/locales.hpp"

namespace brelvo::export_timeline {
namespace {

namespace fs = std::filesystem;

std::string tr(std::string_view key, const locales::Args& args = {}) { return locales::message_with_args(key, args); }

// The result is a view into `s`, so the caller's text must outlive it. Text of whitespace alone
// gives an empty view.
std::string_view trim_timeline_text(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The media stem when it is UTF-8 and not blank, else nothing.
std::optional<std::string> usable_stem(const fs::path& media) {
  const std::string stem = media.stem().string();
  // Trimming only tests for blankness: the stem is returned with its outer spaces. Callers replace
  // a missing stem with fixed names.
  if (!text::is_valid_utf8(stem) || trim_timeline_text(stem).empty()) return std::nullopt;
  return stem;
}

// In a URL, "#" starts a fragment, "?" a query and "%" an escape, so a file name holding one of
// them must have it encoded or the link names another file.
bool plain_url_byte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '"':
    case '#':
    case '%':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '`':
    case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

// U+FFFD in UTF-8.
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The regular-file test is needed because directories usually carry execute bits too, and access()
// alone would accept them.
bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

// For messages and document text. Where bytes were replaced, the result no longer names the file
// on disk.
std::string path_text(const fs::path& path) { return text::from_utf8_lossy(path.string()); }

std::optional<fs::path> find_fuscript(const std::optional<std::string>& configured) {
  std::vector<fs::path> candidates;
  if (configured && !configured->empty()) candidates.emplace_back(*configured);
  candidates.emplace_back("/opt/resolve/libs/Fusion/fuscript");
  candidates.emplace_back("/opt/resolve/Fusion/fuscript");
  for (const auto& c : candidates) {
    // A configured path that is relative or not executable is passed over without an error, and
    // the install paths are tried next.
    if (c.is_absolute() && is_executable_file(c)) return c;
  }
  return std::nullopt;
}

Result<TimelineFormat> normalize_timeline_format(std::string_view format) {
  auto t = trim_timeline_text(format);
  while (!t.empty() && t.front() == '.') t.remove_prefix(1);
  std::string lower(t);
  // ASCII only, so the result does not depend on the process locale: " .FCPXML " becomes "fcpxml".
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& known : kTimelineFormats) {
    if (lower == known.name) return known.format;
  }
  return err(tr("export_timeline.error.unsupported_format", {{"format", lower}}));
}

FrameRate editing_frame_rate(double fps, std::uint32_t num, std::uint32_t den, bool variable) {
  // The rates editors offer for a sequence.
  static constexpr FrameRate kEditingRates[] = {{24000, 1001}, {24, 1},  {25, 1},          {30000, 1001}, {30, 1},
                                                {48000, 1001}, {48, 1},  {50, 1},          {60000, 1001}, {60, 1},
                                                {100, 1},      {120000, 1001}, {120, 1}};
  const bool exact = num > 0 && den > 0;
  const double measured = exact ? static_cast<double>(num) / static_cast<double>(den) : fps;
  // Written as a negated comparison so that NaN is caught as well. The default FrameRate, 30/1,
  // stands in for an unusable rate.
  if (!(measured > 0.0) || !std::isfinite(measured)) return {};
  const FrameRate* nearest = nullptr;
  double distance = 0.0;
  for (const auto& r : kEditingRates) {
    // Relative distance, so one tolerance fits slow and fast rates alike.
    const double d = std::fabs(measured / (static_cast<double>(r.num) / r.den) - 1.0);
    if (!nearest || d < distance) {
      nearest = &r;
      distance = d;
    }
  }
  // The tight limit keeps 24 and 24000/1001 apart, which differ by 0.1 %: a constant 2997/100
  // becomes 30000/1001, while a variable 28.5 is about 4.9 % below 30000/1001 and takes that rate.
  if (distance <= (variable ? 0.1 : 0.0005)) return *nearest;
  if (exact) return {num, den};
  // A rate without its fraction: to a thousandth of a frame per second.
  const double milli = text::round_half_away_from_zero(measured * 1000.0);
  // Below 1 the numerator would be 0, and above the upper bound it would not fit 32 bits. 12.5
  // without a fraction gives 12500/1000.
  if (milli < 1.0 || milli > 4294967295.0) return {};
  return {static_cast<std::uint32_t>(milli), 1000};
}

TimelineMediaInfo timeline_media_info(const media_probe::MediaProbe& probe) {
  TimelineMediaInfo info;
  // A missing length becomes 0 here; export_timeline refuses it before a writer sees it.
  info.duration = static_cast<double>(probe.duration_ms.value_or(0)) / 1000.0;
  info.has_video = !probe.video_streams.empty();
  info.has_audio = !probe.audio_streams.empty();
  if (info.has_video) {
    const auto& v = probe.video_streams.front();
    info.width = v.width;
    info.height = v.height;
    const auto rotation = v.rotation ? v.rotation : probe.rotation;
    // The remainder is made non-negative first: -90 gives -90, then 90, and 270 gives 90, so both
    // swap, while 180 gives 0 and does not.
    if (rotation && (*rotation % 180 + 180) % 180 == 90) std::swap(info.width, info.height);
    // Without a usable rate the 30/1 defaults stay, as they do for sound alone.
    if (v.frame_rate && v.frame_rate->frames_per_second > 0.0 && std::isfinite(v.frame_rate->frames_per_second)) {
      const auto& f = *v.frame_rate;
      const auto rate = editing_frame_rate(f.frames_per_second, f.numerator, f.denominator,
                                           f.mode == media_probe::FrameRateMode::Variable);
      info.fps_num = rate.num;
      info.fps_den = rate.den;
      info.fps = static_cast<double>(rate.num) / static_cast<double>(rate.den);
    }
  }
  if (info.has_audio) {
    const auto& a = probe.audio_streams.front();
    info.sample_rate = a.sample_rate;
    if (a.duration_ms && *a.duration_ms > 0) info.audio_duration = static_cast<double>(*a.duration_ms) / 1000.0;
  }
  return info;
}

std::string media_file_url(const fs::path& canonical) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  // The bytes must be unsigned: a negative char would index outside kHex. "é" (C3 A9) becomes
  // "%C3%A9".
  for (const unsigned char c : canonical.string()) {
    if (c == '/' || plain_url_byte(c)) {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 0xF]);
    }
  }
  return url;
}

std::string escape_xml(std::string_view raw) {
  // Repairing the text first lets the loop below trust each lead byte for the sequence length.
  const std::string text = text::from_utf8_lossy(raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&apos;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '\t':
          out += "&#9;";
          break;
        case '\n':
          out += "&#10;";
          break;
        case '\r':
          out += "&#13;";
          break;
        default:
          // 0x7F falls to the other branch and is copied, since XML 1.0 allows it.
          if (c < 0x20) {
            out += kReplacementCharacter;
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Valid UTF-8 from here on: copy the sequence unless it is U+FFFE or
    // U+FFFF (EF BF BE, EF BF BF).
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    const std::string_view seq = std::string_view(text).substr(i, len);
    if (seq == "\xEF\xBF\xBE" || seq == "\xEF\xBF\xBF") {
      out += kReplacementCharacter;
    } else {
      out += seq;
    }
    i += len;
  }
  return out;
}

std::vector<FrameRange> to_frame_ranges(const std::vector<TimeRange>& ranges, double rate) {
  std::vector<FrameRange> frames;
  for (const auto& r : ranges) {
    // Both ends are rounded, not the length, so ranges that share a boundary meet on the same
    // frame. At 25 fps, 0.5 to 1.0 s gives 12.5 and 25, hence start 13 and count 12.
    const auto start = static_cast<std::int64_t>(text::round_half_away_from_zero(r.start * rate));
    const auto end = static_cast<std::int64_t>(text::round_half_away_from_zero(r.end * rate));
    if (end - start > 0) frames.push_back({start, end - start});
  }
  return frames;
}

std::vector<FrameRange> to_frame_ranges(const std::vector<TimeRange>& ranges, const TimelineMediaInfo& media) {
  return to_frame_ranges(ranges, media.fps);
}

std::string numbered_clip_name(std::string_view clip, std::size_t index) {
  return fmt::format("{}_{:02}", clip, index);
}

Status write_timeline_file(const export_guard::OutputFile& out, std::string_view text) { return out.write(text); }

export_guard::FolderTexts timeline_texts() {
  // Both lambdas take the same arguments, so only their order tells the folder failure from the
  // move failure.
  return {[](const std::string& path, const std::string& e) {
            return tr("export.error.create_output_dir_failed", {{"path", path}, {"error", e}});
          },
          [](const std::string& path, const std::string& e) {
            return tr("export_timeline.error.finalize_failed", {{"path", path}, {"error", e}});
          }};
}

namespace {

// No default: a format without its writer is a compile error.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
Status write_timeline(TimelineFormat format, const export_guard::OutputFile& out, const TimelineInput& in,
                      const TimelineTools& tools) {
  switch (format) {
    case TimelineFormat::Otio:
      return write_timeline_file(out, render_otio(in));
    case TimelineFormat::Fcpxml:
      return write_timeline_file(out, render_fcpxml(in));
    case TimelineFormat::Xmeml:
      return write_timeline_file(out, render_xmeml(in));
    case TimelineFormat::Drt:
      // Must return before the dereference below: an empty `fuscript` means that Resolve was not
      // found.
      if (!tools.fuscript) return err(tr("export_timeline.error.resolve_not_installed"));
      return export_drt_with_resolve(out, in, *tools.fuscript);
    case TimelineFormat::Jianying:
      return write_jianying_draft(out, in);
  }
  // Only a value cast from outside the enumeration gets here.
  std::abort();
}
#pragma GCC diagnostic pop

}  // namespace

Result<ExportTimelineResult> export_timeline(const brelvo::workspace::WorkspaceFile& checked,
                                             const ExportTimelineRequest& request, const TimelineTools& tools,
                                             const export_guard::ExportGuard& guard) {
  const fs::path& media = checked.path();
  // Opened first because open_output below needs it together with the output path.
  BRELVO_TRY(const export_guard::SourceFile source, guard.open_source(checked));

  BRELVO_TRY(const TimelineFormat format, normalize_timeline_format(request.format));

  BRELVO_TRY(const auto probe, media_probe::MediaProbe::from_path(media));
  const auto info = timeline_media_info(probe);
  if (!probe.duration_ms || !(info.duration > 0.0)) {
    return err(tr("export.error.media_duration_unavailable", {{"path", path_text(media)}}));
  }

  BRELVO_TRY(auto ranges, export_media::build_export_ranges(request.mode, request.segments, info.duration));
  // Ranges that keep no whole frame (or, for OpenTimelineIO's sound alone,
  // no whole sample) would make a timeline without a clip; a JianYing draft
  // counts in microseconds.
  if (format != TimelineFormat::Jianying) {
    // Sound alone is measured in samples here: a range of 1 ms is 48 samples at 48000 Hz, but
    // rounds to no frame at 30 fps.
    const bool by_samples = format == TimelineFormat::Otio && !info.has_video;
    const double rate = by_samples ? static_cast<double>(info.sample_rate.value_or(48000)) : info.fps;
    // Only emptiness is tested. The writers still get the ranges in seconds, including those too
    // short for a frame.
    if (to_frame_ranges(ranges, rate).empty()) return err(tr("export.error.no_exportable_segments"));
  }

  const auto stem = usable_stem(media);
  fs::path output;
  if (request.output_file_path) {
    // A given path is passed on as it is; no extension is added or compared with the format here.
    output = *request.output_file_path;
  } else {
    const std::string ext(timeline_format_extension(format));
    output = media.parent_path() / export_guard::fitted_file_name(media.stem().string(), "." + ext);
    // Replaces the name built above when the stem is blank or not UTF-8.
    if (!stem) output = media.parent_path() / ("timeline." + ext);
  }
  BRELVO_TRY(const export_guard::OutputFile out, guard.open_output(output, source, timeline_texts()));

  TimelineInput in;
  const auto name = trim_timeline_text(request.timeline_name);
  in.timeline_name = !name.empty() ? std::string(name) : stem.value_or("Timeline");
  in.clip_name = stem.value_or("Clip");
  // Built from the raw path bytes, so a name that is not UTF-8 survives as escapes, while
  // media_path below has such bytes replaced.
  in.media_url = media_file_url(media);
  in.media_path = path_text(media);
  in.media = info;
  in.ranges = std::move(ranges);

  BRELVO_CHECK(write_timeline(format, out, in, tools));
  // Reports the path held by the opened output, which is resolved and absolute, rather than the
  // one requested.
  return ExportTimelineResult{path_text(out.path()), format};
}

}  // namespace brelvo::export_timeline
