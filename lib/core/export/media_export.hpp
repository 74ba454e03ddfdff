// The media export: one source file of a workspace cut to its kept ranges,
// joined in time order and rendered by ffmpeg into a new file in a chosen
// container.
//
// `export_media_with_progress` runs the preparations (format, resolution,
// source, probe, ranges, output and temporary paths), the render and the
// final rename, reporting 0 "preparing", 5 "probing_media", 10..98
// "rendering", 99 "finalizing" and 100 "completed" through the caller's
// callback; an error from the callback ends the export with that error (a
// running ffmpeg is killed, reaped and its temporary file removed). The old
// output is replaced by one rename only after a successful render; ffmpeg
// exiting 0 without writing a file is an error. Blocks its thread until
// ffmpeg has finished: callers run it on the blocking pool.
//
// Every failure is a catalogue text ("export.error.*").
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "core/export/export_requests.hpp"
#include "core/export/ffmpeg_render.hpp"
#include "core/export/kept_ranges.hpp"

namespace brelvo::export_media {

enum class ExportOutputKind { Video, Audio };

struct ExportProbe {
  std::int64_t duration_ms = 0;  // > 0
  bool has_video = false;
  bool has_audio = false;
};

struct Resolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

using ProgressCallback = std::function<Status(const ExportProgressEvent&)>;

// Trimmed, ASCII lower-cased, one of mp4 mov mkv webm mp3 wav m4a aac ogg flac.
Result<std::string> normalize_output_format(std::string_view format);
ExportOutputKind output_kind_for_format(std::string_view canonical);
// "WIDTHxHEIGHT" (either x, white space around), both > 0.
Result<Resolution> parse_resolution(std::string_view text);
// The canonical path of a regular file.
Result<std::filesystem::path> resolve_source_path(std::string_view path);
Result<ExportProbe> probe_media(const std::filesystem::path& source);
Status validate_media_probe(const std::filesystem::path& source, const ExportProbe& probe, ExportOutputKind kind);
// The given path, or "<stem>-export-<unix seconds>.<format>" beside the
// source; its folder is created.
Result<std::filesystem::path> resolve_output_path(const std::filesystem::path& source,
                                                  const std::optional<std::string>& output_file_path,
                                                  std::string_view format);
// ".<stem>-<ns>.<ext>" in the output's folder.
std::filesystem::path temporary_output_path(const std::filesystem::path& output);

// The graph of the kept ranges: one trim chain per range and stream, then
// one concat filter.
std::string build_filter_complex(const std::vector<TimeRange>& ranges, const ExportProbe& probe,
                                 ExportOutputKind kind, const std::optional<Resolution>& resolution);
std::vector<std::string> build_map_args(const ExportProbe& probe, ExportOutputKind kind);
std::vector<std::string> build_codec_args(ExportOutputKind kind, std::string_view format,
                                          const std::optional<std::string>& bitrate, std::string_view encoder);
std::vector<std::string> build_format_specific_args(ExportOutputKind kind, std::string_view format);
// The video encoders one export tries, in order.
std::vector<ffmpeg_render::VideoEncoder> export_encoders(ExportOutputKind kind, std::string_view format,
                                                         const std::optional<std::filesystem::path>& vaapi_device);

// Everything a render needs besides the tools.
struct RenderJob {
  std::filesystem::path source;
  std::filesystem::path temporary;
  std::filesystem::path output;
  ExportProbe probe;
  ExportOutputKind kind = ExportOutputKind::Video;
  std::string format;
  std::vector<TimeRange> ranges;
  std::optional<Resolution> resolution;
  std::optional<std::string> bitrate;
};

// The full argument list of one attempt (the ffmpeg path first).
std::vector<std::string> export_attempt_args(const std::filesystem::path& ffmpeg, const RenderJob& job,
                                             const ffmpeg_render::VideoEncoder& encoder);
// Every encoder in turn until one succeeds; rendering progress 10..98.
Status render_export(const ffmpeg_render::RenderTools& tools, const RenderJob& job, const ProgressCallback& progress);

Status emit_progress(const ProgressCallback& progress, std::uint8_t percent, std::string_view phase,
                     std::string_view message_key, const std::optional<std::filesystem::path>& output);

Result<ExportMediaResult> export_media_with_progress(const ExportMediaRequest& request,
                                                     const ProgressCallback& progress);
// The same with given tools (a test's ffmpeg, a render node).
Result<ExportMediaResult> export_media_with_progress(const ExportMediaRequest& request,
                                                     const ProgressCallback& progress,
                                                     const ffmpeg_render::RenderTools& tools);

}  // namespace brelvo::export_media
