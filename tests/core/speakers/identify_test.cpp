/*
 * Runs speaker recognition end to end on a synthetic conversation: audio and transcript go in, and
 * labelled segments, a speaker list and progress percentages come out. The suite builds the model
 * file and the recording once and its tests share them, while voiceprints go into a temporary
 * workspace of each test that needs them. One test also follows enrolment, from a stretch of the
 * recording to the files and metadata it leaves behind. Failures are checked by their exact
 * message or its beginning.
 */
#include "core/speakers/identify.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/wav.hpp"
#include "core/speakers/embedder.hpp"
#include "core/speakers/profiles.hpp"
#include "core/speakers/voiceprint.hpp"
#include "core/speakers/voiceprint_file.hpp"
#include "speech_fixture.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::speakers {
namespace {

namespace fs = std::filesystem;

// The suite's state is static because the model and the recording are made once for all its tests;
// treat them as read-only, since a change in one test would reach the next.
class Identification : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir();
    model_ = speakers_test::write_wespeaker_model(dir_->path());
    conversation_ = speakers_test::make_conversation(dir_->path());
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override {
    // An empty `wav` path marks a recording that could not be made; the test is then skipped
    // instead of failing on a machine without the speech tools.
    if (conversation_.wav.empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
  }

  // The first `n` sentences of the conversation.
  transcript::Transcript transcript(std::size_t n = 10) const {
    transcript::Transcript t;
    // `n` must not exceed the number of sentences in the conversation, as the end iterator is not
    // checked.
    t.segments.assign(conversation_.segments.begin(), conversation_.segments.begin() + static_cast<std::ptrdiff_t>(n));
    // Recognition has no use for this text or the interval below; they are filled in so that a
    // test can see them come through unchanged.
    t.srt = "kept";
    t.vad_segments = {{0.0, 1.0}};
    return t;
  }

  // A pointer lets the folder be removed at the end of the suite, not during the destruction of
  // static objects.
  static inline testkit::TempDir* dir_ = nullptr;
  static inline fs::path model_;
  static inline speakers_test::Conversation conversation_;
};

TEST_F(Identification, TwoVoicesGiveLabelledSegmentsAndTheProgressSequence) {
  SpeakerRecognitionOptions options;
  options.auto_speaker_count = false;
  options.speaker_count = 2;
  std::vector<int> percents;
  auto out = identify_speakers_for_transcript_at_model_path_with_options_and_progress(
      conversation_.wav, transcript(), model_, options,
      [&](const SpeakerProgressUpdate& u) { percents.push_back(u.percent); });
  ASSERT_TRUE(out.ok()) << out.error();
  // The ten values from 26 to 80, each 6 apart, match the ten clauses in number; the values around
  // them belong to the stages before and after.
  EXPECT_EQ(percents, (std::vector<int>{8, 16, 26, 32, 38, 44, 50, 56, 62, 68, 74, 80, 84, 94, 100}));
  ASSERT_EQ(out->segments.size(), 10u);  // every clause ends in a full stop
  std::set<std::string> used;
  for (std::size_t i = 0; i < out->segments.size(); ++i) {
    ASSERT_TRUE(out->segments[i].speaker_id) << i;
    used.insert(*out->segments[i].speaker_id);
    EXPECT_EQ(out->segments[i].text, conversation_.segments[i].text);
  }
  // Numbers follow first appearance, so the opening clause is speaker-1 whichever voice it has.
  EXPECT_EQ(*out->segments[0].speaker_id, "speaker-1");
  for (const auto& name : used) EXPECT_TRUE(name == "speaker-1" || name == "speaker-2") << name;
  std::set<std::string> listed;
  for (const auto& sp : out->speakers) listed.insert(sp.name);
  // The speaker list must hold exactly the names that occur on segments, with no entry for a
  // speaker without one.
  EXPECT_EQ(listed, used);
  EXPECT_EQ(out->srt, "kept");
  EXPECT_EQ(out->vad_segments.size(), 1u);
}

TEST_F(Identification, RegisteredVoiceprintNamesItsCluster) {
  testkit::TempDir ws;
  const fs::path folder = workspace_speaker_db_dir(ws.path());
  // The voiceprint is the first clause's own embedding, unnormalised as
  // enrolment stores it.
  auto samples = *wav::read_wav_mono_16k_f32(conversation_.wav);
  const auto& first = conversation_.segments[0];
  // Uses the same 2 s window function as recognition does for a clause; another window would give
  // a different embedding, and the 0.9999 threshold below leaves almost no room for that.
  auto range = build_embedding_sample_range(samples.size(), first.start, first.end, 2.0);
  auto embedder = SpeakerEmbedder::create(model_, 2);
  ASSERT_TRUE(embedder.ok());
  auto e = embedder->embed(std::span<const float>(samples.data() + range->begin, range->end - range->begin));
  ASSERT_TRUE(e.ok());
  // Scaling changes the length of the vector but not its direction, so a cosine match is
  // unaffected. It shows that matching does not rely on stored embeddings having unit length.
  for (float& x : *e) x *= 3.0f;
  testkit::write_file(folder / "speaker-1-1.spkr", write_voiceprint_file({"someone", *e}));
  // The map is keyed by the file's stem, and its name wins over the "someone" inside the file.
  testkit::write_file(folder / "speaker-names.json", R"({"speaker-1-1": "Anna"})");

  SpeakerRecognitionOptions options;
  options.auto_speaker_count = false;
  options.speaker_count = 2;
  options.speaker_db_dir = folder;
  options.voiceprint_match_threshold = 0.9999f;
  auto out = identify_speakers_for_transcript_at_model_path_with_options_and_progress(conversation_.wav, transcript(4),
                                                                                      model_, options, nullptr);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out->segments[0].speaker_id, "Anna");
  // One numbered segment is enough: it shows that the single voiceprint was not spread over both
  // clusters.
  bool numbered = false;
  for (const auto& s : out->segments) numbered = numbered || s.speaker_id->rfind("speaker-", 0) == 0;
  EXPECT_TRUE(numbered);  // the other cluster has no match

