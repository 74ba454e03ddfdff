/*
 * Checks how media files are turned into a MediaProbe, from the smallest step to the whole path.
 * Track tables written by hand go through probe_from_tracks, headers built byte by byte go through
 * the ASF and ADTS readers, and clips made by ffmpeg go through MediaProbe::from_path. The last
 * tests replace the probe child with a shell script to check time limits, exceptions and endless
 * answers. That replacement is a setting shared by later probes, so each of these tests has to end
 * with configure_probe_child(std::nullopt).
 */
#include "core/media_probe/media_probe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "engine/kit/capped_child.hpp"
#include "fixtures.hpp"
#include "testkit/callback_throws.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::media_probe {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// ---- byte fixtures ----

void put_le(std::string& out, std::uint64_t v, int bytes) {
  // Lowest byte first: the value 0x0055 in two bytes becomes 55 00. Bytes beyond the value's own
  // length come out as zero.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A GUID in ASF's byte order.
std::string asf_guid(std::uint32_t a, std::uint16_t b, std::uint16_t c, std::uint64_t d) {
  std::string out;
  // The first three fields are little-endian, but the last eight bytes keep their written order,
  // so `d` is emitted from its top byte down.
  put_le(out, a, 4);
  put_le(out, b, 2);
  put_le(out, c, 2);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((d >> (8 * i)) & 0xFF));
  return out;
}

std::string asf_object(const std::string& guid, std::string body_after_size) {
  std::string out = guid;
  // The size counts the whole object: 16 bytes of GUID, 8 of the size itself, then the body. The
  // video stream object below has a body of 54 + 31 bytes and so declares 109.
  put_le(out, 24 + body_after_size.size(), 8);
  return out + body_after_size;
}

std::string stream_properties(const std::string& type_guid, const std::string& type_specific_at_78) {
  std::string body = type_guid;  // offset 24
  // Offsets count from the start of the object, whose GUID and size fill the first 24 bytes. The
  // zeros after the type GUID make the type-specific data start at exactly 78.
  body.resize(78 - 24, '\0');    // up to offset 78
  return asf_object(asf_guid(0xB7DC0791, 0xA9B7, 0x11CF, 0x8EE600C00C205365ull), body + type_specific_at_78);
}

// A complete ASF header with one video stream, one audio stream, the extended stream properties
// and the file properties. AsfHeaderWalk compares the probe with the values put here, so the two
// have to change together.
std::string asf_file() {
  const std::string video_type = asf_guid(0xBC19EFC0, 0x5B4D, 0x11CF, 0xA8FD00805F5C442Bull);
  const std::string audio_type = asf_guid(0xF8699E40, 0x5B4D, 0x11CF, 0xA8FD00805F5C442Bull);
  std::string video_specific;
  put_le(video_specific, 320, 4);  // 78: width
  put_le(video_specific, 240, 4);  // 82: height
  // Width and height take 8 of these 27 bytes; the zeros move the compression id to offset 105.
  video_specific.resize(105 - 78, '\0');
  video_specific += std::string("WMV2", 4);  // 105: compression id
  std::string audio_specific;
  put_le(audio_specific, 0x0055, 2);  // 78: format tag
  put_le(audio_specific, 2, 2);       // 80: channels
  put_le(audio_specific, 48000, 4);   // 82: sample rate
  std::string ext_body(76 - 24, '\0');
  put_le(ext_body, 400000, 8);  // 76: 40 ms per frame
  // The reader finds these fields by offset alone, so each put_le below must keep both its width
  // and its place.
  std::string file_body(64 - 24, '\0');
  put_le(file_body, 12'345'0000ull, 8);  // 64: play duration, 100 ns units (12345 ms)
  put_le(file_body, 0, 8);               // 72: send duration
  put_le(file_body, 345, 8);             // 80: preroll ms
  put_le(file_body, 0, 4);               // 88: flags
  put_le(file_body, 0, 4);               // 92: min packet
  put_le(file_body, 0, 4);               // 96: max packet
  put_le(file_body, 256400, 4);          // 100: max bit rate

  std::string objects = stream_properties(video_type, video_specific) + stream_properties(audio_type, audio_specific) +
                        asf_object(asf_guid(0x14E6A5CB, 0xC672, 0x4332, 0x8399A96952065B5Aull), ext_body) +
                        asf_object(asf_guid(0x8CABDCA1, 0xA947, 0x11CF, 0x8EE400C00C205365ull), file_body);
  std::string header = asf_guid(0x75B22630, 0x668E, 0x11CF, 0xA6D900AA0062CE6Cull);
  // The header's own part is 30 bytes: GUID 16, size 8, object count 4 and two reserved bytes. The
  // count written next must match the four objects joined above.
  put_le(header, 30 + objects.size(), 8);
  put_le(header, 4, 4);
  header += std::string("\x01\x02", 2);
  return header + objects;
}

