/*
 * Turns the text fields of a media file's tracks into a typed probe, then corrects or completes it
 * from the raw bytes for two formats. The path is checked first, the tracks are read in a child
 * process or in this one, and the mapped probe goes through the ASF step when the container reads
 * as Windows Media and the ADTS step when the extension is .aac. Both steps modify the probe
 * already built, so they must run after the mapping. Field values that don't parse become absent
 * instead of failing the probe; failures to open or read the file are returned as localized
 * errors.
 */
#include "core/media_probe/media_probe.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "common/text.hpp"
#include "core/media_probe/media_inspector.hpp"
#include "core/media_probe/probe_child.hpp"
#include "locales/locales.hpp"

namespace fs = std::filesystem;

namespace brelvo::media_probe {
namespace {

std::string unsupported(const fs::path& p) {
  return locales::message_with_args("media_probe.error.unsupported_or_corrupt", {{"path", shown_media_path(p)}});
}
std::string read_failed(const fs::path& p, const std::string& error) {
  return locales::message_with_args("media_probe.error.read_failed", {{"path", shown_media_path(p)}, {"error", error}});
}

// Missing and blank values both come back as nullopt, so the parsers built on this never see an
// empty string or surrounding spaces.
std::optional<std::string> field_text(const InspectorTrack& track, const char* name) {
  auto it = track.find(name);
  if (it == track.end()) return std::nullopt;
  std::string_view v = text::trim(it->second);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::optional<double> field_float(const InspectorTrack& track, const char* name) {
  auto v = field_text(track, name);
  if (!v) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(v->c_str(), &end);
  // The whole text must be consumed: "25.000" parses, "25 fps" doesn't. strtod also accepts "inf"
  // and "nan", which is why callers test isfinite before using the result.
  if (end != v->c_str() + v->size() || errno == ERANGE) return std::nullopt;
  return d;
}

// Accepts plain decimal digits with one optional leading plus. "+1920" gives 1920, while "-1",
// "29.97" and a number too large for T give nullopt rather than a wrapped or truncated value.
template <class T>
std::optional<T> field_unsigned(const InspectorTrack& track, const char* name) {
  auto v = field_text(track, name);
  if (!v) return std::nullopt;
  std::string_view s = *v;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before multiplying: any value that passes can be multiplied by ten and take a digit
    // up to 9 without overflowing 64 bits.
    if (value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(value);
}

std::optional<std::int64_t> rounded_duration(const InspectorTrack& track) {
  auto d = field_float(track, "Duration");
  if (!d || !std::isfinite(*d)) return std::nullopt;
  const double r = text::round_half_away_from_zero(*d);
  // The upper bound lies just under the int64 maximum of about 9.22e18, which keeps the cast below
  // defined. A negative duration counts as unknown, not as zero.
  if (r < 0.0 || r > 9.0e18) return std::nullopt;
  return static_cast<std::int64_t>(r);
}

std::optional<std::int16_t> track_rotation(const InspectorTrack& track) {
  auto r = field_float(track, "Rotation");
  if (!r || !std::isfinite(*r)) return std::nullopt;
  return normalize_rotation(*r);
}

// Without a usable positive FrameRate there is no frame rate at all, even if a numerator and
// denominator are present.
std::optional<FrameRateInfo> track_frame_rate(const InspectorTrack& track) {
  auto fps = field_float(track, "FrameRate");
  if (!fps || !std::isfinite(*fps) || *fps <= 0.0) return std::nullopt;
  FrameRateInfo info;
  info.frames_per_second = *fps;
  auto num = field_unsigned<std::uint32_t>(track, "FrameRate_Num");
  auto den = field_unsigned<std::uint32_t>(track, "FrameRate_Den");
  // A missing or zero numerator is derived from the rate in thousandths: 29.97 becomes 29970,
  // which pairs with the default denominator of 1000. The cap at the uint32 maximum keeps the cast
  // defined for huge rates.
  info.numerator =
      (num && *num != 0)
          ? *num
          : static_cast<std::uint32_t>(std::min<double>(text::round_half_away_from_zero(*fps * 1000.0), 4294967295.0));
  info.denominator = (den && *den != 0) ? *den : 1000;
  auto mode = field_text(track, "FrameRate_Mode");
  // An absent mode equals neither string and so ends up Unspecified, as does any other text.
  info.mode = mode == "CFR"   ? FrameRateMode::Constant
              : mode == "VFR" ? FrameRateMode::Variable
                              : FrameRateMode::Unspecified;
  return info;
}

std::optional<std::string> track_codec(const InspectorTrack& track) {
  auto format = field_text(track, "Format");
  if (!format) return std::nullopt;
  return normalize_codec_name(*format);
}

// ---- raw readers for the ASF and ADTS steps ----

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Returns 0 when the size can't be read. The ASF step then rejects the file, because its header is
// larger than 0; the ADTS step computes a bit rate of 0.
std::uint64_t file_length(const fs::path& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// A GUID in its text form as the 16 bytes ASF stores (first three groups
// little-endian).
std::array<std::uint8_t, 16> guid(const char* textual) {
  std::array<std::uint8_t, 16> raw{};
  std::string hex;
  for (const char* c = textual; *c; ++c) {
    if (*c != '-') hex.push_back(*c);
  }
  // Needs 32 hex digits once the dashes are gone; stoul and substr throw on malformed or short
  // text, so pass only well-formed literals.
  for (size_t i = 0; i < 16; ++i) raw[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
  std::reverse(raw.begin(), raw.begin() + 4);
  std::reverse(raw.begin() + 4, raw.begin() + 6);
  std::reverse(raw.begin() + 6, raw.begin() + 8);
  return raw;
}

bool guid_is(const std::uint8_t* p, const std::array<std::uint8_t, 16>& g) { return std::memcmp(p, g.data(), 16) == 0; }

// Reads the current errno, so call it right after the failing C call, before anything else can
// overwrite it.
std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// Walks the objects inside a complete ASF header and writes what it finds into the probe. Streams
// are appended to those the probe already holds, while duration and bit rate replace earlier
// values. Every read at a fixed offset is covered by a check that the object's size reaches past
// it; keep that pairing when adding fields.
void walk_asf_header(MediaProbe& probe, const std::vector<std::uint8_t>& header) {
  static const auto kExtendedStreamProperties = guid("14E6A5CB-C672-4332-8399-A96952065B5A");
  static const auto kStreamProperties = guid("B7DC0791-A9B7-11CF-8EE6-00C00C205365");
  static const auto kVideoMedia = guid("BC19EFC0-5B4D-11CF-A8FD-00805F5C442B");
  static const auto kAudioMedia = guid("F8699E40-5B4D-11CF-A8FD-00805F5C442B");
  static const auto kFileProperties = guid("8CABDCA1-A947-11CF-8EE4-00C00C205365");

  // The header object's own fields take 30 bytes: GUID 16, size 8, object count 4 and two reserved
  // bytes. The first child object follows.
  size_t offset = 30;
  while (header.size() >= offset + 24) {
    const std::uint8_t* obj = header.data() + offset;
    const std::uint64_t size = le64(obj + 16);
    // A size below 24 can't even cover the object's own GUID and size, and a size of 0 would keep
    // the loop on the same object forever. A size beyond the remaining bytes would send the reads
    // past the buffer. Either one ends the walk, keeping what was gathered so far.
    if (size < 24 || size > header.size() - offset) break;
    if (guid_is(obj, kExtendedStreamProperties) && size >= 84) {
      // Average time per frame in units of 100 nanoseconds: 400000 gives 10000000 / 400000 = 25
      // frames per second, stored as 25000/1000. Zero means unknown and is skipped, which also
      // avoids dividing by it.
      const std::uint64_t per_frame = le64(obj + 76);
      if (per_frame != 0 && !probe.video_streams.empty()) {
        FrameRateInfo rate;
        rate.frames_per_second = 10'000'000.0 / static_cast<double>(per_frame);
        rate.numerator = static_cast<std::uint32_t>(
            std::min<double>(text::round_half_away_from_zero(rate.frames_per_second * 1000.0), 4294967295.0));
        rate.denominator = 1000;
        // The rate goes to the first video stream, so one must already be in the list when this
        // object is reached.
        probe.video_streams.front().frame_rate = rate;
      }
    } else if (guid_is(obj, kStreamProperties) && size >= 78) {
      // The stream type GUID sits right after the 24-byte object header; the type-specific data
      // starts at byte 78, which is why the fields below count from there.
      if (guid_is(obj + 24, kVideoMedia)) {
        VideoStreamProbe video;
        if (size >= 82 && le32(obj + 78) != 0) video.width = le32(obj + 78);
        if (size >= 86 && le32(obj + 82) != 0) video.height = le32(obj + 82);
        if (size >= 109) {
          // The compression code of the bitmap header that follows width, height, a flag byte and
          // a two-byte length. Padding NULs are trimmed at both ends and the rest is lowercased,
          // so "WMV3" becomes "wmv3"; bytes that aren't valid UTF-8 leave the codec unset.
          std::string fourcc(reinterpret_cast<const char*>(obj + 105), 4);
          while (!fourcc.empty() && fourcc.front() == '\0') fourcc.erase(fourcc.begin());
          while (!fourcc.empty() && fourcc.back() == '\0') fourcc.pop_back();
          if (!fourcc.empty() && text::is_valid_utf8(fourcc)) {
            for (char& c : fourcc) {
              if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            video.codec = fourcc;
          }
        }
        probe.video_streams.push_back(std::move(video));
      } else if (guid_is(obj + 24, kAudioMedia) && size >= 80) {
        AudioStreamProbe audio;
        const std::uint16_t tag = le16(obj + 78);
        switch (tag) {
          case 0x0160:
            audio.codec = "wma1";
            break;
          case 0x0161:
            audio.codec = "wmav2";
            break;
          case 0x0162:
            audio.codec = "wmapro";
            break;
          case 0x0163:
            audio.codec = "wmalossless";
            break;
          default:
            // Unlisted tags stay identifiable by their hex value: 0x0055 gives "wave-format-55".
            audio.codec = fmt::format("wave-format-{:x}", tag);
        }
        if (size >= 82) {
          audio.channels = le16(obj + 80);
          audio.channel_layout = std::to_string(*audio.channels);
        }
        if (size >= 86) audio.sample_rate = le32(obj + 82);
        probe.audio_streams.push_back(std::move(audio));
      }
    } else if (guid_is(obj, kFileProperties)) {
      if (size >= 88) {
        // Play duration is stored in 100-nanosecond units and includes the preroll, which is in
        // milliseconds. A value of 100000000 is 10000 ms; with a preroll of 3000 the duration is
        // 7000 ms. A preroll longer than the play time gives 0, since the unsigned subtraction
        // would wrap.
        const std::uint64_t play_ms = le64(obj + 64) / 10'000;
        const std::uint64_t preroll = le64(obj + 80);
        const std::uint64_t duration = preroll > play_ms ? 0 : play_ms - preroll;
        probe.duration_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(duration, INT64_MAX));
      }
      if (size >= 104) {
        probe.bit_rate_kbps =
            static_cast<std::int64_t>(text::round_half_away_from_zero(static_cast<double>(le32(obj + 100)) / 1000.0));
      }
    }
    offset += static_cast<size_t>(size);
  }
}

// Indexed by the 4-bit sampling frequency index of an ADTS header; indexes 13 to 15 have no entry
// and must be rejected before the lookup.
constexpr std::uint32_t kAdtsSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                22050, 16000, 12000, 11025, 8000,  7350};

}  // namespace

// Lowercases ASCII letters and then compares the whole name, not a prefix: "AVC" gives "h264", and
// a name not in the table, such as "AV1", comes back lowercased as "av1".
std::string normalize_codec_name(std::string_view format) {
  std::string lower(format);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static const std::pair<const char*, const char*> kTable[] = {
      {"avc", "h264"},
      {"h.264", "h264"},
      {"hevc", "hevc"},
      {"h.265", "hevc"},
      {"vp9", "vp9"},
      {"mpeg video", "mpeg2video"},
      {"mpeg-4 visual", "mpeg4"},
      {"wmv2", "wmv2"},
      {"windows media", "wmv2"},
      {"aac", "aac"},
      {"advanced audio codec", "aac"},
      {"mpeg audio", "mp3"},
      {"wma", "wmav2"},
      {"windows media audio", "wmav2"},
      {"pcm", "pcm"},
      {"opus", "opus"},
      {"flac", "flac"},
      {"vorbis", "vorbis"},
  };
  for (const auto& [from, to] : kTable) {
    if (lower == from) return to;
  }
  return lower;
}

// Inverts the direction of the angle and brings it into 0 to 359: 90 gives 270, -90 gives 90, and
// 360 gives 0. The input must not be NaN, because clamp would pass it on to the integer cast;
// track_rotation filters that out.
std::int16_t normalize_rotation(double inspector_rotation) {
  double r = text::round_half_away_from_zero(inspector_rotation);
  r = std::clamp(r, -32768.0, 32767.0);
  int v = static_cast<int>(r) % 360;
  // The remainder keeps the sign of the dividend in C++, so -90 stays -90 and needs a full turn
  // added to become 270.
  if (v < 0) v += 360;
  return static_cast<std::int16_t>(v == 0 ? 0 : 360 - v);
}

// Pure mapping with no file access. The general track's duration wins; only without one is the
// longest video track used, and after that the longest audio track.
MediaProbe probe_from_tracks(const InspectorTracks& tracks) {
  MediaProbe probe;
  const InspectorTrack* general = tracks.general.empty() ? nullptr : &tracks.general.front();
  if (general) probe.duration_ms = rounded_duration(*general);
  auto longest = [](const std::vector<InspectorTrack>& list) {
    std::optional<std::int64_t> best;
    for (const auto& t : list) {
      auto d = rounded_duration(t);
      if (d && (!best || *d > *best)) best = d;
    }
    return best;
  };
  if (!probe.duration_ms) probe.duration_ms = longest(tracks.video);
  if (!probe.duration_ms) probe.duration_ms = longest(tracks.audio);
  if (general) {
    if (auto bits = field_float(*general, "OverallBitRate"); bits && std::isfinite(*bits) && *bits >= 0.0) {
      // The library reports bits per second: 128000 becomes 128.
      probe.bit_rate_kbps = static_cast<std::int64_t>(text::round_half_away_from_zero(*bits / 1000.0));
    }
    probe.container_format = field_text(*general, "Format");
    probe.container_brand = field_text(*general, "CodecID");
  }
  for (const auto& t : tracks.video) {
    VideoStreamProbe v;
    v.codec = track_codec(t);
    v.width = field_unsigned<std::uint32_t>(t, "Width");
    v.height = field_unsigned<std::uint32_t>(t, "Height");
    v.frame_rate = track_frame_rate(t);
    v.rotation = track_rotation(t);
    probe.video_streams.push_back(std::move(v));
  }
  for (const auto& t : tracks.audio) {
    AudioStreamProbe a;
    a.codec = track_codec(t);
    a.sample_rate = field_unsigned<std::uint32_t>(t, "SamplingRate");
    a.channels = field_unsigned<std::uint16_t>(t, "Channels");
    a.channel_layout = field_text(t, "ChannelLayout");
    if (!a.channel_layout) a.channel_layout = field_text(t, "ChannelPositions");
    a.duration_ms = rounded_duration(t);
    probe.audio_streams.push_back(std::move(a));
  }
  // The probe's own size, rotation and colour values describe the first video track only; later
  // tracks appear just in the stream list.
  if (!tracks.video.empty()) {
    const InspectorTrack& first = tracks.video.front();
    probe.capture_created_at = field_text(first, "Encoded_Date");
    probe.color_primaries = field_text(first, "colour_primaries");
    probe.color_transfer = field_text(first, "transfer_characteristics");
    probe.color_matrix = field_text(first, "matrix_coefficients");
    probe.width = field_unsigned<std::uint32_t>(first, "Width");
    probe.height = field_unsigned<std::uint32_t>(first, "Height");
    probe.rotation = track_rotation(first);
  }
  // The container's date is a fallback, so a date on the first video track takes precedence.
  if (!probe.capture_created_at && general) probe.capture_created_at = field_text(*general, "Encoded_Date");
  return probe;
}

// Reads the whole ASF header into memory and hands it to walk_asf_header. The probe is untouched
// when this fails, because the walk starts only after the last read succeeded.
Status apply_asf_header(MediaProbe& probe, const fs::path& path) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return err(read_failed(path, errno_text()));
  const std::uint64_t length = file_length(path);
  std::uint8_t head[24];
  if (std::fread(head, 1, 24, file.get()) != 24) {
    // A short read sets errno only on a real I/O error; at end of file errno could hold an
    // unrelated message, so fixed text is used.
    return err(read_failed(path, std::ferror(file.get()) ? errno_text() : "unexpected end of file"));
  }
  const std::uint64_t size = le64(head + 16);
  constexpr std::uint64_t kMaxHeader = 16ull * 1024 * 1024;
  // The size comes from the file, so it is bounded before the buffer is allocated. The lower bound
  // of 30 also guarantees room for the 24 bytes copied in and keeps the subtraction below from
  // wrapping.
  if (size < 30 || size > kMaxHeader || size > length) return err(unsupported(path));
  std::vector<std::uint8_t> header(static_cast<size_t>(size));
  std::memcpy(header.data(), head, 24);
  if (std::fread(header.data() + 24, 1, header.size() - 24, file.get()) != header.size() - 24) {
    return err(read_failed(path, std::ferror(file.get()) ? errno_text() : "unexpected end of file"));
  }
  walk_asf_header(probe, header);
  return ok_status();
}

// Steps from frame header to frame header without decoding audio, counting blocks to get an exact
// duration. The walk ends at the first bytes that aren't a valid header, or at a tail shorter than
// 7 bytes; neither is an error.
Status apply_adts_frames(MediaProbe& probe, const fs::path& path) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return err(read_failed(path, errno_text()));
  const std::uint64_t length = file_length(path);
  std::uint64_t frames = 0;
  std::uint64_t blocks = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  for (;;) {
    std::uint8_t h[7];
    const size_t got = std::fread(h, 1, 7, file.get());
    if (got != 7) {
      if (std::ferror(file.get())) return err(read_failed(path, errno_text()));
      break;
    }
    const unsigned sf_index = (h[2] >> 2) & 0x0F;
    // A 13-bit length spread over three bytes, header included. With low bits 0 in h[3], h[4] = 46
    // and h[5] = 0x60 it is 46 * 8 + 3 = 371, so 364 bytes remain to skip after the 7 already
    // read.
    const unsigned frame_length = ((h[3] & 0x03u) << 11) | (static_cast<unsigned>(h[4]) << 3) | (h[5] >> 5);
    // The mask checks the last four sync bits and the two layer bits, which must be zero, and
    // ignores the MPEG version and checksum flags. The index limit protects the rate table, and a
    // length under 7 would seek backwards.
    if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0 || sf_index > 12 || frame_length < 7) break;
    if (frames == 0) {
      sample_rate = kAdtsSampleRates[sf_index];
      channels = static_cast<std::uint16_t>(((h[2] & 0x01) << 2) | (h[3] >> 6));
    }
    ++frames;
    // The field holds the number of data blocks minus one, and each block carries 1024 samples per
    // channel.
    blocks += (h[6] & 0x03u) + 1;
    if (frame_length > 7 && std::fseek(file.get(), static_cast<long>(frame_length - 7), SEEK_CUR) != 0) {
      return err(read_failed(path, errno_text()));
    }
  }
  if (frames > 0 && blocks > 0) {
    // For 431 blocks at 44100 Hz this is 431 * 1024 * 1000 / 44100, rounded to 10008 ms. A file of
    // 160128 bytes then gives 128 kbps. The sample rate can't be zero here, since a counted frame
    // took it from the table.
    const double duration =
        text::round_half_away_from_zero(static_cast<double>(blocks) * 1024.0 * 1000.0 / sample_rate);
    // Below one millisecond the earlier duration and bit rate stay, and the division by the
    // duration is avoided.
    if (duration >= 1.0) {
      probe.duration_ms = static_cast<std::int64_t>(duration);
      probe.bit_rate_kbps = static_cast<std::int64_t>(
          text::round_half_away_from_zero(static_cast<double>(length) * 8.0 / (duration / 1000.0) / 1000.0));
    }
  }
  probe.container_format = "AAC";
  probe.video_streams.clear();
  if (probe.audio_streams.empty()) {
    AudioStreamProbe audio;
    audio.codec = "aac";
    if (frames > 0) {
      audio.sample_rate = sample_rate;
      audio.channels = channels;
      audio.channel_layout = std::to_string(channels);
    }
    probe.audio_streams.push_back(std::move(audio));
  } else if (frames > 0) {
    // Values from the library take precedence; the first frame's header only fills the gaps.
    AudioStreamProbe& first = probe.audio_streams.front();
    if (!first.sample_rate) first.sample_rate = sample_rate;
    if (!first.channels) first.channels = channels;
    if (!first.channel_layout) first.channel_layout = std::to_string(channels);
  }
  return ok_status();
}

Result<MediaProbe> MediaProbe::from_path(const fs::path& path, const ProbeWatch& watch) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    return err(locales::message_with_args("media_probe.error.not_file", {{"path", shown_media_path(path)}}));
  }
  // Both ways of inspecting below depend on this check, as the inspector decodes the path as
  // UTF-8.
  if (!text::is_valid_utf8(path.native())) {
    return err(locales::message_with_args("media_probe.error.non_utf8_path", {{"path", shown_media_path(path)}}));
  }
  InspectorTracks tracks;
  // With a configured child the library runs in that process, and a failure of the child itself is
  // returned as its own error. A file that was inspected but couldn't be opened is reported as
  // unsupported, the same as in-process.
  if (const std::optional<ProbeChild> child = configured_probe_child()) {
    BRELVO_TRY(const bool opened, inspect_in_child(*child, path, watch, tracks));
    if (!opened) return err(unsupported(path));
  } else if (!detail::inspect_media_file(path.native(), tracks)) {
    return err(unsupported(path));
  }
  MediaProbe probe = probe_from_tracks(tracks);
  if (probe.container_format == std::optional<std::string>("Windows Media")) {
    BRELVO_CHECK(apply_asf_header(probe, path));
  }
  std::string ext = path.extension().string();
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == ".aac") BRELVO_CHECK(apply_adts_frames(probe, path));
  // Tested last, so that streams or a duration supplied by the format steps count. A file with a
  // known duration but no streams is accepted.
  if (probe.video_streams.empty() && probe.audio_streams.empty() && !probe.duration_ms) return err(unsupported(path));
  return probe;
}

