#include "core/export/timeline_export.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "core/media_probe/media_probe.hpp"
#include "locales/locales.hpp"

namespace brelvo::export_timeline {
namespace {

namespace fs = std::filesystem;

std::string tr(std::string_view key, const locales::Args& args = {}) { return locales::message_with_args(key, args); }

std::string_view trim_timeline_text(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The media stem when it is UTF-8 and not blank, else nothing.
std::optional<std::string> usable_stem(const fs::path& media) {
  const std::string stem = media.stem().string();
  if (!text::is_valid_utf8(stem) || trim_timeline_text(stem).empty()) return std::nullopt;
  return stem;
}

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

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::string path_text(const fs::path& path) { return text::from_utf8_lossy(path.string()); }

std::optional<fs::path> find_fuscript(const std::optional<std::string>& configured) {
  std::vector<fs::path> candidates;
  if (configured && !configured->empty()) candidates.emplace_back(*configured);
  candidates.emplace_back("/opt/resolve/libs/Fusion/fuscript");
  candidates.emplace_back("/opt/resolve/Fusion/fuscript");
  for (const auto& c : candidates) {
    if (c.is_absolute() && is_executable_file(c)) return c;
  }
  return std::nullopt;
}

Result<std::string> normalize_timeline_format(std::string_view format) {
  auto t = trim_timeline_text(format);
  while (!t.empty() && t.front() == '.') t.remove_prefix(1);
  std::string lower(t);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* known : {"jianying", "fcpxml", "xml", "drt", "otio"}) {
    if (lower == known) return lower;
  }
  return err(tr("export_timeline.error.unsupported_format", {{"format", lower}}));
}

TimelineMediaInfo timeline_media_info(const media_probe::MediaProbe& probe) {
  TimelineMediaInfo info;
  info.duration = static_cast<double>(probe.duration_ms.value_or(0)) / 1000.0;
  info.has_video = !probe.video_streams.empty();
  info.has_audio = !probe.audio_streams.empty();
  if (info.has_video) {
    const auto& v = probe.video_streams.front();
    info.width = v.width;
    info.height = v.height;
    if (v.frame_rate && v.frame_rate->frames_per_second > 0.0 && std::isfinite(v.frame_rate->frames_per_second)) {
      info.fps = v.frame_rate->frames_per_second;
      if (v.frame_rate->numerator > 0 && v.frame_rate->denominator > 0) {
        info.fps_num = v.frame_rate->numerator;
        info.fps_den = v.frame_rate->denominator;
      } else {
        // A rate without its fraction: the nearest whole rate per second.
        info.fps_num = static_cast<std::uint32_t>(std::max(1.0, text::round_half_away_from_zero(info.fps)));
        info.fps_den = 1;
      }
    }
  }
  if (!probe.audio_streams.empty()) info.sample_rate = probe.audio_streams.front().sample_rate;
  return info;
}

std::string media_file_url(const fs::path& canonical) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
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

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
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
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::vector<FrameRange> to_frame_ranges(const std::vector<TimeRange>& ranges, const TimelineMediaInfo& media) {
  std::vector<FrameRange> frames;
  for (const auto& r : ranges) {
    const auto start = static_cast<std::int64_t>(text::round_half_away_from_zero(r.start * media.fps));
    const auto end = static_cast<std::int64_t>(text::round_half_away_from_zero(r.end * media.fps));
    if (end - start > 0) frames.push_back({start, end - start});
  }
  return frames;
}

std::string numbered_clip_name(std::string_view clip, std::size_t index) {
  return fmt::format("{}_{:02}", clip, index);
}

Status write_timeline_file(const fs::path& path, std::string_view text) {
  const auto failure = files::replace_file(path, text);
  if (!failure) return {};
  const auto shown = path_text(path);
  if (failure->stage == files::ReplaceStage::kWrite) {
    return err(tr("export_timeline.error.write_failed", {{"path", shown}, {"error", failure->message}}));
  }
  return err(tr("export_timeline.error.finalize_failed", {{"path", shown}, {"error", failure->message}}));
}

Result<ExportTimelineResult> export_timeline(const ExportTimelineRequest& request, const TimelineTools& tools) {
  std::error_code ec;
  const fs::path media = fs::canonical(fs::path(request.media_file_path), ec);
  if (ec) {
    return err(tr("export.error.invalid_media_path", {{"path", request.media_file_path}, {"error", ec.message()}}));
  }
  const auto status = fs::status(media, ec);
  if (ec) return err(tr("export.error.invalid_media_path", {{"path", path_text(media)}, {"error", ec.message()}}));
  if (!fs::is_regular_file(status)) return err(tr("export.error.media_not_file", {{"path", path_text(media)}}));

  BRELVO_TRY(const std::string format, normalize_timeline_format(request.format));

  BRELVO_TRY(const auto probe, media_probe::MediaProbe::from_path(media));
  const auto info = timeline_media_info(probe);
  if (!probe.duration_ms || !(info.duration > 0.0)) {
    return err(tr("export.error.media_duration_unavailable", {{"path", path_text(media)}}));
  }

  BRELVO_TRY(auto given, export_media::parse_kept_ranges(request.segments, info.duration));
  std::vector<TimeRange> ranges;
  if (request.mode == export_media::ExportMode::Highlight) {
    if (given.empty()) return err(tr("export.error.no_segments_for_highlight"));
    ranges = std::move(given);
  } else {
    ranges = export_media::complement_ranges(given, info.duration);
    if (ranges.empty()) return err(tr("export.error.no_exportable_segments"));
  }

  const auto stem = usable_stem(media);
  fs::path output;
  if (request.output_file_path) {
    output = *request.output_file_path;
  } else {
    const std::string ext = format == "jianying" ? "zip" : format;
    output = media.parent_path() / (media.stem().string() + "." + ext);
    if (!stem) output = media.parent_path() / ("timeline." + ext);
  }
  if (const auto parent = output.parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) {
      return err(tr("export.error.create_output_dir_failed", {{"path", path_text(parent)}, {"error", ec.message()}}));
    }
  }

  TimelineInput in;
  const auto name = trim_timeline_text(request.timeline_name);
  in.timeline_name = !name.empty() ? std::string(name) : stem.value_or("Timeline");
  in.clip_name = stem.value_or("Clip");
  in.media_url = media_file_url(media);
  in.media_path = path_text(media);
  in.media = info;
  in.ranges = std::move(ranges);

  if (format == "otio") {
    BRELVO_CHECK(write_timeline_file(output, render_otio(in)));
  } else if (format == "fcpxml") {
    BRELVO_CHECK(write_timeline_file(output, render_fcpxml(in)));
  } else if (format == "xml") {
    BRELVO_CHECK(write_timeline_file(output, render_xmeml(in)));
  } else if (format == "drt") {
    if (!tools.fuscript) return err(tr("export_timeline.error.resolve_not_installed"));
    BRELVO_CHECK(export_drt_with_resolve(output, in, *tools.fuscript));
  } else {
    BRELVO_CHECK(write_jianying_draft(output, in));
  }
  return ExportTimelineResult{path_text(output), format};
}

}  // namespace brelvo::export_timeline