// Builds `count` equal ADTS frames, each a 7-byte header without checksum and 10 zero bytes of
// payload. The payload is no decodable audio; the headers alone carry what a frame count needs.
std::string adts_frames(int count, int sf_index, int channels) {
  std::string out;
  // The length field includes the header, so a reader that steps by 17 lands on the next sync
  // word.
  const int frame_length = 7 + 10;
  for (int i = 0; i < count; ++i) {
    unsigned char h[7];
    h[0] = 0xFF;
    h[1] = 0xF1;
    // The channel count is split over two bytes: its top bit ends this one and its low two bits
    // begin the next. For index 4 and 2 channels the bytes are 0x50 and 0x80.
    h[2] = static_cast<unsigned char>((1 << 6) | (sf_index << 2) | ((channels >> 2) & 1));
    h[3] = static_cast<unsigned char>(((channels & 3) << 6) | ((frame_length >> 11) & 3));
    // The 13-bit length spans three bytes. For 17 the top bits are 0, this byte is 2, and the
    // remaining 1 sits in the upper three bits of the next byte, giving 0x3F.
    h[4] = static_cast<unsigned char>((frame_length >> 3) & 0xFF);
    h[5] = static_cast<unsigned char>(((frame_length & 7) << 5) | 0x1F);
    h[6] = 0xFC;  // one raw data block
    out.append(reinterpret_cast<char*>(h), 7);
    out.append(10, '\0');
  }
  return out;
}

// ---- tracks ----

