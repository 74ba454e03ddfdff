// Media made by ffmpeg once for the whole build tree and shared by every test
// process. ctest runs each test in a process of its own, so media a program
// makes for itself is made again by every test that needs it; each ffmpeg
// start costs seconds on a loaded machine.
//
// The file is named by a hash of ffmpeg's arguments (and of the ffmpeg
// binary's size and time), in the build tree's "test-media" folder. It is
// made under a private name and renamed into place, so a process asking
// while another makes it finds a whole file or makes its own equal one.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace brelvo::testkit {

// The shared file that `/usr/bin/ffmpeg -y -loglevel error ARGS FILE` makes,
// FILE ending in `extension` (".mp4"; it chooses the container); empty, with
// a test failure, when ffmpeg fails. Never write to it or beside it.
std::filesystem::path shared_media(const std::vector<std::string>& ffmpeg_args, const std::string& extension);

// The arguments of an MP4 (H.264 and AAC) of `seconds` whose sound, a
// 440 Hz tone, starts `lead` seconds after its picture (as a camera's or an
// editor's file may).
std::vector<std::string> late_sound_video_args(double seconds, double lead);

// How much of the 16 kHz mono `samples` is silence before the first sound
// (an absolute value above 0.01), in seconds.
double leading_silence_seconds(const std::vector<float>& samples);

// That file (with `out`'s extension) copied to `out`, its folders made; false
// with a test failure when ffmpeg or the copy fails.
bool copy_shared_media(const std::vector<std::string>& ffmpeg_args, const std::filesystem::path& out);

// A folder of files that `make` writes once for the whole build tree (a
// checkpoint and its numpy passes, say), in the same folder as the media and
// named by a hash of `key`, which names everything the files come from: the
// commands, the bytes of the scripts they run (`file_bytes`), the inputs.
// One process at a time makes it, in an empty private folder that is renamed
// into place once `make` returned true; the others wait and take it. Empty,
// with a test failure, when `make` failed (the next caller tries again).
// Never write into it or beside it.
std::filesystem::path shared_folder(const std::string& key, const std::function<bool(const std::filesystem::path&)>& make);

// The names and bytes of every Python file in each folder (in name order),
// and the size and time of /usr/bin/python3, for a shared folder's key: an
// edited script, one added beside it or another interpreter names another
// folder.
std::string python_script_bytes(const std::vector<std::filesystem::path>& folders);

}  // namespace brelvo::testkit
