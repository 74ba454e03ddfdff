// What a media file contains: duration, bit rate, streams, picture size,
// rotation, colour description and capture date, read with the MediaInfo
// inspector and normalised. Two cases the inspector leaves thin are read
// here directly: Windows Media (ASF) headers and raw AAC in ADTS framing.
//
// `from_path` is synchronous and may run on any thread. A process that
// configures a probe child (`configure_probe_child`: the application and the
// command harness) has every file inspected in a child of its own, this
// executable started again as "orvikasr-worker" with a media probe request,
// under a time limit and an address-space limit, so that a file the
// inspector loops or swells on costs a bounded child and never the caller;
// the caller's watch can stop it early. A file given up on at the time limit
// is remembered by path, size and modification time: until it changes, a
// later probe answers the same error at once instead of costing the limit
// again. Other processes (the child itself,
// tests of this module) inspect in place. Errors are message-catalogue texts
// in the current locale; a field that cannot be parsed is simply absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace brelvo::media_probe {

enum class FrameRateMode { Constant, Variable, Unspecified };

struct FrameRateInfo {
  double frames_per_second = 0.0;
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 0;
  FrameRateMode mode = FrameRateMode::Unspecified;
};

struct VideoStreamProbe {
  std::optional<std::string> codec;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<FrameRateInfo> frame_rate;
  std::optional<std::int16_t> rotation;
};

struct AudioStreamProbe {
  std::optional<std::string> codec;
  std::optional<std::string> channel_layout;
  std::optional<std::uint32_t> sample_rate;  // Hz
  std::optional<std::uint16_t> channels;
  std::optional<std::int64_t> duration_ms;  // the stream's own, when the container gives it
};

// The inspector's view of a file: per stream kind, one field map per track.
using InspectorTrack = std::map<std::string, std::string>;
struct InspectorTracks {
  std::vector<InspectorTrack> general;
  std::vector<InspectorTrack> video;
  std::vector<InspectorTrack> audio;
};

// Asked about every 100 ms while a child probes: an error ends the probe at
// once (the child killed) and comes back unchanged, as a task's abort does.
using ProbeWatch = std::function<Status()>;

struct MediaProbe {
  std::optional<std::int64_t> duration_ms;
  std::optional<std::int64_t> bit_rate_kbps;
  std::vector<VideoStreamProbe> video_streams;
  std::vector<AudioStreamProbe> audio_streams;
  std::optional<std::string> container_format;
  std::optional<std::string> container_brand;
  std::optional<std::string> capture_created_at;
  std::optional<std::string> color_primaries;
  std::optional<std::string> color_transfer;
  std::optional<std::string> color_matrix;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::int16_t> rotation;

  static Result<MediaProbe> from_path(const std::filesystem::path& path, const ProbeWatch& watch = {});

  // The probe's and the file's facts as the key/value rows of the media
  // metadata. `path` must lie under `workspace_root`.
  static Result<std::map<std::string, std::string>> media_info_fields(
      const MediaProbe& probe, const std::filesystem::path& path, const std::filesystem::path& workspace_root,
      std::uintmax_t file_size, std::optional<std::filesystem::file_time_type> modified, std::string_view media_type,
      std::optional<std::string_view> mime_type);
};

// Where a probe child runs and what it may take.
struct ProbeChild {
  std::filesystem::path executable;                  // started with "orvikasr-worker"
  std::chrono::milliseconds deadline{60000};         // then the file is given up on
  std::uint64_t address_space_bytes = 8ULL << 30;    // the child's RLIMIT_AS
};
inline constexpr std::string_view kProbeChildDeadlineEnv = "BRELVO_MEDIA_PROBE_SECONDS";

// Makes every later probe of this process run in a child (none: in place).
void configure_probe_child(std::optional<ProbeChild> child);
// The probe child of this executable: its own path, the deadline from
// BRELVO_MEDIA_PROBE_SECONDS when that is a positive whole number, else the
// default one.
std::optional<ProbeChild> own_probe_child();

// The child's half: the answer line to write when `input` is a media probe
// request ({"probe_media_path": PATH, "address_space_bytes": N}), which it
// runs in place under the address-space limit; nothing for other input.
std::optional<std::string> answer_probe_request(std::string_view input);

// Lower-cased "Format" mapped to the codec names the rest of the system uses.
std::string normalize_codec_name(std::string_view format);

// The inspector's "Rotation" turned into the stored rotation (opposite
// direction, 0..359).
std::int16_t normalize_rotation(double inspector_rotation);

// Fills a probe from inspector tracks (no ASF or ADTS completion).
MediaProbe probe_from_tracks(const InspectorTracks& tracks);

// The completion steps on an open probe; `path` is read directly. Errors are
// the catalogue's read and unsupported texts.
Status apply_asf_header(MediaProbe& probe, const std::filesystem::path& path);
Status apply_adts_frames(MediaProbe& probe, const std::filesystem::path& path);

}  // namespace brelvo::media_probe