TEST(MediaProbeTracks, DurationRotationFrameRateAndCodecs) {
  InspectorTracks tracks;
  // Values arrive as text and may carry spaces, signs or fractions. The duration rounds to 12346
  // ms, and 2500600 bits per second round to 2501 kbps.
  tracks.general.push_back({{"Duration", " 12345.6 "},
                            {"OverallBitRate", "2500600"},
                            {"Format", "MPEG-4"},
                            {"CodecID", "isom"},
                            {"Encoded_Date", "2024-01-02 03:04:05 UTC"}});
  // The first video track also fills the probe's own width, rotation and colour fields. Its exact
  // 30000/1001 wins over the rounded "29.970".
  tracks.video.push_back({{"Format", "AVC"},
                          {"Width", "+1920"},
                          {"Height", "1080"},
                          {"Rotation", "90.000"},
                          {"FrameRate", "29.970"},
                          {"FrameRate_Num", "30000"},
                          {"FrameRate_Den", "1001"},
                          {"FrameRate_Mode", "CFR"},
                          {"colour_primaries", "BT.709"}});
  // Covers the fallbacks: an unknown codec name is lowercased, a lone rate of 25 becomes
  // 25000/1000 with no mode, and a negative width is dropped, not wrapped to a huge unsigned
  // number.
  tracks.video.push_back({{"Format", "Something Else"}, {"FrameRate", "25"}, {"Width", "-3"}});
  tracks.audio.push_back(
      {{"Format", "MPEG Audio"}, {"SamplingRate", "44100"}, {"Channels", "2"}, {"ChannelPositions", "Front: L R"}});
  MediaProbe p = probe_from_tracks(tracks);
  EXPECT_EQ(p.duration_ms, 12346);
  EXPECT_EQ(p.bit_rate_kbps, 2501);
  EXPECT_EQ(p.container_format, "MPEG-4");
  EXPECT_EQ(p.container_brand, "isom");
  EXPECT_EQ(p.capture_created_at, "2024-01-02 03:04:05 UTC");
  EXPECT_EQ(p.width, 1920u);
  EXPECT_EQ(p.rotation, 270);
  EXPECT_EQ(p.color_primaries, "BT.709");
  ASSERT_EQ(p.video_streams.size(), 2u);
  EXPECT_EQ(p.video_streams[0].codec, "h264");
  ASSERT_TRUE(p.video_streams[0].frame_rate);
  EXPECT_EQ(p.video_streams[0].frame_rate->numerator, 30000u);
  EXPECT_EQ(p.video_streams[0].frame_rate->denominator, 1001u);
  EXPECT_EQ(p.video_streams[0].frame_rate->mode, FrameRateMode::Constant);
  EXPECT_EQ(p.video_streams[1].codec, "something else");
  EXPECT_EQ(p.video_streams[1].width, std::nullopt);
  ASSERT_TRUE(p.video_streams[1].frame_rate);
  EXPECT_EQ(p.video_streams[1].frame_rate->numerator, 25000u);
  EXPECT_EQ(p.video_streams[1].frame_rate->denominator, 1000u);
  EXPECT_EQ(p.video_streams[1].frame_rate->mode, FrameRateMode::Unspecified);
  ASSERT_EQ(p.audio_streams.size(), 1u);
  EXPECT_EQ(p.audio_streams[0].codec, "mp3");
  EXPECT_EQ(p.audio_streams[0].channel_layout, "Front: L R");
  EXPECT_EQ(p.audio_streams[0].channels, 2);

  // Without a general duration the video tracks supply it: 1500.4 rounds to 1500, and the longer
  // audio track of 2000 is not used.
  InspectorTracks no_general_duration;
  no_general_duration.general.push_back({{"Format", "Matroska"}});
  no_general_duration.video.push_back({{"Duration", "900"}});
  no_general_duration.video.push_back({{"Duration", "1500.4"}});
  no_general_duration.audio.push_back({{"Duration", "2000"}});
  EXPECT_EQ(probe_from_tracks(no_general_duration).duration_ms, 1500);
}

TEST(MediaProbeTracks, RotationTable) {
  // The angle is rounded, brought into one turn and reversed: 450 is 90, which gives 270, and 89.5
  // rounds to 90 first. A huge angle is held at 32767 before that; 32767 % 360 is 7, so the result
  // is 353.
  const std::pair<double, int> cases[] = {
      {90, 270}, {-90, 90}, {450, 270}, {270, 90}, {0, 0}, {360, 0}, {89.5, 270}, {-0.4, 0}, {1e9, 360 - 32767 % 360}};
  for (auto [in, out] : cases) EXPECT_EQ(normalize_rotation(in), out) << in;
}

TEST(MediaProbeTracks, CodecTable) {
  // The left side holds names as an inspector may spell them, the right side the ffmpeg-style
  // names stored in a probe. Several spellings may share one result, as with "HEVC" and "H.265".
  const std::pair<const char*, const char*> cases[] = {
      {"HEVC", "hevc"},          {"H.265", "hevc"},   {"MPEG Video", "mpeg2video"},    {"MPEG-4 Visual", "mpeg4"},
      {"Windows Media", "wmv2"}, {"WMA", "wmav2"},    {"Advanced Audio Codec", "aac"}, {"PCM", "pcm"},
      {"Opus", "opus"},          {"ProRes", "prores"}};
  for (auto [in, out] : cases) EXPECT_EQ(normalize_codec_name(in), out) << in;
}

// ---- paths and byte fixtures ----

