// Where the application finds ffmpeg. A copy shipped with the application
// comes first: beside the executable, in "../Resources/binaries",
// "../Resources" or "binaries" next to it, named "ffmpeg" or
// "ffmpeg-<target triple>"; the first of these that is a regular file with
// an execute bit wins. Without one, the ffmpeg of the system package
// (/usr/bin/ffmpeg) is used. A user's search path is never consulted.
//
// Every failure is a catalogue text ("ffmpeg.error.*") and is also written to
// standard error as "[FFMPEG] ERROR: <text>".
#pragma once

#include <filesystem>
#include <optional>

#include "common/result.hpp"

namespace brelvo::ffmpeg {

Result<std::filesystem::path> find_ffmpeg_binary();

// The audio filter that puts a decoded track on the media's own clock: a
// track that starts after the picture gets silence before its first sample
// (and a gap inside it is filled), samples before time zero (an encoder's
// priming) are dropped. Without it ffmpeg writes the samples one after
// another from the first, and every time read from them is early by the
// track's lead against the picture, the player and the exports.
inline constexpr const char* kAudioOnMediaClock = "aresample=async=1:first_pts=0";

// The search above from a given executable folder and system fallback (none:
// no fallback); the first form uses the running executable and
// /usr/bin/ffmpeg.
Result<std::filesystem::path> find_ffmpeg_binary_near(const std::filesystem::path& executable_dir,
                                                      const std::optional<std::filesystem::path>& system_ffmpeg);

}  // namespace brelvo::ffmpeg
