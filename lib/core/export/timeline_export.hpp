// Timelines for other editors: the cut of one media file as an
// OpenTimelineIO document, FCPXML 1.10, xmeml 5, a DaVinci Resolve DRT made
// by Resolve's own script runner, or a JianYing draft (a zip of its two JSON
// files). Every timeline references the untouched media file and places one
// clip per kept range, back to back, in one sequence (OpenTimelineIO and
// xmeml give the picture and the sound a track each, as the media has
// them).
//
// `export_timeline` runs synchronously and keeps nothing between calls: the
// media checks, the guard, the probe, the ranges, the output path, the names
// and the media's file URL, then one writer. Every failure is one catalogue
// text. The output appears only when it is complete: the four formats
// written here go through the guard's output (`write_timeline_file`: a
// hidden name, synced, then moved into place), and a DRT counts only when
// Resolve wrote a fresh file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "core/export/export_guard.hpp"
#include "core/export/export_requests.hpp"
#include "core/export/kept_ranges.hpp"
#include "core/export/timeline_format.hpp"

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
  // True: an earlier export at the output may be replaced.
  std::optional<bool> replace_existing;
};
BRELVO_JSON_RECORD(ExportTimelineRequest, json::field<&Self::media_file_path>("mediaFilePath"),
                   json::field<&Self::output_file_path>("outputFilePath"),
                   json::field<&Self::timeline_name>("timelineName"), json::field<&Self::mode>("mode"),
                   json::field<&Self::segments>("segments"), json::field<&Self::format>("format"),
                   json::field<&Self::replace_existing>("replaceExisting").skip_if_none());

struct ExportTimelineResult {
  std::string output_file_path;
  TimelineFormat format{};
};
BRELVO_JSON_RECORD(ExportTimelineResult, json::field<&Self::output_file_path>("outputFilePath"),
                   json::field<&Self::format>("format"));

// What the writers know of the media. The frame rate is one exact fraction
// that every writer counts frames on: `fps` is always `fps_num / fps_den`.
// A variable or inexact rate is taken as the editing rate nearest to it
// (23.976, 25, 29.97, 60 ...), which editors accept for a sequence. Width and
// height are the picture as shown: a frame stored sideways with a rotation of
// 90 or 270 degrees has them swapped.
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
  // The first audio stream's own length in seconds, when the probe gives it.
  std::optional<double> audio_duration;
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

// How the timeline export refuses a source: "export.error.invalid_media_path",
// "export.error.media_not_file".
inline constexpr export_guard::SourceTexts kTimelineSourceTexts{"export.error.invalid_media_path",
                                                                "export.error.media_not_file"};

// Reads and writes where `guard` allows. `source`: the request's file,
// checked where the request entered (`ExportGuard::source_file` with
// `kTimelineSourceTexts`).
Result<ExportTimelineResult> export_timeline(const brelvo::workspace::WorkspaceFile& source,
                                             const ExportTimelineRequest& request, const TimelineTools& tools,
                                             const export_guard::ExportGuard& guard);
// The catalogue texts of the timeline export's folder and move failures.
export_guard::FolderTexts timeline_texts();

// Shared by the steps and the writers.
// Trimmed, leading dots stripped, ASCII lower-case; one of the formats' names.
Result<TimelineFormat> normalize_timeline_format(std::string_view format);
TimelineMediaInfo timeline_media_info(const media_probe::MediaProbe& probe);
// The frame rate the timelines count on for a measured rate: an exact
// fraction of the probe kept as it is, a rate within 0.05 % of an editing
// rate replaced by that editing rate, and a variable rate by the nearest
// editing rate within 10 % (a phone records near its nominal rate, below
// it when frames are dropped).
struct FrameRate {
  std::uint32_t num = 30;
  std::uint32_t den = 1;
};
FrameRate editing_frame_rate(double fps, std::uint32_t num, std::uint32_t den, bool variable);
// "file://" + the path, each byte outside the plain URL path set
// percent-encoded (spaces, "#", "%", non-ASCII …).
std::string media_file_url(const std::filesystem::path& canonical);
// Text for an XML attribute or element: the five markup characters as
// entities, tab, line feed and carriage return as character references (so
// attribute normalisation keeps them), and everything XML 1.0 does not allow
// (other control characters, U+FFFE, U+FFFF, bytes that are not UTF-8) as
// U+FFFD.
std::string escape_xml(std::string_view text);
// The ranges as whole frames at `rate` frames per second (the media's rate
// by default): each end rounded to the nearest frame, halves away from zero;
// ranges left with no frame are dropped.
std::vector<FrameRange> to_frame_ranges(const std::vector<TimeRange>& ranges, const TimelineMediaInfo& media);
std::vector<FrameRange> to_frame_ranges(const std::vector<TimeRange>& ranges, double rate);
// "{clip}_{i}" with i at least two digits.
std::string numbered_clip_name(std::string_view clip, std::size_t index);
// The whole text written beside the output and moved into place.
Status write_timeline_file(const export_guard::OutputFile& out, std::string_view text);
// Invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

// The writers, one source file each (timeline_otio.cpp, timeline_fcpxml.cpp,
// timeline_xmeml.cpp, timeline_drt.cpp, timeline_jianying.cpp), each opening
// with what its format asks of the document.
std::string render_otio(const TimelineInput& in);
std::string render_fcpxml(const TimelineInput& in);
std::string render_xmeml(const TimelineInput& in);
// The Lua script that has Resolve import `xml_path` and export it as DRT to
// `output_path`.
std::string render_resolve_script(const std::filesystem::path& xml_path, const std::filesystem::path& output_path);
// A Lua string literal: `"`, `\`, control and non-ASCII bytes as \ddd.
std::string lua_string_literal(std::string_view bytes);
Status export_drt_with_resolve(const export_guard::OutputFile& out, const TimelineInput& in,
                               const std::filesystem::path& fuscript);

// The draft content document; ids as given (upper-case UUIDs).
json::Value build_jianying_draft_content(const TimelineInput& in, const std::string& draft_id,
                                         const std::string& material_id);
json::Value build_jianying_meta_info(const TimelineInput& in, const std::string& draft_id, std::int64_t duration_us);
// The zip bytes of the two documents; archive faults as text.
Result<std::string> jianying_archive_bytes(const std::string& content, const std::string& meta);
Status write_jianying_draft(const export_guard::OutputFile& out, const TimelineInput& in);

}  // namespace brelvo::export_timeline