TEST(MediaProbeFiles, RefusedBeforeInspection) {
  TempDir dir;
  auto d = MediaProbe::from_path(dir.path());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), "Media path must point to a file: " + dir.path().string());
  EXPECT_FALSE(MediaProbe::from_path(dir / "missing.mp4").ok());
  const fs::path bad = dir.path() / std::string("\xff\xfe.mp4");
  testkit::write_file(bad, "x");
  auto nonutf8 = MediaProbe::from_path(bad);
  ASSERT_FALSE(nonutf8.ok());
  // Searching backwards from position 0 can match only at the start, so this tests a prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(nonutf8.error().rfind("Media path is not valid UTF-8: ", 0), 0u);
  // The extension alone does not make a movie: the path passes the earlier checks and the content
  // is what gets refused.
  testkit::write_file(dir / "notes.mp4", "plain text, not a movie");
  auto text = MediaProbe::from_path(dir / "notes.mp4");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "Media file is unsupported, corrupt, or incomplete: " + (dir / "notes.mp4").string());
}

TEST(MediaProbeFiles, AsfHeaderWalk) {
  TempDir dir;
  testkit::write_file(dir / "a.wmv", asf_file());
  MediaProbe p;
  ASSERT_TRUE(apply_asf_header(p, dir / "a.wmv").ok());
  // The play duration includes the preroll, so 12345 ms less 345 ms leaves 12000.
  EXPECT_EQ(p.duration_ms, 12000);
  // The maximum of 256400 bits per second, rounded to kbps.
  EXPECT_EQ(p.bit_rate_kbps, 256);
  ASSERT_EQ(p.video_streams.size(), 1u);
  EXPECT_EQ(p.video_streams[0].width, 320u);
  EXPECT_EQ(p.video_streams[0].height, 240u);
  EXPECT_EQ(p.video_streams[0].codec, "wmv2");
  ASSERT_TRUE(p.video_streams[0].frame_rate);
  // One frame lasts 400000 units of 100 ns, which is 40 ms, and so 25 frames per second.
  EXPECT_DOUBLE_EQ(p.video_streams[0].frame_rate->frames_per_second, 25.0);
  EXPECT_EQ(p.video_streams[0].frame_rate->numerator, 25000u);
  ASSERT_EQ(p.audio_streams.size(), 1u);
  // A format tag without a known name is written in hexadecimal: 0x0055 gives 55, not 85.
  EXPECT_EQ(p.audio_streams[0].codec, "wave-format-55");
  EXPECT_EQ(p.audio_streams[0].channels, 2);
  // No layout is stored in this header, so the channel count stands in as text.
  EXPECT_EQ(p.audio_streams[0].channel_layout, "2");
  EXPECT_EQ(p.audio_streams[0].sample_rate, 48000u);
}

TEST(MediaProbeFiles, AsfHeaderOverSixteenMebibytesIsRefused) {
  TempDir dir;
  std::string head = asf_guid(0x75B22630, 0x668E, 0x11CF, 0xA6D900AA0062CE6Cull);
  // 16777217 is one byte above the limit.
  const std::uint64_t declared = 16ull * 1024 * 1024 + 1;
  put_le(head, declared, 8);
  testkit::write_file(dir / "big.wmv", head);
  // Extending the file past the declared size rules out a plain "file too short" as the cause of
  // the refusal.
  fs::resize_file(dir / "big.wmv", declared + 1024);  // the file itself is long enough
  MediaProbe p;
  auto s = apply_asf_header(p, dir / "big.wmv");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Media file is unsupported, corrupt, or incomplete: " + (dir / "big.wmv").string());
}

