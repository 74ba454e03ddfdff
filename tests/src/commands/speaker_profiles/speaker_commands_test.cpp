// The speaker commands through brelvo-invoke on a temporary workspace: a
// two-voice espeak-ng recording with a stored transcript, the synthetic
// WeSpeaker model configured as the speaker model.
#include <gtest/gtest.h>

#include "core/transcripts/persistence.hpp"
#include "models/transcripts/transcript.hpp"
#include "speech_fixture.hpp"
#include "views_fixture.hpp"

namespace brelvo::views_test {
namespace {

namespace fs = std::filesystem;

class SpeakerCommands : public ViewsTest {
 protected:
  void SetUp() override {
    ViewsTest::SetUp();
    auto conversation = speakers_test::make_conversation(root, 4);
    if (conversation.wav.empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
    media = root / "talk.wav";
    fs::rename(conversation.wav, media);
    fs::remove(root / "speech.wav");
    fs::remove(root / "speech.f32");
    model = speakers_test::write_wespeaker_model(base);
    segments = conversation.segments;
    // Opens the workspace (id 1) and sets the speaker model.
    auto lines = answers(run(
        request("set_config_value",
                {{"key", "settings.speaker"},
                 {"value", {{"speakerModel", model.string()}, {"autoSpeakerCount", false}, {"speakerCount", 2}}}})));
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_TRUE(lines[0].contains("ok")) << lines[0].dump();
  }

  void store_transcript(const fs::path& file) {
    transcript::Transcript t;
    t.segments = segments;
    auto c = content();
    auto v = vectors();
    // The content database's own row of the workspace (indexing writes it).
    exec(c, "INSERT OR IGNORE INTO project_spaces (id, name, local_path) VALUES (1, 'ws', '" + root.string() + "')");
    auto st = commands::transcription::persist_transcript(c, v, 1, file, t, "en");
    ASSERT_TRUE(st.ok()) << st.error();
    c.close();
    v.close();
  }

  json::Value stored(const fs::path& file) {
    auto lines = answers(run(request("get_media_transcript", {{"workspaceId", 1}, {"mediaFilePath", file.string()}})));
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? json::Value() : lines[0]["ok"];
  }

  fs::path media, model;
  std::vector<transcript::Segment> segments;
};

TEST_F(SpeakerCommands, RecognitionLabelsAndStoresTheSegments) {
  store_transcript(media);
  const json::Value before = stored(media);
  ASSERT_EQ(before["segments"].size(), 4u);
  auto lines = answers(run(
      request("get_transcript_speaker_recognition_context", {{"workspaceId", 1}, {"mediaFilePath", media.string()}}) +
      request("recognize_transcript_speakers", {{"workspaceId", 1},
                                                {"mediaFilePath", media.string()},
                                                {"audioPath", media.string()},
                                                {"segments", before["segments"]}})));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["ok"]["audioPath"], media.string());
  ASSERT_TRUE(lines[1].contains("ok")) << lines[1].dump();
  const json::Value& record = lines[1]["ok"];
  EXPECT_TRUE(record["language"].is_null());
  ASSERT_EQ(record["segments"].size(), 4u);
  EXPECT_EQ(record["segments"][0]["speakerName"], "speaker-1");
  for (const auto& s : record["segments"]) EXPECT_TRUE(s["speakerId"].is_number()) << s.dump();
  EXPECT_FALSE(record["speakers"].empty());
  EXPECT_EQ(scalar(content(), "SELECT COUNT(*) FROM transcript_segments WHERE language IS NOT NULL"), "0");
}

TEST_F(SpeakerCommands, RecognitionRefusals) {
  const fs::path outside = base / "outside.wav";
  fs::copy_file(media, outside);
  auto lines = answers(run(request("recognize_transcript_speakers", {{"workspaceId", 1},
                                                                     {"mediaFilePath", media.string()},
                                                                     {"audioPath", media.string()},
                                                                     {"segments", json::Value::array()}}) +
                           request("recognize_transcript_speakers", {{"workspaceId", 1},
                                                                     {"mediaFilePath", media.string()},
                                                                     {"audioPath", outside.string()},
                                                                     {"segments", json::Value::array()}})));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["error"], "请先完成本地转录，再执行说话人识别");
  EXPECT_EQ(lines[1]["error"], "Media file " + outside.string() + " is outside workspace " + root.string());
}

TEST_F(SpeakerCommands, VoiceprintFromASegmentNotesTheSpeakerRow) {
  store_transcript(media);
  const json::Value before = stored(media);
  const int segment = before["segments"][1]["id"];
  auto from_segment = [&](const std::string& name) {
    return request(
        "create_workspace_speaker_from_segment",
        {{"workspaceId", 1}, {"mediaFilePath", media.string()}, {"segmentId", segment}, {"displayName", name}});
  };
  auto lines = answers(run(
      from_segment("Anna") + from_segment(" Anna ") + from_segment("   ") +
      request("create_workspace_speaker_from_segment",
              {{"workspaceId", 1}, {"mediaFilePath", media.string()}, {"segmentId", 99999}, {"displayName", "Bob"}}) +
      request("list_workspace_registered_speaker_profiles", {{"workspaceId", 1}, {"speakerModel", nullptr}})));
  ASSERT_EQ(lines.size(), 5u);
  ASSERT_TRUE(lines[0].contains("ok")) << lines[0].dump();
  EXPECT_EQ(lines[0]["ok"]["segments"], before["segments"]);  // no segment gets the speaker
  ASSERT_TRUE(lines[1].contains("ok")) << lines[1].dump();
  EXPECT_EQ(lines[2]["error"], "Speaker name cannot be empty");
  EXPECT_EQ(lines[3]["error"], "Transcript segment 99999 was not found");
  ASSERT_EQ(lines[4]["ok"].size(), 1u) << lines[4].dump();
  EXPECT_EQ(lines[4]["ok"][0]["name"], "Anna");
  EXPECT_EQ(lines[4]["ok"][0]["speakerModel"], "wespeaker-resnet34-voxceleb");
  auto pool = content();
  EXPECT_EQ(scalar(pool, "SELECT COUNT(*) FROM speakers WHERE display_name = 'Anna'"), "1");
  const std::string code = scalar(pool, "SELECT speaker_code FROM speakers WHERE display_name = 'Anna'");
  EXPECT_NE(scalar(pool, "SELECT voice_profile_json FROM speakers").find(code), std::string::npos);
  EXPECT_TRUE(fs::exists(root / ".brelvo" / "speakers" / (code + ".spkr")));
  EXPECT_TRUE(fs::exists(lines[4]["ok"][0]["samplePath"].get<std::string>()));
  pool.close();
}

TEST_F(SpeakerCommands, VoiceprintOfAVideoWithoutAudioExtract) {
  const fs::path video = root / "clip.mp4";
  ASSERT_TRUE(make_video(video, 2.0));
  segments.resize(1);
  segments[0].start = 0.2;
  segments[0].end = 1.5;
  store_transcript(video);
  const int segment = stored(video)["segments"][0]["id"];
  auto lines = answers(run(request(
      "create_workspace_speaker_from_segment",
      {{"workspaceId", 1}, {"mediaFilePath", video.string()}, {"segmentId", segment}, {"displayName", "Clip"}})));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].contains("ok")) << lines[0].dump();
}

