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
// reads as such an object, so a crash mid-write never leaves a truncated
// file that is reused.
//
// ffmpeg is given every path as "file:" plus the absolute path, so a name
// that looks like an option or a protocol is still a file. Both functions
// block while ffmpeg runs. Errors are catalogue texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace brelvo::indexing {

// The answer of the waveform command: the stored peaks and duration.
struct WaveformPeaksPayload {
  std::vector<double> peaks;
  std::optional<double> duration_seconds;
};
BRELVO_JSON_RECORD(WaveformPeaksPayload, json::field<&Self::peaks>("peaks"),
                   json::field<&Self::duration_seconds>("durationSeconds"));

// The safe form of a file stem; "media"/"audio" stand for an empty one.
std::string safe_file_stem(std::string_view stem, std::string_view fallback);

std::filesystem::path derived_audio_output_path(const std::filesystem::path& root, std::int64_t media_id,
                                                const std::filesystem::path& media_path);
std::filesystem::path lightweight_derived_audio_output_path(const std::filesystem::path& root,
                                                            const std::filesystem::path& media_path);
std::filesystem::path waveform_output_dir(const std::filesystem::path& root);
std::filesystem::path video_scene_frames_output_dir(const std::filesystem::path& root, std::int64_t media_id,
                                                    const std::filesystem::path& media_path);
// <audio stem>_waveform_<hash16>.peaks.json for the audio file.
std::string waveform_file_name(const std::filesystem::path& audio_path);

// "file:" and the absolute form of the path.
std::string ffmpeg_file_arg(const std::filesystem::path& path);

Status extract_audio_track(const std::filesystem::path& ffmpeg, const std::filesystem::path& media_path,
                           const std::filesystem::path& output_wav);

Result<std::filesystem::path> generate_waveform_peaks_json(const std::filesystem::path& ffmpeg,
                                                           const std::filesystem::path& audio_path,
                                                           const std::filesystem::path& peaks_dir,
                                                           std::optional<double> duration_seconds);

// The peak list of raw 8 kHz mono s16le bytes (a trailing odd byte ignored)
// for a media of `duration_seconds`: T = clamp(ceil(max(D, 1) × 20), 2000,
// 200000) targets, windows of max(ceil(S / T), 1) samples, the running
// maximum of |s| / 32767 in single precision per window.
std::vector<float> reduce_waveform_peaks(std::string_view samples, double duration_seconds);

// The peaks file's text.
std::string waveform_peaks_json(std::span<const float> peaks, double duration_seconds);

}  // namespace brelvo::indexing