TEST(MediaProbeFiles, AdtsFrameCount) {
  TempDir dir;
  const fs::path file = dir / "tone.AAC";
  // The 13 bytes after the last frame have no sync word. Counting must end there and still succeed
  // with the 100 frames already found.
  testkit::write_file(file, adts_frames(100, 4, 2) + "trailing junk");
  MediaProbe p;
  // A stream left by an earlier step, which the ADTS reader has to clear because such a file holds
  // only audio.
  p.video_streams.push_back({});
  ASSERT_TRUE(apply_adts_frames(p, file).ok());
  // Each frame holds 1024 samples, so 100 frames at 44100 Hz last 102400 / 44100 s, which rounds
  // to 2322 ms.
  EXPECT_EQ(p.duration_ms, 2322);
  EXPECT_EQ(p.container_format, "AAC");
  EXPECT_TRUE(p.video_streams.empty());
  ASSERT_EQ(p.audio_streams.size(), 1u);
  EXPECT_EQ(p.audio_streams[0].codec, "aac");
  EXPECT_EQ(p.audio_streams[0].sample_rate, 44100u);
  EXPECT_EQ(p.audio_streams[0].channels, 2);
  // The rate comes from the size of the whole file, trailing bytes included: 1713 bytes over 2.322
  // s round to 6 kbps.
  EXPECT_EQ(p.bit_rate_kbps, std::int64_t(std::llround(double(fs::file_size(file)) * 8.0 / 2.322 / 1000.0)));

  // The whole path must reach the same result, which also shows that the capital extension still
  // selects the ADTS reader.
  auto whole = MediaProbe::from_path(file);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->duration_ms, 2322);
  EXPECT_EQ(whole->container_format, "AAC");
  EXPECT_TRUE(whole->video_streams.empty());
  ASSERT_EQ(whole->audio_streams.size(), 1u);
  EXPECT_EQ(whole->audio_streams[0].sample_rate, 44100u);
}

TEST(MediaProbeFiles, InfoFields) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path file = root / "clips" / "Take.MP4";
  testkit::write_file(file, "x");
  MediaProbe p;
  p.width = 64;
  p.rotation = 90;
  // A blank text counts as no value, like the unset height: both keys must be missing from the
  // map, not present with an empty string.
  p.container_brand = "  ";
  p.color_matrix = "BT.709";
  auto fields = MediaProbe::media_info_fields(p, file, root, 1, fs::last_write_time(file), "video", "video/mp4");
  ASSERT_TRUE(fields.ok()) << fields.error();
  EXPECT_EQ((*fields)["relative_path"], "clips/Take.MP4");
  EXPECT_EQ((*fields)["directory"], "clips");
  EXPECT_EQ((*fields)["file_name"], "Take.MP4");
  EXPECT_EQ((*fields)["file_extension"], "mp4");
  EXPECT_EQ((*fields)["mime_type"], "video/mp4");
  EXPECT_EQ((*fields)["rotation"], "90");
  EXPECT_EQ((*fields)["color_matrix"], "BT.709");
  EXPECT_EQ(fields->count("container_brand"), 0u);
  EXPECT_EQ(fields->count("height"), 0u);
  EXPECT_TRUE(fields->count("file_modified_at"));

  // This file was never written, so the fields must come from the arguments and the path text. A
  // file directly in the root has an empty directory, not ".".
  auto top = MediaProbe::media_info_fields(p, root / "a.wav", root, 1, std::nullopt, "audio", std::nullopt);
  ASSERT_TRUE(top.ok());
  EXPECT_EQ((*top)["directory"], "");
  // A path outside the root is an error, so no "../" path can end up in the stored fields.
  auto outside = MediaProbe::media_info_fields(p, "/elsewhere/a.wav", root, 1, std::nullopt, "audio", std::nullopt);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error(), "Failed to derive the workspace-relative path for /elsewhere/a.wav: prefix not found");
}

// ---- ffmpeg-made media ----

