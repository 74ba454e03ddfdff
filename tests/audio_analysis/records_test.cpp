// The checks made before a request and the records on the wire: option
// checks, the audio measurement from WAV headers written by the test, the
// segment checks, the label normalisation and the exact request lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/audio_analysis/emotion_to_vec.hpp"
#include "core/audio_analysis/soundevents_to_vec.hpp"
#include "testkit/testkit.hpp"

namespace {
namespace fs = std::filesystem;
using namespace brelvo;

// A RIFF/WAVE file of 16-bit PCM whose data chunk holds `samples` samples
// over all channels.
fs::path wav(const fs::path& path, std::uint16_t channels, std::uint32_t rate, std::uint32_t samples) {
  std::ofstream out(path, std::ios::binary);
  // The integers are copied as they lie in memory, which gives the little-endian fields of RIFF on
  // a little-endian host.
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const std::uint32_t data = samples * 2;
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
  // for the data chunk's header make 36, plus the samples.
  u32(36 + data);
  out.write("WAVEfmt ", 8);
  u32(16);
  // Format tag 1 is plain PCM.
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  // This is the size of one frame, a sample for every channel: 4 bytes in stereo.
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out.write("data", 4);
  u32(data);
  // The audio is silence, since these tests look at lengths and not at sound. With no samples the
  // file ends right after the header.
  std::string zeros(data, '\0');
  out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  // The stream is flushed and closed as the function returns, so a caller can pass the result
  // straight to the code that reads the file.
  return path;
}

// The threshold range includes both of its ends, 0 and 1, while a window or a top count of zero is
// refused.
TEST(SoundEventRecords, OptionsAreCheckedBeforeAnyRequest) {
  // NaN compares false with every bound, so a check that only looks for values below 0 or above 1
  // would accept it.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    std::uint64_t window, top;
    float threshold;
    bool valid;
  } rows[] = {{10, 5, 0.55f, true}, {10, 5, 0.0f, true},   {10, 5, 1.0f, true},  {0, 5, 0.5f, false},
              {10, 0, 0.5f, false}, {10, 5, 1.5f, false}, {10, 5, nan, false},  {10, 5, -0.1f, false}};
  for (const Row& r : rows) {
    auto s = soundevents_to_vec::validate_options({r.window, r.top, r.threshold});
    EXPECT_EQ(s.ok(), r.valid) << r.window << " " << r.top << " " << r.threshold;
    if (!s) {
      EXPECT_EQ(s.error(), "Sound-event recognition options are invalid");
    }
  }
}

// The count is the duration divided by the 10-second window, rounded up: 20.0 seconds give 2
// windows, 20.01 give 3 and 0.5 gives 1. The stereo row holds 96000 / 2 = 48000 frames, so it
// lasts 3 seconds and not 6.
TEST(SoundEventRecords, TheWindowCountComesFromTheHeader) {
  testkit::TempDir dir;
  struct Row {
    std::uint16_t channels;
    std::uint32_t rate, samples;
    double duration;
    std::uint64_t windows;
  } rows[] = {{1, 16000, 320000, 20.0, 2}, {1, 16000, 320160, 20.01, 3}, {1, 16000, 8000, 0.5, 1},
              {1, 1000, 95500, 95.5, 10},  {2, 16000, 96000, 3.0, 1}};
  for (const Row& r : rows) {
    // Each row overwrites the same file, so a result must come from the header as it is now.
    const fs::path p = wav(dir / "a.wav", r.channels, r.rate, r.samples);
    auto w = soundevents_to_vec::wav_duration_and_windows(p, 10);
    ASSERT_TRUE(w) << w.error();
    EXPECT_NEAR(w->duration_seconds, r.duration, 1e-12);
    EXPECT_EQ(w->window_count, r.windows) << r.duration;
  }
  // Three headers count as empty: one without samples, one whose zero rate allows no duration, and
  // a stereo file whose single sample does not fill a frame.
  const fs::path empty = wav(dir / "empty.wav", 1, 16000, 0);
  const fs::path no_rate = wav(dir / "rate0.wav", 1, 0, 100);
  const fs::path one_of_two = wav(dir / "stereo1.wav", 2, 16000, 1);
  for (const fs::path& p : {empty, no_rate, one_of_two}) {
    auto w = soundevents_to_vec::wav_duration_and_windows(p, 10);
    ASSERT_FALSE(w) << p;
    EXPECT_EQ(w.error(), "Audio is empty and sound-event recognition cannot run: " + p.string());
  }
  // A file that is not WAV at all gets the load error with its reason, kept apart from the text
  // for empty audio.
  testkit::write_file(dir / "text.wav", "not a wav");
  auto bad = soundevents_to_vec::wav_duration_and_windows(dir / "text.wav", 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Failed to load audio for sound-event recognition from " + (dir / "text.wav").string() +
                             ": not a RIFF/WAVE file");
}

