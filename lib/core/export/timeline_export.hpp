// Timelines for other editors: the cut of one media file as an
// OpenTimelineIO document, FCPXML 1.10, xmeml 5, a DaVinci Resolve DRT made
// by Resolve's own script runner, or a JianYing draft (a zip of its two JSON
// files). Every timeline references the untouched media file and places one
// clip per kept range, back to back, on one track.
//
// `export_timeline` runs synchronously and keeps nothing between calls; every
// failure is one catalogue text. The output appears only when it is
// complete: the four formats written here go through the application's one
// atomic writer, and a DRT counts only when Resolve wrote a fresh file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "core/export/export_requests.hpp"
#include "core/export/kept_ranges.hpp"

namespace brelvo::media_probe {
struct MediaProbe;
}

namespace brelvo::export_timeline {

using export_media::TimeRange;

struct ExportTimelineRequest {
  std::string media_file_path;
  std::optional<std::string> output_file_path;
  std::string timeline_name;
  export_media::ExportMode mode = export_media::ExportMode::Highlight;
  std::vector<export_media::ExportSegmentInput> segments;
  std::string format;
};
BRELVO_JSON_RECORD(ExportTimelineRequest, json::field<&Self::media_file_path>("mediaFilePath"),
                   json::field<&Self::output_file_path>("outputFilePath"),
                   json::field<&Self::timeline_name>("timelineName"), json::field<&Self::mode>("mode"),
                   json::field<&Self::segments>("segments"), json::field<&Self::format>("format"));

struct ExportTimelineResult {
  std::string output_file_path;
  std::string format;  // "otio", "fcpxml", "xml", "drt" or "jianying"
};
BRELVO_JSON_RECORD(ExportTimelineResult, json::field<&Self::output_file_path>("outputFilePath"),
                   json::field<&Self::format>("format"));

// What the writers know of the media.
struct TimelineMediaInfo {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> sample_rate;
  double duration = 0.0;  // seconds, > 0
  double fps = 30.0;
  std::uint32_t fps_num = 30;
  std::uint32_t fps_den = 1;
  bool has_video = false;
  bool has_audio = false;
};

// Everything a writer gets: the names, where the media is, and the clips.
struct TimelineInput {
  std::string timeline_name;
  std::string clip_name;
  std::string media_url;   // file URL of the canonical media path
  std::string media_path;  // the canonical media path as text
  TimelineMediaInfo media;
  std::vector<TimeRange> ranges;  // sorted, not overlapping, inside [0, duration]
};

struct FrameRange {
  std::int64_t start = 0;
  std::int64_t count = 0;
};

// Where DaVinci Resolve's script runner is. `fuscript` empty: not installed.
struct TimelineTools {
  std::optional<std::filesystem::path> fuscript;
};

// The config key that may name the script runner, and the fixed places it
// is looked for otherwise (never the user's search path).
inline constexpr std::string_view kFuscriptPathKey = "settings.resolve_fuscript_path";
// The first regular file with an execute bit among `configured` (when set)
// and the fixed install paths of DaVinci Resolve.
std::optional<std::filesystem::path> find_fuscript(const std::optional<std::string>& configured);

Result<ExportTimelineResult> export_timeline(const ExportTimelineRequest& request, const TimelineTools& tools);

// Shared by the steps and the writers.
// Trimmed, leading dots stripped, ASCII lower-case; one of the five names.
Result<std::string> normalize_timeline_format(std::string_view format);
TimelineMediaInfo timeline_media_info(const media_probe::MediaProbe& probe);
// "file://" + the path, each byte outside the plain URL path set
// percent-encoded (spaces, "#", "%", non-ASCII …).
std::string media_file_url(const std::filesystem::path& canonical);
std::string escape_xml(std::string_view text);
std::vector<FrameRange> to_frame_ranges(const std::vector<TimeRange>& ranges, const TimelineMediaInfo& media);
// "{clip}_{i}" with i at least two digits.
std::string numbered_clip_name(std::string_view clip, std::size_t index);
// The whole text through the atomic writer.
Status write_timeline_file(const std::filesystem::path& path, std::string_view text);
// Invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

// The writers.
std::string render_otio(const TimelineInput& in);
std::string render_fcpxml(const TimelineInput& in);
std::string render_xmeml(const TimelineInput& in);
// The Lua script that has Resolve import `xml_path` and export it as DRT to
// `output_path`.
std::string render_resolve_script(const std::filesystem::path& xml_path, const std::filesystem::path& output_path);
// A Lua string literal: `"`, `\`, control and non-ASCII bytes as \ddd.
std::string lua_string_literal(std::string_view bytes);
Status export_drt_with_resolve(const std::filesystem::path& output, const TimelineInput& in,
                               const std::filesystem::path& fuscript);

// The draft content document; ids as given (upper-case UUIDs).
json::Value build_jianying_draft_content(const TimelineInput& in, const std::string& draft_id,
                                         const std::string& material_id);
json::Value build_jianying_meta_info(const TimelineInput& in, const std::string& draft_id, std::int64_t duration_us);
// The zip bytes of the two documents; archive faults as text.
Result<std::string> jianying_archive_bytes(const std::string& content, const std::string& meta);
Status write_jianying_draft(const std::filesystem::path& output, const TimelineInput& in);

}  // namespace brelvo::export_timeline