class MediaProbeFfmpeg : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(MediaProbeFfmpeg, CommonContainers) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* video_codec;  // null: no video
    const char* audio_codec;
    std::uint32_t sample_rate;
  };
  // The tone is generated at 44100 Hz, but Opus does not offer that rate, so ffmpeg resamples it
  // to 48000 for the Matroska case.
  const Case cases[] = {
      {"a.mp4", {"-c:v", "libx264", "-c:a", "aac"}, "h264", "aac", 44100},
      {"a.mov", {"-c:v", "libx264", "-c:a", "aac"}, "h264", "aac", 44100},
      {"a.mkv", {"-c:v", "libx264", "-c:a", "libopus"}, "h264", "opus", 48000},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(testing_ws::make_clip(dir / c.name, c.args)) << c.name;
    auto p = MediaProbe::from_path(dir / c.name);
    ASSERT_TRUE(p.ok()) << c.name << ": " << p.error();
    ASSERT_TRUE(p->duration_ms) << c.name;
    // Encoders pad the audio to whole frames, so the length is only near one second.
    EXPECT_NEAR(double(*p->duration_ms), 1000.0, 100.0) << c.name;
    EXPECT_EQ(p->width, 64u) << c.name;
    EXPECT_EQ(p->height, 48u) << c.name;
    ASSERT_FALSE(p->video_streams.empty()) << c.name;
    EXPECT_EQ(p->video_streams[0].codec, c.video_codec) << c.name;
    ASSERT_TRUE(p->video_streams[0].frame_rate) << c.name;
    EXPECT_NEAR(p->video_streams[0].frame_rate->frames_per_second, 25.0, 0.01) << c.name;
    ASSERT_FALSE(p->audio_streams.empty()) << c.name;
    EXPECT_EQ(p->audio_streams[0].codec, c.audio_codec) << c.name;
    EXPECT_EQ(p->audio_streams[0].sample_rate, c.sample_rate) << c.name;
  }
}

TEST_F(MediaProbeFfmpeg, WaveAudio) {
  ASSERT_TRUE(testing_ws::make_audio(dir / "a.wav"));
  auto p = MediaProbe::from_path(dir / "a.wav");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_TRUE(p->video_streams.empty());
  ASSERT_EQ(p->audio_streams.size(), 1u);
  EXPECT_EQ(p->audio_streams[0].codec, "pcm");
  EXPECT_EQ(p->audio_streams[0].sample_rate, 44100u);
  // PCM has no encoder padding: 44100 samples at 44100 Hz are exactly 1000 ms, so no tolerance is
  // needed.
  EXPECT_EQ(p->duration_ms, 1000);
}

TEST_F(MediaProbeFfmpeg, WindowsMedia) {
  ASSERT_TRUE(testing_ws::make_clip(dir / "a.wmv", {"-c:v", "wmv2", "-c:a", "wmav2"}));
  auto p = MediaProbe::from_path(dir / "a.wmv");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->container_format, "Windows Media");
  ASSERT_TRUE(p->duration_ms);
  EXPECT_NEAR(double(*p->duration_ms), 1000.0, 150.0);
  ASSERT_FALSE(p->video_streams.empty());
  // The header's own stream record follows the inspector's.
  EXPECT_EQ(p->video_streams.back().codec, "wmv2");
  EXPECT_EQ(p->video_streams.back().width, 64u);
  ASSERT_FALSE(p->audio_streams.empty());
  EXPECT_EQ(p->audio_streams.back().codec, "wmav2");
  EXPECT_EQ(p->audio_streams.back().sample_rate, 44100u);
}

TEST_F(MediaProbeFfmpeg, AdtsFileNamedInCapitals) {
  // The container is named with "-f adts", so the file's format does not depend on how ffmpeg
  // reads the capital extension.
  ASSERT_TRUE(testing_ws::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=44100", "-c:a",
                                      "aac", "-f", "adts", (dir / "tone.AAC").string()}));
  auto p = MediaProbe::from_path(dir / "tone.AAC");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->container_format, "AAC");
  EXPECT_TRUE(p->video_streams.empty());
  ASSERT_EQ(p->audio_streams.size(), 1u);
  EXPECT_EQ(p->audio_streams[0].codec, "aac");
  EXPECT_EQ(p->audio_streams[0].sample_rate, 44100u);
  ASSERT_TRUE(p->duration_ms);
  // The stream consists of whole frames of 1024 samples; 44 of them already last 1022 ms, and the
  // encoder may add a lead-in.
  EXPECT_NEAR(double(*p->duration_ms), 1000.0, 100.0);
}