TEST(SoundEventRecords, TheRequestLineAndTheReplyRecords) {
  // The expected line fixes the order of the keys and the threshold's short form: 0.55, not the
  // longer digits that 0.55f shows once widened to double.
  soundevents_to_vec::SidecarRequest r{"0f8e3c1a-2b4d-4e6f-9a0b-1c2d3e4f5a6b", "/w/a.wav", 10, 5, 0.55f};
  EXPECT_EQ(json::write_record(r),
            R"({"id":"0f8e3c1a-2b4d-4e6f-9a0b-1c2d3e4f5a6b","audioPath":"/w/a.wav","windowSeconds":10,"topK":5,)"
            R"("confidenceThreshold":0.55})");
  // The unknown member "extra" is skipped, so a reply may carry more than the client reads.
  auto ok = soundevents_to_vec::decode_reply(
      R"({"id":"x","result":{"audioPath":"/w/a.wav","events":[]},"extra":1})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->has_result);
  // Refused are a line without an id, a result without its audioPath, an eventIndex with a
  // fraction and text that is not JSON.
  for (const char* bad : {R"({"result":null})", R"({"id":"x","result":{"events":[]}})",
                          R"({"id":"x","result":{"audioPath":"a","events":[{"startTime":0,"endTime":1,)"
                          R"("eventId":"e","eventIndex":1.5,"label":"l","confidence":1}]}})",
                          "not json"}) {
    EXPECT_FALSE(soundevents_to_vec::decode_reply(bad)) << bad;
  }
}

TEST(SoundEventRecords, TheModelVariableNamesTheFileAndAMissingOneFallsThrough) {
  testkit::TempDir dir;
  testkit::write_file(dir / "second.gguf", "x");
  // The first variable names a file that was never written, so the search must go on to the second
  // instead of failing there.
  testkit::ScopedEnv first("BRELVO_SOUNDEVENTS_MODEL", (dir / "missing.gguf").c_str());
  testkit::ScopedEnv second("SOUNDEVENTS_MODEL_PATH", (dir / "second.gguf").c_str());
  auto found = soundevents_to_vec::find_soundevents_model(nullptr);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, dir / "second.gguf");
}

TEST(EmotionRecords, AudioAndSegmentChecks) {
  testkit::TempDir dir;
  EXPECT_TRUE(emotion_to_vec::validate_audio(wav(dir / "a.wav", 1, 16000, 100)));
  // A rate of zero passes here, although the sound-event measurement above refuses the same
  // header: this check needs samples but no duration.
  EXPECT_TRUE(emotion_to_vec::validate_audio(wav(dir / "rate0.wav", 1, 0, 100)));
  auto empty = emotion_to_vec::validate_audio(wav(dir / "empty.wav", 1, 16000, 0));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Audio is empty and emotion recognition cannot run: " + (dir / "empty.wav").string());
  auto missing = emotion_to_vec::validate_audio(dir / "none.wav");
  ASSERT_FALSE(missing);
  // Searching backwards from position 0 makes this a prefix test, which leaves the reason at the
  // end of the message open.
  EXPECT_EQ(missing.error().rfind("Failed to load audio for emotion recognition from " + (dir / "none.wav").string(), 0),
            0u);

  const double inf = std::numeric_limits<double>::infinity();
  // A null text marks a valid range. The refused ones are an empty range, a negative start, an end
  // before the start and an infinite end.
  struct Row {
    double start, end;
    const char* text;
  } rows[] = {{0.0, 1.5, nullptr},
              {3.5, 3.5, "Voice segment 7 has an invalid time range: 3.5-3.5 seconds"},
              {-0.1, 2.0, "Voice segment 7 has an invalid time range: -0.1-2 seconds"},
              {2.0, 1.0, "Voice segment 7 has an invalid time range: 2-1 seconds"},
              {0.0, inf, "Voice segment 7 has an invalid time range: 0-inf seconds"}};
  for (const Row& r : rows) {
    emotion_to_vec::VadWire v;
    v.id = 7;
    v.start_time = r.start;
    v.end_time = r.end;
    auto s = emotion_to_vec::validate_vad(v);
    if (!r.text) {
      EXPECT_TRUE(s) << s.error();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), r.text);
    }
  }
}

