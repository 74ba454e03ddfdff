// One still frame of a video as a PNG file in a chosen folder,
// "<stem>_<HH-MM-SS-mmm>.png". ffmpeg writes a single image ("-update 1",
// so no "%" in a name is read as a pattern) to a hidden temporary name, and
// the file replaces an older one of the same name by one rename; ffmpeg
// exiting 0 without writing a frame (a time past the end) is an error.
// Every failure is a catalogue text ("export_frame.error.*"). Blocks its
// thread: the command runs it on the blocking pool.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "core/export/export_requests.hpp"

namespace brelvo::export_frame {

// Whole milliseconds (halves away from zero, negative and NaN as 0) as
// "HH-MM-SS-mmm", hours not wrapped.
std::string frame_timestamp_file_component(double seconds);

// The path of the written PNG file.
Result<std::string> export_video_frame(const export_media::ExportVideoFrameRequest& request);
// The same with a given ffmpeg.
Result<std::string> export_video_frame(const export_media::ExportVideoFrameRequest& request,
                                       const std::filesystem::path& ffmpeg);

}  // namespace brelvo::export_frame
