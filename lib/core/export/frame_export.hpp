// One still frame of a video as a PNG file in a chosen folder,
// "<stem>_<HH-MM-SS-mmm>.png". ffmpeg writes a single image ("-update 1",
// so no "%" in a name is read as a pattern) to a hidden temporary name in
// the folder the guard holds, and the file is moved into place under the
// guard's rule (an older frame of the same name is replaced only when the
// request allows it). A time inside the file's duration but after the start
// of its last frame gives that last frame; ffmpeg exiting 0 without writing
// a frame (a time past the end) is an error. Its failure text is ffmpeg's
// last meaningful line.
// Every failure is a catalogue text ("export_frame.error.*"). Blocks its
// thread: the command runs it on the blocking pool.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "core/export/export_guard.hpp"
#include "core/export/export_requests.hpp"

namespace brelvo::export_frame {

// Whole milliseconds (halves away from zero, negative and NaN as 0) as
// "HH-MM-SS-mmm", hours not wrapped.
std::string frame_timestamp_file_component(double seconds);

// How the frame export refuses a source: "export_frame.error.invalid_media_path",
// "export_frame.error.media_not_file".
inline constexpr export_guard::SourceTexts kFrameSourceTexts{"export_frame.error.invalid_media_path",
                                                             "export_frame.error.media_not_file"};

// The path of the written PNG file. `source`: the request's file, checked
// where the request entered (`ExportGuard::source_file` with
// `kFrameSourceTexts`).
Result<std::string> export_video_frame(const brelvo::workspace::WorkspaceFile& source,
                                       const export_media::ExportVideoFrameRequest& request,
                                       const export_guard::ExportGuard& guard);
// The same with a given ffmpeg.
Result<std::string> export_video_frame(const brelvo::workspace::WorkspaceFile& source,
                                       const export_media::ExportVideoFrameRequest& request,
                                       const export_guard::ExportGuard& guard, const std::filesystem::path& ffmpeg);

}  // namespace brelvo::export_frame
