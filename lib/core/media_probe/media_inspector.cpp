/*
 * Opens a media file with MediaInfoLib and copies a fixed set of named fields out of each general,
 * video and audio track into string maps. The field lists below decide what is asked for, and one
 * shared reader runs once per track kind. Values stay as text; parsing them is left to the code
 * that builds the probe.
 */
#include "core/media_probe/media_inspector.hpp"

#include <MediaInfo/MediaInfo.h>
#include <ZenLib/Ztring.h>

namespace brelvo::media_probe::detail {
namespace {

namespace mil = MediaInfoLib;

// These strings are both the names asked of MediaInfoLib and the keys the probe looks up, so a
// name missing here simply reads as an absent value there.
constexpr const char* kGeneralFields[] = {"Duration", "OverallBitRate", "Format", "CodecID", "Encoded_Date"};
constexpr const char* kVideoFields[] = {"Duration",
                                        "Format",
                                        "Width",
                                        "Height",
                                        "Rotation",
                                        "FrameRate",
                                        "FrameRate_Num",
                                        "FrameRate_Den",
                                        "FrameRate_Mode",
                                        "Encoded_Date",
                                        "colour_primaries",
                                        "transfer_characteristics",
                                        "matrix_coefficients"};
constexpr const char* kAudioFields[] = {"Duration", "Format",        "SamplingRate",
                                        "Channels", "ChannelLayout", "ChannelPositions"};

template <size_t N>
void read_tracks(mil::MediaInfo& info, mil::stream_t kind, const char* const (&fields)[N],
                 std::vector<InspectorTrack>& out) {
  const size_t count = info.Count_Get(kind);
  for (size_t i = 0; i < count; ++i) {
    InspectorTrack track;
    for (const char* field : fields) {
      ZenLib::Ztring name;
      name.From_UTF8(field);
      ZenLib::Ztring value(info.Get(kind, i, name));
      // MediaInfoLib gives an empty string for an unknown value; leaving the key out lets a lookup
      // tell absent from present.
      if (!value.empty()) track[field] = value.To_UTF8();
    }
    // A track with no values is still added, so the list keeps one entry per track in library
    // order.
    out.push_back(std::move(track));
  }
}

}  // namespace

bool inspect_media_file(const std::string& utf8_path, InspectorTracks& out) {
  mil::MediaInfo info;
  ZenLib::Ztring path;
  path.From_UTF8(utf8_path);
  if (info.Open(path) == 0) return false;
  read_tracks(info, mil::Stream_General, kGeneralFields, out.general);
  read_tracks(info, mil::Stream_Video, kVideoFields, out.video);
  read_tracks(info, mil::Stream_Audio, kAudioFields, out.audio);
  info.Close();
  return true;
}

}  // namespace brelvo::media_probe::detail
