// The shot export: selected shots of one video as MP4 files, one per shot
// ("<stem>_<start>_<end>.mp4") or one joined file ("<stem>.mp4"), each
// rendered by the media export. Progress of the whole export goes to a sink
// (the command's event sink, or the task's reporter); an error from the sink
// ends the export with that error. Files of earlier shots stay when a later
// shot fails. The guard's rule holds for every file, checked before anything
// is made: the source first, then the folder; two shots of one export with
// the same name replace each other, any other existing file only when the
// request allows it. Blocks its thread: callers run it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "core/export/export_requests.hpp"
#include "core/export/media_export.hpp"

namespace brelvo::export_shots {

using export_media::ExportShotInput;
using export_media::ExportShotsProgressEvent;
using export_media::ExportShotsRequest;
using export_media::ExportShotsResult;

using ShotProgressSink = std::function<Status(const ExportShotsProgressEvent&)>;

// The trimmed folder (not empty).
Result<std::filesystem::path> resolve_output_directory(std::string_view output_directory);
// One path component without its last extension, trimmed and not empty.
Result<std::string> normalize_file_stem(std::string_view file_name);
// Sorted by start, then index; every shot with index >= 0, start >= 0 and
// end > start.
Result<std::vector<ExportShotInput>> normalize_shots(const std::vector<ExportShotInput>& shots);
export_media::ExportSegmentInput to_segment(const ExportShotInput& shot);
// "HH-MM-SS-mmm", hours not wrapped; negative counts as 0.
std::string format_shot_time(std::int64_t ms);
std::string shot_output_name(std::string_view stem, const ExportShotInput& shot);

// The media record's percent p of run `completed` out of `runs` as the whole
// export's percent.
std::uint8_t mapped_percent(std::uint8_t p, std::size_t completed, std::size_t runs);

// `source`: the request's file, checked where the request entered
// (`ExportGuard::source_file` with `export_media::kMediaSourceTexts`).
Result<ExportShotsResult> export_shots_with_progress(const brelvo::workspace::WorkspaceFile& source,
                                                     const ExportShotsRequest& request, const ShotProgressSink& sink,
                                                     const export_guard::ExportGuard& guard);
// The same with given render tools.
Result<ExportShotsResult> export_shots_with_progress(const brelvo::workspace::WorkspaceFile& source,
                                                     const ExportShotsRequest& request, const ShotProgressSink& sink,
                                                     const export_guard::ExportGuard& guard,
                                                     const ffmpeg_render::RenderTools& tools);

}  // namespace brelvo::export_shots
