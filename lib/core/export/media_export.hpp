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
// Where it reads and writes is held by an `export_guard::ExportGuard` (the
// commands and tasks pass the application's rule; without one, anything goes
// but the source itself). ffmpeg reads the source and writes its temporary
// file through the guard's handles.
//
// Filter graphs: up to 32 ranges one trim chain per range and stream, all
// joined by one concat filter; more ranges in groups of about the square root
// of their count (one split of each stream, a coarse trim per group, the
// ranges' own trims, a concat per group written right after its ranges, and one
// over the groups), because ffmpeg's graph parser looks labels up in a list and
// its scheduler walks every filter on each step. A graph longer than 16 KiB
// goes to ffmpeg as a script file (-filter_complex_script) in a private folder
// removed after the run, so no range count meets the system's limit on one
// argument. More than 256 ranges are rendered in parts: each part's ranges from
// a seek to their span (its graph keeps the sound's times, which the seek made
// 0, and a picture cut on frames starts at the part's first kept frame;
// picture in the export's codec, sound as 32-bit float PCM, in Matroska, in
// a private folder beside the output, removed after), then the parts joined by
// ffmpeg's concat demuxer with the picture copied and the sound encoded once,
// so a graph never holds more than 256 ranges and the time grows with the
// ranges, not with their square. The first part finds the encoder that works
// and the others keep it.
//
// A picture export of a source with a constant frame rate cuts on whole
// frames (`picture_frame_ranges`), the same frames the timelines of the cut
// place, and trims the picture half a frame before each cut, so the sound of
// every range is exactly as long as its frames.
//
// Encoders are tried in turn (the H.264 ones of ffmpeg_render), except where
// another would mend nothing: a full disk ends the export as
// "export.error.disk_full", and an output into which nothing was encoded (a
// range without a decodable stream) as "export.error.no_decodable_stream".
//
// H.264 needs an even picture size: odd sizes (641 x 361) are scaled to the
// even size below (640 x 360), and a requested odd resolution is made even
// the same way; VP9 keeps odd sizes.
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
#include "core/export/export_guard.hpp"
#include "core/export/export_requests.hpp"
#include "core/export/ffmpeg_render.hpp"
#include "core/export/kept_ranges.hpp"