// A label survives only if, once trimmed, it is one of the four and its confidence lies in 0..1,
// ends included. " neu " is stored as "eu"; "happy" and "NEU" are dropped, so neither a prefix nor
// another case is enough.
TEST(EmotionRecords, TheNormalisationKeepsOnlyTheFourLabelsWithAConfidence) {
  struct Row {
    std::optional<std::string> label;
    std::optional<double> confidence;
    std::optional<std::string> stored;
  } rows[] = {{" neu ", 0.8, "eu"},    {"eu", 0.1, "eu"},          {"hap", 0.0, "hap"},     {"ang", 1.0, "ang"},
              {"sad", 0.5, "sad"},     {"hap", std::nullopt, {}},  {"happy", 0.9, {}},      {"ang", 1.2, {}},
              {"NEU", 0.5, {}},        {std::nullopt, 0.5, {}},    {"sad", -0.01, {}},
              {"sad", std::numeric_limits<double>::quiet_NaN(), {}}};
  for (const Row& r : rows) {
    emotion_to_vec::VadWire v;
    v.emotion = r.label;
    v.emotion_confidence = r.confidence;
    // These three values must come through unchanged even when the label is dropped, and 3.0 shows
    // that the confidence's range is not applied to them.
    v.valence = 0.1;
    v.arousal = -0.2;
    v.dominance = 3.0;
    auto n = emotion_to_vec::normalize_emotion_result(v);
    EXPECT_EQ(n.emotion, r.stored) << r.label.value_or("<none>");
    // Label and confidence are kept or dropped together: "happy" loses its valid 0.9 as well.
    EXPECT_EQ(n.emotion_confidence.has_value(), r.stored.has_value());
    EXPECT_EQ(n.valence, 0.1);
    EXPECT_EQ(n.arousal, -0.2);
    EXPECT_EQ(n.dominance, 3.0);
  }
}

// Fields left unset in the stored record appear as null instead of being omitted, and whole
// seconds keep their decimal point, as in 1.0.
TEST(EmotionRecords, TheRequestLineWritesEveryKeyOfASegment) {
  models::vads::StoredVadRecord stored;
  stored.id = 42;
  stored.video_id = 3;
  stored.segment_index = 1;
  stored.start_time = 1.0;
  stored.end_time = 2.5;
  stored.confidence = 0.9;
  emotion_to_vec::EmotionRequest r{"id-1", "/w/a.wav", {emotion_to_vec::to_wire(stored)}};
  EXPECT_EQ(json::write_record(r),
            R"({"id":"id-1","audioPath":"/w/a.wav","vads":[{"id":42,"videoId":3,"segmentIndex":1,"startTime":1.0,)"
            R"("endTime":2.5,"speakerId":null,"confidence":0.9,"channelIndex":null,"emotion":null,)"
            R"("emotionConfidence":null,"valence":null,"arousal":null,"dominance":null}]})");
  // A single segment is named by its id; a request with several gets "*" in error texts.
  EXPECT_EQ(emotion_to_vec::request_vad_label(r.vads), "42");
  // The reply is looser than the request: the optional keys may be absent and a time may be
  // written as the integer 1.
  auto reply = emotion_to_vec::decode_reply(
      R"({"id":"id-1","result":[{"id":42,"videoId":3,"segmentIndex":1,"startTime":1,"endTime":2.5,"emotion":"hap"}]})");
  ASSERT_TRUE(reply) << reply.error();
  // Without a segment index and times the record is refused as a whole instead of being filled
  // with defaults.
  EXPECT_FALSE(emotion_to_vec::decode_reply(R"({"id":"id-1","result":[{"id":42,"videoId":3}]})"));
}

}  // namespace
