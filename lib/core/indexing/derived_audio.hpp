// The files an index run derives from a media file, under
// <workspace root>/.brelvo/indexes/:
//
//   audio/<id>-<stem>.wav                          16 kHz mono s16 WAV extract
//   audio/lightweight/<hash>.wav                   extract of a lightweight index
//   peaks/<audio stem>_waveform_<hash16>.peaks.json  waveform peaks
//   video-shots/<id>-<stem>/                       scene frames of one video
//
// Stems are made safe (every character other than an ASCII letter, digit or
// "-" becomes one "_"), so a name part never holds a separator.
//
// The peaks file is one compact JSON object: {"channels":1,"data":[...],
// "duration":D,"sample_rate":8000,"version":1}, 20 peaks per second of
// media, at least 2000 and at most 200000. It is written under a temporary
// name and renamed into place, and an existing file is reused only when it
// reads as such an object, is no older than the audio and holds the duration
// the run gives, so a crash mid-write never leaves a truncated file that is
// reused, and a file replaced under the same name gets the peaks of its new
// content.
//
// The audio extract is written by ffmpeg under a temporary name beside the
// target ("<stem>.<uuid>.tmp", held locked while ffmpeg writes) and renamed
// into place only when ffmpeg exits 0 and the extract is as long as the
// source says, so a run killed part-way leaves the old extract (or none),
// never a short one. Every ffmpeg child dies with the application, and the
// first extract or peaks pass of a process in a folder removes the
// temporaries that dead runs left there.
//
// The peaks pass streams ffmpeg's 8 kHz samples instead of holding them:
// the window length depends on the total sample count, so the windows the
// probed duration predicts are reduced as the samples arrive and the one
// that turns out right is kept (a short stream is kept whole instead); when
// none is right, ffmpeg runs a second time with the window known. Memory
// stays flat with the media's length; the peaks are the same.
//
// ffmpeg is given every path as "file:" plus the absolute path, so a name
// that looks like an option or a protocol is still a file. Both functions
// block while ffmpeg runs. Errors are catalogue texts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "core/workspace/workspace_file.hpp"

namespace brelvo::indexing {

// The answer of the waveform command: the stored peaks and duration.
struct WaveformPeaksPayload {
  std::vector<double> peaks;
  std::optional<double> duration_seconds;
};
BRELVO_JSON_RECORD(WaveformPeaksPayload, json::field<&Self::peaks>("peaks"),
                   json::field<&Self::duration_seconds>("durationSeconds"));

// The safe form of a file stem, at most `kDerivedStemCharacters` long;
// "media"/"audio" stand for an empty one.
inline constexpr std::size_t kDerivedStemCharacters = 96;
std::string safe_file_stem(std::string_view stem, std::string_view fallback);

std::filesystem::path derived_audio_output_path(const std::filesystem::path& root, std::int64_t media_id,
                                                const std::filesystem::path& media_path);
std::filesystem::path lightweight_derived_audio_output_path(const std::filesystem::path& root,
                                                            const std::filesystem::path& media_path);
std::filesystem::path waveform_output_dir(const std::filesystem::path& root);
std::filesystem::path video_scene_frames_output_dir(const std::filesystem::path& root, std::int64_t media_id,
                                                    const std::filesystem::path& media_path);
// Removes, once per workspace and process, the key-frame temporaries that
// killed index runs left in the scene frames folders of every video of the
// workspace (the unfinished "<name>.<uuid>.tmp" files of the atomic writer,
// never one a live writer holds).
void remove_scene_frame_orphans_once(const std::filesystem::path& root);

// Removes the key-frame images of `frames_dir` that `kept` does not list:
// what an earlier index of the video saved and its new shots no longer use.
// Only PNG files directly in the folder are touched.
void remove_unlisted_scene_frames(const std::filesystem::path& frames_dir, const std::set<std::filesystem::path>& kept);

// Removes what an earlier index of media file `media_id` left under names
// its index no longer uses (the file was renamed since): the key-frame
// folders of the id other than `frames_dir` (their PNG files, then each
// folder once empty), and the `earlier` extract and peaks files that are not
// among `current`. Only regular files inside the workspace's index folder
// are touched.
void remove_earlier_derived_files(const std::filesystem::path& root, std::int64_t media_id,
                                  const std::optional<std::filesystem::path>& frames_dir,
                                  const std::vector<std::filesystem::path>& earlier,
                                  const std::vector<std::filesystem::path>& current);
// <audio stem>_waveform_<hash16>.peaks.json for the audio file.
std::string waveform_file_name(const std::filesystem::path& audio_path);

// "file:" and the absolute form of the path.
std::string ffmpeg_file_arg(const std::filesystem::path& path);

// `source_seconds`, when known, is the media's duration: an extract more
// than max(2 s, 5 %) shorter is refused (a video's audio may end a little
// early, never minutes early).
Status extract_audio_track(const std::filesystem::path& ffmpeg, const brelvo::workspace::WorkspaceFile& media,
                           const std::filesystem::path& output_wav,
                           std::optional<double> source_seconds = std::nullopt);

Result<std::filesystem::path> generate_waveform_peaks_json(const std::filesystem::path& ffmpeg,
                                                           const std::filesystem::path& audio_path,
                                                           const std::filesystem::path& peaks_dir,
                                                           std::optional<double> duration_seconds);

// The peak list of raw 8 kHz mono s16le bytes (a trailing odd byte ignored)
// for a media of `duration_seconds`: T = clamp(ceil(max(D, 1) × 20), 2000,
// 200000) targets, windows of max(ceil(S / T), 1) samples, the running
// maximum of |s| / 32767 in single precision per window.
std::vector<float> reduce_waveform_peaks(std::string_view samples, double duration_seconds);

// The same reduction fed piece by piece, for a known window length.
class PeakWindowReducer {
 public:
  explicit PeakWindowReducer(std::size_t window) : window_(std::max<std::size_t>(window, 1)) {}
  std::size_t window() const { return window_; }
  // Whole little-endian s16 samples.
  void feed(const unsigned char* samples, std::size_t count);
  std::size_t size() const { return peaks_.size(); }
  std::vector<float> finish() &&;

 private:
  std::size_t window_;
  std::vector<float> peaks_;
  float m_ = 0.0f;
  std::size_t in_window_ = 0;
};

// The peaks file's text.
std::string waveform_peaks_json(std::span<const float> peaks, double duration_seconds);

// The index writes at most 200,000 peaks of a few bytes each; a larger
// file (a media file a record was pointed at) is never read into memory.
inline constexpr std::size_t kMaxPeaksFileBytes = std::size_t{64} << 20;

}  // namespace brelvo::indexing