TEST_F(MediaProbeFfmpeg, RotatedClip) {
  ASSERT_TRUE(testing_ws::make_clip(dir / "plain.mp4", {"-c:v", "libx264", "-c:a", "aac"}));
  // Copying the streams leaves the encoded frames as they are and only adds the tag, so the
  // rotation can be read from nowhere but the container.
  ASSERT_TRUE(testing_ws::run_ffmpeg({"-i", (dir / "plain.mp4").string(), "-c", "copy", "-metadata:s:v:0", "rotate=90",
                                      (dir / "rotated.mp4").string()}));
  auto p = MediaProbe::from_path(dir / "rotated.mp4");
  ASSERT_TRUE(p.ok()) << p.error();
  ASSERT_TRUE(p->rotation);
  // The inspector reads the clockwise tag as 270; the stored rotation turns
  // the other way.
  EXPECT_EQ(*p->rotation, 90);
}

TEST_F(MediaProbeFfmpeg, TenBitHevc) {
  // The pixel format forces ten-bit samples. x265 has a log level of its own, which "-loglevel"
  // does not cover, hence the extra parameter.
  ASSERT_TRUE(testing_ws::make_clip(dir / "a.mp4", {"-c:v", "libx265", "-pix_fmt", "yuv420p10le", "-x265-params",
                                                    "log-level=error", "-tag:v", "hvc1", "-c:a", "aac"}));
  auto p = MediaProbe::from_path(dir / "a.mp4");
  ASSERT_TRUE(p.ok()) << p.error();
  ASSERT_FALSE(p->video_streams.empty());
  EXPECT_EQ(p->video_streams[0].codec, "hevc");
  EXPECT_EQ(p->width, 64u);
}

// A probe child that never answers (it counts its starts in a file beside
// it): the probe gives up on the file at its time limit once, later probes
// of the unchanged file answer the same error without a child, and a
// changed file is probed again.
TEST(MediaProbeGiveUp, AFileGivenUpOnIsAnsweredAtOnceUntilItChanges) {
  testkit::TempDir dir;
  const std::filesystem::path starts = dir.path() / "starts";
  const std::filesystem::path child = dir.path() / "stuck-child";
  // The line is written before the script hangs, so a start is counted even though the child gets
  // killed. exec replaces the shell with sleep, which leaves a single process to kill.
  testkit::write_file(child, "#!/bin/sh\necho started >> '" + starts.string() + "'\nexec sleep 600\n");
  std::filesystem::permissions(child, std::filesystem::perms::owner_all);
  const std::filesystem::path clip = dir.path() / "clip.mp4";
  testkit::write_file(clip, "not really a clip");
  auto started = [&] {
    // The file appears with the first start; until then the count is 0.
    const std::string s = std::filesystem::exists(starts) ? testkit::read_file(starts) : std::string();
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  };

  ProbeChild stuck;
  stuck.executable = child;
  // Each real probe in this test waits out this limit, so it is kept short; three starts cost
  // about three seconds.
  stuck.deadline = std::chrono::seconds(1);
  configure_probe_child(stuck);
  const auto first = MediaProbe::from_path(clip);
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().find("Gave up inspecting media file"), std::string::npos) << first.error();
  EXPECT_EQ(started(), 1);
  // Equal text alone would not prove that the answer was remembered; the start count after the
  // loop does.
  for (int i = 0; i < 3; ++i) {
    const auto again = MediaProbe::from_path(clip);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), first.error());
  }
  EXPECT_EQ(started(), 1) << "the unchanged file was probed again";

  // Another file is probed as usual, and so is the clip once it changed.
  const std::filesystem::path other = dir.path() / "other.mp4";
  testkit::write_file(other, "another");
  EXPECT_FALSE(MediaProbe::from_path(other).ok());
  // The remembered failure belongs to one file and must not block probes of others.
  EXPECT_EQ(started(), 2);
  // The new content has 29 bytes instead of 17, so the change shows in the size even where file
  // times are too coarse to tell the two writes apart.
  testkit::write_file(clip, "not really a clip, and longer");
  EXPECT_FALSE(MediaProbe::from_path(clip).ok());
  EXPECT_EQ(started(), 3);
  // Puts the normal child back; later probes in this process would otherwise start the hanging
  // script from a deleted folder.
  configure_probe_child(std::nullopt);
}