TEST_F(SpeakerCommands, ApplicationWideRegisteredSpeakers) {
  const fs::path prints = data / "speaker-voiceprints" / "wespeaker-resnet34-voxceleb";
  testkit::write_file(prints / "speaker-1a-2b.spkr", "{}");
  testkit::write_file(prints / "speaker-names.json", R"({"speaker-1a-2b": "Anna"})");
  auto lines = answers(run(
      request("list_registered_speaker_profiles", {{"speakerModel", nullptr}}) +
      request("rename_registered_speaker", {{"oldName", "Anna"}, {"newName", "Bea"}, {"speakerModel", nullptr}}) +
      request("rename_registered_speaker", {{"oldName", "Bea"}, {"newName", " "}, {"speakerModel", nullptr}}) +
      request("delete_registered_speaker", {{"speakerName", "Bea"}, {"speakerModel", "wespeaker-resnet34-voxceleb"}}) +
      request("delete_registered_speaker", {{"speakerName", "Bea"}, {"speakerModel", nullptr}}) +
      request("list_registered_speaker_profiles", {{"speakerModel", "/x/wespeaker-resnet34-voxceleb.gguf"}})));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(raw.size(), 6u);
  EXPECT_EQ(lines[0]["ok"],
            json::parse(R"([{"name":"Anna","samplePath":null,"speakerModel":"wespeaker-resnet34-voxceleb"}])").value());
  EXPECT_EQ(lines[1]["ok"]["name"], "Bea");
  EXPECT_EQ(lines[2]["error"], "Speaker name cannot be empty");
  EXPECT_TRUE(lines[3]["ok"].is_null());
  EXPECT_EQ(lines[4]["error"], "Speaker profile not found: Bea");
  EXPECT_TRUE(lines[5]["ok"].empty());
}

}  // namespace
}  // namespace brelvo::views_test
