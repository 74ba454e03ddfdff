#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/hash.hpp"
#include "common/wav.hpp"
#include "core/indexing/derived_audio.hpp"
#include "indexing_fixture.hpp"
#include "testkit/shared_media.hpp"

namespace brelvo::indexing {
namespace {

namespace fs = std::filesystem;
using test::ffmpeg_path;

std::string samples(std::initializer_list<std::int16_t> values) {
  std::string out;
  for (std::int16_t v : values) {
    auto u = static_cast<std::uint16_t>(v);
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

TEST(DerivedPaths, NamesAreMadeSafeOneUnderscorePerCharacter) {
  const fs::path root = "/w";
  struct Case {
    const char* media;
    const char* wav;
  };
  for (const Case& c :
       {Case{"/x/Interview 01 (final).MOV", "42-Interview_01__final_.wav"}, Case{"/x/视频.mp4", "42-__.wav"},
        Case{"/x/.mp4", "42-_mp4.wav"}, Case{"/x/a-b.c.mp4", "42-a-b_c.wav"}, Case{"/", "42-media.wav"}}) {
    EXPECT_EQ(derived_audio_output_path(root, 42, c.media), root / ".brelvo/indexes/audio" / c.wav) << c.media;
  }
  EXPECT_EQ(video_scene_frames_output_dir(root, 3, "/x/My Clip.mp4"), root / ".brelvo/indexes/video-shots/3-My_Clip");
  EXPECT_EQ(waveform_output_dir(root), root / ".brelvo/indexes/peaks");
}

TEST(DerivedPaths, ALongStemKeepsItsFirstCharacters) {
  const std::string stem(kDerivedStemCharacters + 50, 'n');
  EXPECT_EQ(derived_audio_output_path("/w", 7, "/x/" + stem + ".mp4").filename(),
            fmt::format("7-{}.wav", std::string(kDerivedStemCharacters, 'n')));
  EXPECT_EQ(safe_file_stem(std::string(kDerivedStemCharacters, 'n'), "media").size(), kDerivedStemCharacters);
}

TEST(DerivedPaths, LightweightAudioIsNamedByTheSourcePath) {
  auto a = lightweight_derived_audio_output_path("/w", "/w/a.mp4");
  EXPECT_EQ(a, lightweight_derived_audio_output_path("/w", "/w/a.mp4"));
  EXPECT_NE(a, lightweight_derived_audio_output_path("/w", "/w/b.mp4"));
  EXPECT_EQ(a.parent_path(), fs::path("/w/.brelvo/indexes/audio/lightweight"));
}

TEST(DerivedPaths, PeaksFileNameHashesTheFullPath) {
  const fs::path audio = "/w/.brelvo/indexes/audio/1-clip.wav";
  EXPECT_EQ(waveform_file_name(audio),
            fmt::format("1-clip_waveform_{:016x}.peaks.json", hash::siphash13_str(audio.string())));
  EXPECT_EQ(waveform_file_name("/w/\xff\xfe.wav").rfind("audio_waveform_", 0), 0u);
}

TEST(PeakReduction, WindowsAndEdges) {
  // 20000 samples without a duration: T = 2000 (D = 2.5 s), W = 10.
  std::string many(40000, '\0');
  EXPECT_EQ(reduce_waveform_peaks(many, 20000.0 / 8000).size(), 2000u);
  // Fewer samples than targets: one peak per sample.
  auto few = reduce_waveform_peaks(samples({0, -32768, 16384}), 1.0);
  ASSERT_EQ(few.size(), 3u);
  EXPECT_EQ(few[0], 0.0f);
  EXPECT_EQ(few[1], 32768.0f / 32767.0f);
  EXPECT_EQ(few[2], 16384.0f / 32767.0f);
  // A trailing odd byte is ignored; one sample gives one peak.
  EXPECT_EQ(reduce_waveform_peaks(samples({100}) + "x", 1.0).size(), 1u);
  // 3 hours: at most 200000 peaks.
  std::string long_audio(10800ull * 8000 * 2 / 100, '\0');  // a hundredth of the samples is enough for W
  auto capped = reduce_waveform_peaks(long_audio, 10800.0);
  EXPECT_LE(capped.size(), 200000u);
  // S not divisible by W: the last short window still counts.
  std::string odd(2 * 4001 * 2, '\0');  // 8002 samples, T = 2000, W = 5
  EXPECT_EQ(reduce_waveform_peaks(odd, 1.0).size(), 1601u);
}

TEST(PeaksJson, CompactKeysInOrder) {
  const float p[] = {0.0f, 0.5f};
  EXPECT_EQ(waveform_peaks_json(p, 10.0),
            R"({"channels":1,"data":[0.0,0.5],"duration":10.0,"sample_rate":8000,"version":1})");
  EXPECT_EQ(waveform_peaks_json({}, std::nan("")),
            R"({"channels":1,"data":[],"duration":null,"sample_rate":8000,"version":1})");
}

class DerivedAudioTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp_;
  fs::path root() const { return tmp_.path(); }
};

TEST_F(DerivedAudioTest, TenSecondSineGivesAWavAndTheGoldenPeaks) {
  const fs::path source = root() / "tone.wav";
  ASSERT_TRUE(test::make_sine(source, 10));
  const fs::path wav = derived_audio_output_path(root(), 1, "/media/tone.m4a");
  ASSERT_TRUE(extract_audio_track(ffmpeg_path(), test::checked(root(), source), wav).ok());
  auto header = testkit::read_file(wav);
  ASSERT_GE(header.size(), 44u);
  EXPECT_EQ(header.substr(0, 4), "RIFF");
  // 16000 Hz, mono, 16 bits.
  EXPECT_EQ(static_cast<unsigned char>(header[22]), 1);
  EXPECT_EQ(static_cast<unsigned char>(header[24]) | (static_cast<unsigned char>(header[25]) << 8), 16000);
  EXPECT_EQ(static_cast<unsigned char>(header[34]), 16);

  auto peaks = generate_waveform_peaks_json(ffmpeg_path(), wav, waveform_output_dir(root()), 10.0);
  ASSERT_TRUE(peaks.ok()) << peaks.error();
  const std::string text = testkit::read_file(*peaks);
  const fs::path golden = fs::path(INDEXING_FIXTURE_DIR) / "sine-10s.peaks.json";
  if (std::getenv("BRELVO_UPDATE_GOLDEN")) testkit::write_file(golden, text);
  EXPECT_EQ(text, testkit::read_file(golden));
  auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["data"].size(), 2000u);
  EXPECT_EQ(parsed["duration"].get<double>(), 10.0);
}

// A video whose sound starts after its picture: the extract keeps the lead
// as silence, so the speech spans, words and waveform read from it stand at
// the times the player and the exports give them.
TEST_F(DerivedAudioTest, AnExtractKeepsTheLeadOfASoundThatStartsAfterThePicture) {
  const fs::path video = root() / "late.mp4";
  ASSERT_TRUE(testkit::copy_shared_media(testkit::late_sound_video_args(3.0, 0.5), video));
  const fs::path wav = derived_audio_output_path(root(), 1, video);
  ASSERT_TRUE(extract_audio_track(ffmpeg_path(), test::checked(root(), video), wav, 3.0).ok());
  auto samples = wav::read_wav_mono_16k_f32(wav);
  ASSERT_TRUE(samples.ok()) << samples.error();
  EXPECT_NEAR(static_cast<double>(samples->size()) / 16000.0, 3.0, 0.05);
  // The encoder's first frame may start a few milliseconds early.
  EXPECT_NEAR(testkit::leading_silence_seconds(*samples), 0.5, 0.05);
}

TEST_F(DerivedAudioTest, ExistingPeaksAreReusedWithoutRunningFfmpeg) {
  const fs::path wav = root() / "a.wav";
  ASSERT_TRUE(test::make_sine(wav, 1));
  auto first = generate_waveform_peaks_json(ffmpeg_path(), wav, root() / "peaks", std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = generate_waveform_peaks_json(root() / "no-ffmpeg", wav, root() / "peaks", std::nullopt);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(nlohmann::json::parse(testkit::read_file(*first))["duration"].get<double>(), 1.0);
}

// The audio a user replaced under the same name (or an extract written again
// from it) gets the peaks of what it holds now, however its modification
// time and the run's duration read.
TEST_F(DerivedAudioTest, PeaksOfReplacedAudioAreComputedAgain) {
  struct Case {
    const char* label;
    bool keeps_old_time;  // copied with its times kept (cp -p, rsync -t)
    bool duration_known;
  };
  const Case cases[] = {
      {"newer file, duration known", false, true},
      {"newer file, no duration", false, false},
      {"old time kept, duration known", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path dir = root() / c.label;
    const fs::path wav = dir / "take.wav";
    fs::create_directories(dir);
    ASSERT_TRUE(test::make_sine(wav, 1));
    auto first = generate_waveform_peaks_json(ffmpeg_path(), wav, dir / "peaks",
                                              c.duration_known ? std::optional<double>(1.0) : std::nullopt);
    ASSERT_TRUE(first.ok()) << first.error();
    const auto written = fs::last_write_time(*first);

    fs::remove(wav);
    ASSERT_TRUE(test::make_sine(wav, 3));
    if (c.keeps_old_time) {
      fs::last_write_time(wav, written - std::chrono::seconds(5));
    } else {
      // A file system with coarse times may give both files the same one.
      fs::last_write_time(wav, written + std::chrono::seconds(5));
    }
    auto second = generate_waveform_peaks_json(ffmpeg_path(), wav, dir / "peaks",
                                               c.duration_known ? std::optional<double>(3.0) : std::nullopt);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(nlohmann::json::parse(testkit::read_file(*second))["duration"].get<double>(), 3.0);
  }
}

// A peaks file cut short, or one far larger than any the index writes
// (sparse: it costs no disk, and is never read), is computed again.
TEST_F(DerivedAudioTest, ATruncatedPeaksFileIsComputedAgain) {
  struct Case {
    const char* label;
    std::string text;
    std::uintmax_t size;  // the file's size after `text`
  };
  const Case cases[] = {
      {"cut short", R"({"channels":1,"data":[0.1,0.)", 28},
      {"far too large", R"({"channels":1,"data":[0.1)", std::uintmax_t{1} << 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path dir = root() / c.label;
    const fs::path wav = dir / "a.wav";
    fs::create_directories(dir);
    ASSERT_TRUE(test::make_sine(wav, 1));
    const fs::path target = dir / "peaks" / waveform_file_name(wav);
    testkit::write_file(target, c.text);
    fs::resize_file(target, c.size);
    // Not reused: without ffmpeg the recomputation fails...
    auto stale = generate_waveform_peaks_json(dir / "no-ffmpeg", wav, dir / "peaks", 1.0);
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().rfind("Failed to execute ffmpeg for waveform peaks ", 0), 0u) << stale.error();
    // ...and with it the file is whole again, with no temporary file left.
    auto fresh = generate_waveform_peaks_json(ffmpeg_path(), wav, dir / "peaks", 1.0);
    ASSERT_TRUE(fresh.ok());
    EXPECT_TRUE(nlohmann::json::accept(testkit::read_file(target)));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "peaks"), fs::directory_iterator()), 1);
  }
}

TEST_F(DerivedAudioTest, FailuresCarryTheirCatalogueTexts) {
  auto missing = generate_waveform_peaks_json(ffmpeg_path(), root() / "nope.wav", root() / "peaks", 1.0);
  EXPECT_EQ(missing.error(), "Audio file does not exist: " + (root() / "nope.wav").string());

  testkit::write_file(root() / "junk.mp4", "not media");
  auto bad = extract_audio_track(ffmpeg_path(), test::checked(root(), root() / "junk.mp4"), root() / "out" / "x.wav");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("ffmpeg audio extraction failed for " + (root() / "junk.mp4").string() + ": ", 0), 0u)
      << bad.error();

  // An audio stream of zero length: no samples.
  ASSERT_TRUE(test::run_ffmpeg(
      {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "0", "file:" + (root() / "empty.wav").string()}));
  auto none = generate_waveform_peaks_json(ffmpeg_path(), root() / "empty.wav", root() / "peaks", std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Failed to generate waveform peaks for " + (root() / "empty.wav").string() +
                              ": no audio samples were returned");
}

TEST_F(DerivedAudioTest, NamesThatLookLikeOptionsOrProtocolsAreStillFiles) {
  fs::create_directories(root() / "sub");
  const fs::path odd = root() / "sub" / "-i http:x.wav";
  ASSERT_TRUE(test::make_sine(odd, 1));
  const fs::path out = root() / "out" / "-y.wav";
  auto r = extract_audio_track(ffmpeg_path(), test::checked(root(), odd), out);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(fs::is_regular_file(out));
}

}  // namespace
}  // namespace brelvo::indexing