// Flattens the probe and the file's facts into text fields. Unknown values are left out instead of
// being stored as empty strings. Fails only when the path doesn't lie below the workspace root.
Result<std::map<std::string, std::string>> MediaProbe::media_info_fields(const MediaProbe& probe, const fs::path& path,
                                                                         const fs::path& workspace_root,
                                                                         std::uintmax_t file_size,
                                                                         std::optional<fs::file_time_type> modified,
                                                                         std::string_view media_type,
                                                                         std::optional<std::string_view> mime_type) {
  // The workspace-relative path, segment by segment as a prefix strip.
  fs::path relative;
  {
    // Whole segments are compared, so root /ws doesn't match /wsx/a.mp4. For /ws/clips/a.mp4 the
    // relative path is clips/a.mp4 and the directory is clips.
    auto r = workspace_root.begin();
    auto p = path.begin();
    for (; r != workspace_root.end(); ++r, ++p) {
      // A root with a trailing slash iterates with an empty last segment, which would never match
      // the path's next one; it is treated as the end of the root.
      if (r->empty() && std::next(r) == workspace_root.end()) break;
      if (p == path.end() || *r != *p) {
        return err(locales::message_with_args("media_probe.error.relative_path",
                                              {{"path", shown_media_path(path)}, {"error", "prefix not found"}}));
      }
    }
    for (; p != path.end(); ++p) relative /= *p;
  }
  std::map<std::string, std::string> fields;
  fields["file_name"] = shown_media_path(path.filename());
  fields["relative_path"] = shown_media_path(relative.generic_string());
  fields["directory"] = shown_media_path(relative.parent_path().generic_string());
  fields["file_size_bytes"] = std::to_string(file_size);
  fields["media_type"] = std::string(media_type);
  if (modified) {
    // The file clock's epoch is implementation-defined, so the time is converted to the system
    // clock before counting seconds since 1970. Times before that are omitted.
    const auto sys = std::chrono::file_clock::to_sys(*modified);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
    if (secs >= 0) fields["file_modified_at"] = std::to_string(secs);
  }
  if (path.has_extension()) {
    // Drops the leading dot. A name such as "clip." has the extension "." and leaves nothing, so
    // no field is written.
    std::string ext = path.extension().string().substr(1);
    if (!ext.empty() && text::is_valid_utf8(ext)) {
      for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      fields["file_extension"] = ext;
    }
  }
  if (mime_type) fields["mime_type"] = std::string(*mime_type);
  if (probe.width) fields["width"] = std::to_string(*probe.width);
  if (probe.height) fields["height"] = std::to_string(*probe.height);
  if (probe.rotation) fields["rotation"] = std::to_string(*probe.rotation);
  auto put_text = [&](const char* key, const std::optional<std::string>& value) {
    // Trimming only decides whether the value is blank; the text is stored as it came.
    if (value && !text::trim(*value).empty()) fields[key] = *value;
  };
  put_text("capture_created_at", probe.capture_created_at);
  put_text("container_brand", probe.container_brand);
  put_text("color_primaries", probe.color_primaries);
  put_text("color_transfer", probe.color_transfer);
  put_text("color_matrix", probe.color_matrix);
  return fields;
}

}  // namespace brelvo::media_probe