// Probes run in a child that is the shell script `body`; the file to probe.
std::filesystem::path probe_with_child(const testkit::TempDir& dir, const std::string& body) {
  const std::filesystem::path child = dir.path() / "probe-child";
  testkit::write_file(child, "#!/bin/sh\n" + body + "\n");
  // The script is started directly as a program, so it needs the execute permission that a newly
  // written file lacks.
  std::filesystem::permissions(child, std::filesystem::perms::owner_all);
  const std::filesystem::path clip = dir.path() / "clip.mp4";
  testkit::write_file(clip, "not really a clip");
  ProbeChild launch;
  launch.executable = child;
  // The setting stays after this function returns. The caller has to undo it with std::nullopt and
  // keep `dir` alive while it probes, because the script and the clip live there.
  configure_probe_child(launch);
  return clip;
}

// A watch that throws while a child probes ends the probe as a stop does
// (the child killed, its reader joined) and its exception reaches the
// caller: it never ends the process.
TEST(MediaProbeWatch, AWatchThatThrowsEndsTheProbeAndReachesTheCaller) {
  testkit::TempDir dir;
  const std::filesystem::path clip = probe_with_child(dir, "exec sleep 600");
  // Runs once for each way of throwing that the test kit offers. The child sleeps for 600 seconds,
  // so a probe that waited for it to finish would be plain to see.
  for (const testkit::CallbackThrow& c : testkit::callback_throws("the watch broke")) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    const ProbeWatch watch = [&]() -> Status {
      ++asked;
      // Control leaves the watch here; the return below only gives the lambda its value.
      c.raise();
      return ok_status();
    };
    try {
      (void)MediaProbe::from_path(clip, watch);
      // Reached only when from_path returned normally, that is, when it swallowed the exception.
      ADD_FAILURE() << "the watch's exception was lost";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.what);
    }
    // After the throw the watch must not be called again while the probe winds down.
    EXPECT_EQ(asked, 1);
  }
  configure_probe_child(std::nullopt);
}

// A child whose answer is a line that never ends: the probe fails in words
// once the line is longer than any answer, without holding it and without
// ending the process. In a child process whose address space is capped far
// below what reading the whole line would take.
TEST(MediaProbeWatch, AnAnswerTooLargeToHoldFailsTheProbe) {
  // AddressSanitizer reserves a huge range of addresses for its own use, so no useful cap can be
  // set under it.
  if (orvikasr_testkit::kAddressCapUnavailable) GTEST_SKIP() << "no address cap under AddressSanitizer";
  testkit::TempDir dir;
  // /dev/zero yields zero bytes without end and never a newline, so the reader can never complete
  // a line.
  const std::filesystem::path clip = probe_with_child(dir, "exec cat /dev/zero");
  // The cap applies to a whole process, so it is set in a separate one and the test runner keeps
  // its own memory. The lambda's result becomes the exit code: 14 if the cap failed, 1 if the
  // probe succeeded, 2 for a wrong error and 0 for the expected one.
  const orvikasr_testkit::ChildEnd end = orvikasr_testkit::run_in_child(dir.path() / "stderr", [&] {
    // The cap is 512 MiB, which leaves ample room for the 16 MiB a line may reach before the probe
    // gives up.
    if (!orvikasr_testkit::cap_address_space(std::uint64_t{512} << 20)) return 14;
    const auto probe = MediaProbe::from_path(clip);
    if (probe) return 1;
    // The text goes to the captured stderr, so the failure messages below can show which error
    // came instead.
    std::fprintf(stderr, "%s\n", probe.error().c_str());
    return probe.error().find("longer than 16777216 bytes") != std::string::npos ? 0 : 2;
  });
  configure_probe_child(std::nullopt);
  // Being ended by a signal, as after an abort on failed allocation, is told apart from a wrong
  // exit code, which is meaningful only after a normal exit.
  ASSERT_TRUE(end.exited) << "signal " << end.signal << ": " << end.err;
  EXPECT_EQ(end.code, 0) << end.err;
}

}  // namespace
}  // namespace brelvo::media_probe
