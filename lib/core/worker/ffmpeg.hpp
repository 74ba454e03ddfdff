// The ffmpeg helper program of the worker: where it is, and cutting time
// ranges of one audio file into 16 kHz mono 16-bit WAV files.
//
// ffmpeg is looked for beside the executable first (the build and the
// installer put it, or a link to it, there), then in the bundle folders
// beside it, then on the usual system paths. It is always run with
// -nostdin, its standard output on /dev/null (the worker's standard output
// carries event lines only) and every file passed as "file:" plus the
// absolute path, so a name that looks like an option or a URL is a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/fs.hpp"
#include "common/result.hpp"
#include "core/ffmpeg/ffmpeg_binary.hpp"

namespace brelvo::worker {

// ffmpeg's location is the application's one search (core/ffmpeg).
using ffmpeg::find_ffmpeg_binary;
using ffmpeg::find_ffmpeg_binary_near;

std::string ffmpeg_file_argument(const std::filesystem::path& path);

struct TimeRange {
  double start = 0.0;
  double end = 0.0;
};

// One "segment_NNNN.wav" per range in `out_dir` (a folder the caller owns),
// paired with the range's start. The first failing range ends the call;
// files written before it stay for the caller to remove.
Result<std::vector<std::pair<std::filesystem::path, double>>> split_audio_file_batch(
    const std::filesystem::path& audio, const std::vector<TimeRange>& ranges, const std::filesystem::path& out_dir);

// A 16 kHz mono 16-bit WAV of `audio` for a reader that takes WAV only: the
// file itself when it is a WAV already; otherwise (MP3, AAC, M4A, a video's
// sound) decoded by ffmpeg into a private folder "<prefix><pid>_..." that
// `temp` then owns and removes. The error is the last line ffmpeg wrote
// (the whole of it goes to the log).
Result<std::filesystem::path> decoded_wav(const std::filesystem::path& audio, std::string_view prefix,
                                          std::optional<files::TempDir>& temp);

}  // namespace brelvo::worker