  options.voiceprint_matching = false;  // the name map is still read, the voiceprint is not
  auto plain = identify_speakers_for_transcript_at_model_path_with_options_and_progress(
      conversation_.wav, transcript(4), model_, options, nullptr);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain->segments[0].speaker_id, "speaker-1");
}

TEST_F(Identification, EmptyTranscriptAndEmptyAudio) {
  std::vector<int> percents;
  auto none = identify_speakers_for_transcript_at_model_path_with_options_and_progress(
      conversation_.wav, {}, model_, {}, [&](const SpeakerProgressUpdate& u) { percents.push_back(u.percent); });
  ASSERT_TRUE(none.ok());
  // With nothing to label, the run succeeds and reports completion at once, without any of the
  // earlier steps.
  EXPECT_EQ(percents, std::vector<int>{100});

  const fs::path silent = dir_->path() / "empty.wav";
  ASSERT_TRUE(write_float_wav(silent, {}).ok());
  auto empty = identify_speakers_for_transcript_at_model_path_with_options_and_progress(silent, transcript(), model_,
                                                                                        {}, nullptr);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "Audio is empty and speaker recognition cannot run: " + silent.string());
}

TEST_F(Identification, NoClauseInsideTheAudioIsAnError) {
  transcript::Transcript t;
  // The clause starts 1000 s in, far past the end of the recording, so no window can be built for
  // it and no clause is left to embed.
  t.segments.push_back({std::nullopt, 1000.0, 1001.0, "Far away.", std::nullopt});
  auto out = identify_speakers_for_transcript_at_model_path_with_options_and_progress(conversation_.wav, t, model_, {},
                                                                                      nullptr);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "No valid segments are available for speaker recognition");
  auto missing = identify_speakers_for_transcript_at_model_path_with_options_and_progress(
      conversation_.wav, transcript(), dir_->path() / "titanet-large.gguf", {}, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Speaker recognition model was not found. Download titanet-large.gguf first.");
}

TEST_F(Identification, VoiceprintFilesOfASegment) {
  testkit::TempDir ws;
  // A 5 s stretch: the sample keeps its middle 3 s.
  auto made = create_speaker_profile(ws.path(), " Anna ", model_, conversation_.wav, 7, 1000, 6000);
  ASSERT_TRUE(made.ok()) << made.error();
  const auto& [code, metadata] = *made;
  EXPECT_TRUE(is_speaker_code(code)) << code;
  const fs::path folder = workspace_speaker_db_dir(ws.path());
  auto profile = read_voiceprint_file(testkit::read_file(folder / (code + ".spkr")));
  ASSERT_TRUE(profile.ok()) << profile.error();
  // The file keeps the name as it was given, spaces included.
  EXPECT_EQ(profile->name, " Anna ");
  EXPECT_EQ(profile->embedding.size(), 256u);
  EXPECT_DOUBLE_EQ(*wav::wav_duration_seconds(folder / (code + ".wav")), 3.0);
  auto meta = json::read_record<VoiceProfileMetadata>(metadata);
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->speaker_code, code);
  EXPECT_EQ(meta->source_segment_id, 7);
  EXPECT_EQ(meta->sample_audio_path, (folder / (code + ".wav")).string());
  // The metadata is JSON without any whitespace. The check also covers its values, so a temporary
  // folder with a space in its path would fail it through `sample_audio_path`.
  EXPECT_EQ(metadata.find(' '), std::string::npos);

  // An empty range, one before the start and one 900 s in, past the end: none has a sample inside
  // the audio, and the message names the segment by its id.
  for (auto [start, end] : {std::pair{500, 500}, std::pair{-20, -10}, std::pair{900000, 900100}}) {
    auto bad = create_speaker_profile(ws.path(), "X", model_, conversation_.wav, 3, start, end);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "No valid audio range was found for transcript segment 3.");
  }
  auto titanet =
      create_speaker_profile(ws.path(), "T", dir_->path() / "titanet-large.gguf", conversation_.wav, 3, 0, 1000);
  ASSERT_FALSE(titanet.ok());
  // The range is valid here, so the error comes from the model, whose file does not exist. Only
  // the beginning is compared, leaving the detail after it free.
  EXPECT_EQ(titanet.error().rfind("Failed to initialize the speaker recognition model: ", 0), 0u) << titanet.error();
}

}  // namespace
}  // namespace brelvo::speakers