namespace brelvo::export_media {

enum class ExportOutputKind { Video, Audio };

struct ExportProbe {
  std::int64_t duration_ms = 0;  // > 0
  bool has_video = false;
  bool has_audio = false;
  bool odd_size = false;  // the first video stream's width or height is odd
  // The picture's constant frame rate as the timelines count it (0/0: no
  // picture, or a variable rate).
  std::uint32_t fps_num = 0;
  std::uint32_t fps_den = 0;
};

// The kept ranges of a picture export moved onto whole frames of the
// picture, the frames the timelines of the same cut place: each end to the
// nearest frame, ranges left without a frame dropped, touching ones joined.
// Both streams are then cut at the same instants, so no range's sound is
// padded with silence to the end of its last frame. Ranges as they are for
// a sound-only output or a source without a constant frame rate; nothing left:
// "export.error.no_exportable_segments".
Result<std::vector<TimeRange>> picture_frame_ranges(const std::vector<TimeRange>& ranges, const ExportProbe& probe,
                                                    ExportOutputKind kind);
// Half a frame of the picture for a picture export, else 0: the picture's
// trims sit this far before each frame-aligned end, so the frame that starts
// at the end is cut whatever the rounding of its time stamp.
double picture_trim_margin(const ExportProbe& probe, ExportOutputKind kind);

// Ranges up to this count get the flat graph; more get the grouped one.
inline constexpr std::size_t kFlatGraphRanges = 32;
// Graphs longer than this go through a script file.
inline constexpr std::size_t kInlineGraphBytes = 16 * 1024;
// More kept ranges than this are rendered in parts of this many ranges.
inline constexpr std::size_t kRangesPerPart = 256;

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
// How the media export (and the shot export, which runs it) refuses a
// source: "export.error.invalid_media_path", "export.error.media_not_file".
inline constexpr export_guard::SourceTexts kMediaSourceTexts{"export.error.invalid_media_path",
                                                             "export.error.media_not_file"};
Result<ExportProbe> probe_media(const std::filesystem::path& source);
Status validate_media_probe(const std::filesystem::path& source, const ExportProbe& probe, ExportOutputKind kind);
// The given path, or "<stem>-export-<unix seconds>.<format>" beside the
// source. The guard creates its folder.
std::filesystem::path resolve_output_path(const std::filesystem::path& source,
                                          const std::optional<std::string>& output_file_path, std::string_view format);

// Whether the format's video encoder needs an even picture size (H.264).
bool needs_even_size(ExportOutputKind kind, std::string_view format);

// The graph of the kept ranges (see above). `even_size`: the picture is made
// even for the encoder.
std::string build_filter_complex(const std::vector<TimeRange>& ranges, const ExportProbe& probe,
                                 ExportOutputKind kind, const std::optional<Resolution>& resolution,
                                 bool even_size = false);
std::vector<std::string> build_map_args(const ExportProbe& probe, ExportOutputKind kind);
std::vector<std::string> build_codec_args(ExportOutputKind kind, std::string_view format,
                                          const std::optional<std::string>& bitrate, std::string_view encoder);
std::vector<std::string> build_format_specific_args(ExportOutputKind kind, std::string_view format);
// The video encoders one export tries, in order.
std::vector<ffmpeg_render::VideoEncoder> export_encoders(ExportOutputKind kind, std::string_view format,
                                                         const std::optional<std::filesystem::path>& vaapi_device);

// Everything a render needs besides the tools.
struct RenderJob {
  std::filesystem::path source;    // canonical, for messages
  std::string source_address;      // how ffmpeg reads it ("file:...")
  std::string temporary_address;   // how ffmpeg writes the temporary file ("file:...")
  std::filesystem::path output;    // the output's path, for progress
  ExportProbe probe;
  ExportOutputKind kind = ExportOutputKind::Video;
  std::string format;
  std::vector<TimeRange> ranges;
  std::optional<Resolution> resolution;
  std::optional<std::string> bitrate;
};

// The grouped graph of one part, whose input was opened at a seek point;
// the sound's times are `sound_lead` after the ranges' (the seek lies that
// far before the part's first range).
std::string build_part_filter_complex(const std::vector<TimeRange>& ranges, const ExportProbe& probe,
                                      ExportOutputKind kind, const std::optional<Resolution>& resolution,
                                      bool even_size, double sound_lead = 0.0);

// The full argument list of one attempt (the ffmpeg path first).
// `graph_script`: the file holding the graph, which then goes as
// "-filter_complex_script"; none: the graph inline.
std::vector<std::string> export_attempt_args(const std::filesystem::path& ffmpeg, const RenderJob& job,
                                             const ffmpeg_render::VideoEncoder& encoder,
                                             const std::optional<std::filesystem::path>& graph_script = std::nullopt);
// The graph of one attempt (with the hardware upload when `encoder` needs it).
std::string attempt_graph(const RenderJob& job, const ffmpeg_render::VideoEncoder& encoder);
// Every encoder in turn until one succeeds, writing `temporary` of `out`
// (which the caller removes when none does); rendering progress 10..98.
Status render_export(const ffmpeg_render::RenderTools& tools, const RenderJob& job,
                     const export_guard::OutputFile& out, const std::string& temporary,
                     const ProgressCallback& progress);

Status emit_progress(const ProgressCallback& progress, std::uint8_t percent, std::string_view phase,
                     std::string_view message_key, const std::optional<std::filesystem::path>& output);

// `source`: the request's file, checked where the request entered
// (`ExportGuard::source_file` with `kMediaSourceTexts`).
Result<ExportMediaResult> export_media_with_progress(const brelvo::workspace::WorkspaceFile& source,
                                                     const ExportMediaRequest& request,
                                                     const ProgressCallback& progress,
                                                     const export_guard::ExportGuard& guard);
// The same with given tools (a test's ffmpeg, a render node).
Result<ExportMediaResult> export_media_with_progress(const brelvo::workspace::WorkspaceFile& source,
                                                     const ExportMediaRequest& request,
                                                     const ProgressCallback& progress,
                                                     const export_guard::ExportGuard& guard,
                                                     const ffmpeg_render::RenderTools& tools);
// The catalogue texts of the media export's folder and move failures.
export_guard::FolderTexts media_export_texts();

}  // namespace brelvo::export_media
