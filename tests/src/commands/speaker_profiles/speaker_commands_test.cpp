// The speaker commands through brelvo-invoke on a temporary workspace: a
// two-voice espeak-ng recording with a stored transcript, the synthetic
// WeSpeaker model configured as the speaker model.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string_view>
#include <tuple>

#include "core/transcripts/persistence.hpp"
#include "models/transcripts/transcript.hpp"
#include "speech_fixture.hpp"
#include "vad_model.hpp"
#include "views_fixture.hpp"

namespace brelvo::views_test {
namespace {

namespace fs = std::filesystem;

// Each test starts with a workspace that holds talk.wav, a speaker model configured in the
// settings, and in segments the four spoken sentences with their times. SetUp stores no
// transcript: a test first adjusts segments if it needs to, then calls store_transcript, and reads
// ids back with stored().
class SpeakerCommands : public ViewsTest {
 protected:
  void SetUp() override {
    ViewsTest::SetUp();
    auto conversation = speakers_test::make_conversation(root, 4);
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so a machine without
    // these tools reports a skip and not a failure.
    if (conversation.wav.empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
    media = root / "talk.wav";
    fs::rename(conversation.wav, media);
    // Clears the other files the recording may have left in the workspace. fs::remove returns
    // false for a file that is not there, so either may be absent.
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

  // Writes the transcript straight into the two databases, so the tests need no transcription run.
  // It stores segments as they are at the time of the call, for workspace 1 and with the language
  // en.
  void store_transcript(const fs::path& file) {
    transcript::Transcript t;
    t.segments = segments;
    // Both databases are closed again at the end, before the next command run. The row insert
    // below is ignored if the row exists, as it may after a test has indexed the file.
    auto c = content();
    auto v = vectors();
    // The content database's own row of the workspace (indexing writes it).
    exec(c, "INSERT OR IGNORE INTO project_spaces (id, name, local_path) VALUES (1, 'ws', '" + root.string() + "')");
    auto st = transcripts::persist_transcript(
        c, v, 1, brelvo::workspace::WorkspaceFile::inside(root, file).value(), t, "en");
    ASSERT_TRUE(st.ok()) << st.error();
    c.close();
    v.close();
  }

  // Reads the transcript through the command the front end uses. The ids of segments and words
  // first become known here, so tests take them from this record and do not assume them.
  json::Value stored(const fs::path& file) {
    auto lines = answers(run(request("get_media_transcript", {{"workspaceId", 1}, {"mediaFilePath", file.string()}})));
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? json::Value() : lines[0]["ok"];
  }

  // The workspace and the media file, with the command's other arguments.
  json::Value on_media(const json::Value& extra = json::Value::object()) const {
    json::Value a = {{"workspaceId", 1}, {"mediaFilePath", media.string()}};
    for (const auto& [k, v] : extra.items()) a[k] = v;
    return a;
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
  // This file has not been indexed, so the context names the recording itself; an indexed one gets
  // its audio extract, tested further down.
  EXPECT_EQ(lines[0]["ok"]["audioPath"], media.string());
  ASSERT_TRUE(lines[1].contains("ok")) << lines[1].dump();
  const json::Value& record = lines[1]["ok"];
  // Only the speakers change: the transcript keeps its language.
  EXPECT_EQ(record["language"], before["language"]);
  ASSERT_EQ(record["segments"].size(), 4u);
  // Speakers without a name of their own are numbered, and the first sentence's voice gets 1.
  EXPECT_EQ(record["segments"][0]["speakerName"], "speaker-1");
  for (const auto& s : record["segments"]) EXPECT_TRUE(s["speakerId"].is_number()) << s.dump();
  EXPECT_FALSE(record["speakers"].empty());
  // Checks the rows themselves: the run must not blank the language of the segments it writes.
  // scalar answers with text, hence the quoted 0.
  EXPECT_EQ(scalar(content(), "SELECT COUNT(*) FROM transcript_segments WHERE language IS NULL"), "0");
}

// Recognition on a transcript the user has edited: it labels the segments
// as they stand (a split stays split, every row keeps its id, text and
// marks), a speaker the user set stays, and the edits made before it can
// still be taken back by the ids they name.
TEST_F(SpeakerCommands, RecognitionLabelsTheEditedSegmentsWhereTheyStand) {
  // Gives every segment evenly timed words, since the split below addresses a word by id. Eight
  // words over 4 s, for example, would each last 0.5 s. Words after the first carry their leading
  // blank, so joined they give the segment's text.
  for (auto& seg : segments) {
    std::vector<std::string> words;
    std::istringstream in(seg.text);
    for (std::string w; in >> w;) words.push_back(w);
    const double step = (seg.end - seg.start) / static_cast<double>(words.size());
    seg.words.emplace();
    for (std::size_t i = 0; i < words.size(); ++i) {
      seg.words->push_back({(i ? " " : "") + words[i], seg.start + step * static_cast<double>(i),
                            seg.start + step * static_cast<double>(i + 1), 0.9f});
    }
  }
  store_transcript(media);
  json::Value first = stored(media);
  ASSERT_EQ(first["segments"].size(), 4u);
  // "The morning train leaves | the station at seven." split after its
  // fourth word, the third sentence's speaker set by hand, a word of the
  // second deleted.
  const int third = first["segments"][2]["id"];
  const int second = first["segments"][1]["id"];
  // Index 3 is the fourth word. The deleted range runs from offset 2 to 8, six characters, which
  // is why its text is "would " with the blank.
  auto lines = answers(run(
      request("split_transcript_segment_at_word", on_media({{"wordId", first["segments"][0]["words"][3]["id"]}})) +
      request("assign_transcript_segment_speaker", on_media({{"segmentId", third}, {"speakerName", "Producer"}})) +
      request("mark_transcript_text_ranges_deleted",
              on_media(
                  {{"ranges", {{{"segmentId", second}, {"startOffset", 2}, {"endOffset", 8}, {"text", "would "}}}}}))));
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) ASSERT_TRUE(l.contains("ok")) << l.dump();
  const json::Value before = stored(media);
  ASSERT_EQ(before["segments"].size(), 5u);

  lines = answers(run(request("recognize_transcript_speakers",
                              on_media({{"audioPath", media.string()}, {"segments", before["segments"]}}))));
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(lines[0].contains("ok")) << lines[0].dump();
  // Refers into lines, so it must not be used after lines is assigned again further down.
  const json::Value& after = lines[0]["ok"];
  ASSERT_EQ(after["segments"].size(), 5u) << after.dump();
  // Compares by position, so the run must also keep the order and may neither join nor cut a
  // segment.
  for (std::size_t i = 0; i < 5; ++i) {
    const json::Value& was = before["segments"][i];
    const json::Value& now = after["segments"][i];
    EXPECT_EQ(now["id"], was["id"]);
    EXPECT_EQ(now["text"], was["text"]);
    EXPECT_EQ(now["words"], was["words"]);
    EXPECT_EQ(now["deletedRanges"], was["deletedRanges"]);
    if (now["id"] == third) {
      EXPECT_EQ(now["speakerName"], "Producer");
    } else {
      EXPECT_TRUE(now["speakerName"].is_string() && now["speakerName"] != "Producer") << now.dump();
    }
  }
  // The split taken back by the ids it named, after the recognition.
  lines =
      answers(run(request("merge_transcript_segments", on_media({{"leftSegmentId", before["segments"][0]["id"]},
                                                                 {"rightSegmentId", before["segments"][1]["id"]}}))));
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(lines[0].contains("ok")) << lines[0].dump();
  EXPECT_EQ(lines[0]["ok"]["segments"].size(), 4u);
}

// A speaker the user renamed keeps its name and its segments through the
// next recognition run, which finds the same voices again; the other
// speaker keeps its number.
TEST_F(SpeakerCommands, ARenamedSpeakerKeepsItsSegmentsThroughTheNextRecognition) {
  store_transcript(media);
  auto lines =
      answers(run(request("recognize_transcript_speakers",
                          on_media({{"audioPath", media.string()}, {"segments", stored(media)["segments"]}}))));
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(lines[0].contains("ok")) << lines[0].dump();
  // A copy, because lines is assigned again below while first stays the yardstick for the second
  // run.
  const json::Value first = lines[0]["ok"]["segments"];
  const json::Value one = first[0]["speakerId"];
  const std::string renamed = first[0]["speakerName"];
  ASSERT_TRUE(one.is_number()) << first.dump();
  lines = answers(
      run(request("rename_workspace_speaker", {{"workspaceId", 1}, {"speakerId", one}, {"nextName", "Alice"}})));
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(lines[0].contains("ok")) << lines[0].dump();
  const json::Value before = stored(media);

  lines = answers(run(request("recognize_transcript_speakers",
                              on_media({{"audioPath", media.string()}, {"segments", before["segments"]}}))));
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(lines[0].contains("ok")) << lines[0].dump();
  const json::Value& after = lines[0]["ok"];
  ASSERT_EQ(after["segments"].size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    // The first run's names sort the segments into two groups: those of the renamed speaker must
    // show Alice under the same id, the rest the name they had.
    if (first[i]["speakerName"] == renamed) {
      EXPECT_EQ(after["segments"][i]["speakerName"], "Alice") << after.dump();
      EXPECT_EQ(after["segments"][i]["speakerId"], one);
    } else {
      EXPECT_EQ(after["segments"][i]["speakerName"], first[i]["speakerName"]) << after.dump();
    }
  }
  // If the second run had made another speaker row called Alice and moved segments to it, the
  // count by name would exceed the count by id.
  EXPECT_EQ(scalar(content(), "SELECT COUNT(*) FROM transcript_segments WHERE speaker_id = " + one.dump()),
            scalar(content(),
                   "SELECT COUNT(*) FROM transcript_segments t JOIN speakers s ON s.id = t.speaker_id "
                   "WHERE s.display_name = 'Alice'"));
  // The run finds the same voices, so it must not hand segments back to a speaker with the old
  // label.
  EXPECT_EQ(scalar(content(),
                   "SELECT COUNT(*) FROM transcript_segments t JOIN speakers s ON s.id = t.speaker_id "
                   "WHERE s.display_name = '" +
                       renamed + "'"),
            "0");
}

// A speaker the user chose and then deleted leaves its segments to the
// next recognition run, which labels them as any other; a choice of a
// speaker still there stays.
TEST_F(SpeakerCommands, RecognitionLabelsTheSegmentsOfADeletedSpeakerTheUserHadChosen) {
  store_transcript(media);
  const json::Value first = stored(media);
  ASSERT_EQ(first["segments"].size(), 4u);
  const int gone = first["segments"][0]["id"], kept = first["segments"][2]["id"];
  auto lines = answers(
      run(request("assign_transcript_segment_speaker", on_media({{"segmentId", gone}, {"speakerName", "Producer"}})) +
          request("assign_transcript_segment_speaker", on_media({{"segmentId", kept}, {"speakerName", "Guest"}}))));
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) ASSERT_TRUE(l.contains("ok")) << l.dump();
  const std::string producer = scalar(content(), "SELECT id FROM speakers WHERE display_name = 'Producer'");
  lines = answers(run(request("delete_workspace_speaker", {{"workspaceId", 1}, {"speakerId", std::stoi(producer)}})));
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(lines[0].contains("ok")) << lines[0].dump();
  const json::Value before = stored(media);
  // Deleting the speaker must clear the hand-set mark along with the name; a mark left behind
  // would present the empty segment as the user's choice in the next run.
  EXPECT_TRUE(before["segments"][0]["speakerName"].is_null()) << before.dump();
  EXPECT_EQ(before["segments"][0]["speakerSetByHand"], false) << before.dump();

  lines = answers(run(request("recognize_transcript_speakers",
                              on_media({{"audioPath", media.string()}, {"segments", before["segments"]}}))));
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(lines[0].contains("ok")) << lines[0].dump();
  const json::Value& after = lines[0]["ok"]["segments"];
  ASSERT_EQ(after.size(), 4u);
  for (const auto& seg : after) {
    ASSERT_TRUE(seg["speakerName"].is_string()) << seg.dump();
    // Found by id: the kept segment shows the user's speaker, still marked as set by hand; the
    // others, the freed one included, get a speaker from the run.
    if (seg["id"] == kept) {
      EXPECT_EQ(seg["speakerName"], "Guest");
      EXPECT_EQ(seg["speakerSetByHand"], true);
    } else {
      EXPECT_NE(seg["speakerName"], "Guest") << seg.dump();
      EXPECT_EQ(seg["speakerSetByHand"], false) << seg.dump();
    }
  }
  EXPECT_EQ(scalar(content(), "SELECT COUNT(*) FROM speakers WHERE display_name = 'Producer'"), "0");
}

// No transcript is stored here, which is the reason for the first refusal.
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
  // Asks the user to finish the local transcription before recognising speakers.
  EXPECT_EQ(lines[0]["error"], "请先完成本地转录，再执行说话人识别");
  // This request lacks a transcript too, yet the answer is about the path: the audio path is
  // checked first.
  EXPECT_EQ(lines[1]["error"], "Media file " + outside.string() + " is outside workspace " + root.string());
}

// An indexed file's voices are read from its audio extract, which lies in
// the workspace's hidden data folder: the path the recognition context
// names is taken, any other file of that folder is not.
TEST_F(SpeakerCommands, RecognitionReadsTheIndexedFilesOwnAudioExtract) {
  fs::create_directories(data / "models");
  ASSERT_TRUE(vad_test::energy_model().write(data / "models" / "firered-vad.gguf"));
  auto lines = answers(run(quiet_settings() + request("create_workspace_file_index", at("talk.wav"))));
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_TRUE(lines[1].contains("ok")) << lines[1].dump();
  store_transcript(media);
  const json::Value before = stored(media);
  lines = answers(run(
      request("get_transcript_speaker_recognition_context", {{"workspaceId", 1}, {"mediaFilePath", media.string()}})));
  ASSERT_EQ(lines.size(), 1u);
  // A copy, since lines is reused below. The next check makes sure the context names the extract
  // and not talk.wav itself, or the test would show nothing about the hidden folder.
  const std::string audio = lines[0]["ok"]["audioPath"].get<std::string>();
  ASSERT_NE(audio.find("/.brelvo/"), std::string::npos) << audio;
  // A real recording in the same folder as the extract, so the two requests differ in nothing but
  // the audio path.
  const fs::path other = fs::path(audio).parent_path() / "other.wav";
  fs::copy_file(media, other);
  auto recognize = [&](const std::string& path) {
    return request("recognize_transcript_speakers", {{"workspaceId", 1},
                                                     {"mediaFilePath", media.string()},
                                                     {"audioPath", path},
                                                     {"segments", before["segments"]}});
  };
  lines = answers(run(recognize(audio) + recognize(other.string())));
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_TRUE(lines[0].contains("ok")) << lines[0].dump();
  EXPECT_EQ(lines[0]["ok"]["segments"].size(), 4u);
  ASSERT_TRUE(lines[1].contains("error")) << lines[1].dump();
  EXPECT_NE(lines[1]["error"].get<std::string>().find("is in the hidden folder"), std::string::npos)
      << lines[1].dump();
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
  // "Anna" and " Anna " must end in one profile, as names are trimmed; the blank name and the
  // unknown segment 99999 are refused. The list comes last and so shows the outcome of the four
  // calls.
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
  // The stored profile and the voiceprint file are tied to the speaker by its code, not by the
  // display name.
  EXPECT_NE(scalar(pool, "SELECT voice_profile_json FROM speakers").find(code), std::string::npos);
  EXPECT_TRUE(fs::exists(root / ".brelvo" / "speakers" / (code + ".spkr")));
  EXPECT_TRUE(fs::exists(lines[4]["ok"][0]["samplePath"].get<std::string>()));
  pool.close();
}

TEST_F(SpeakerCommands, VoiceprintOfAVideoWithoutAudioExtract) {
  const fs::path video = root / "clip.mp4";
  ASSERT_TRUE(make_video(video, 2.0));
  // The recording's times do not apply to a clip of 2 s, so one segment is kept and moved to 0.2
  // to 1.5 s, inside it.
  segments.resize(1);
  segments[0].start = 0.2;
  segments[0].end = 1.5;
  store_transcript(video);
  const int segment = stored(video)["segments"][0]["id"];
  // No index was made, so there is no audio extract and the sound has to come from the mp4 itself.
  auto lines = answers(run(request(
      "create_workspace_speaker_from_segment",
      {{"workspaceId", 1}, {"mediaFilePath", video.string()}, {"segmentId", segment}, {"displayName", "Clip"}})));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].contains("ok")) << lines[0].dump();
}

TEST_F(SpeakerCommands, ApplicationWideRegisteredSpeakers) {
  // Profiles of the whole application lie under the data folder, in a folder named after the
  // model: a .spkr file for the voice, and speaker-names.json to map the file's stem to the name
  // shown.
  const fs::path prints = data / "speaker-voiceprints" / "wespeaker-resnet34-voxceleb";
  testkit::write_file(prints / "speaker-1a-2b.spkr", "{}");
  testkit::write_file(prints / "speaker-names.json", R"({"speaker-1a-2b": "Anna"})");
  // The order matters: Bea exists only after the rename, the blank rename must leave that name
  // alone for the delete to find, and the second delete fails because the first one succeeded.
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

// The transcript's characters (white space left out) before each stored
// pause key and each mark of a record the page reads, so that a pause or a
// mark is known by where it lies in the text whatever the segments' and
// words' ids.
struct Places {
  std::vector<std::size_t> pauses;
  // In "The morning train leaves the station at seven." a deletion of train is (true, 10,
  // "train"): ten characters besides blanks come before it.
  std::vector<std::tuple<bool, std::size_t, std::string>> marks;  // deleted, place, text
};

// A blank may vanish where a segment is cut, or stand in front of a word; leaving blanks out keeps
// the places the same either way.
std::size_t visible(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return c != ' '; }));
}

// Walks the segments once, counting visible characters, and notes the place of each mark and the
// end of each word and segment. The pause keys are then looked up in those tables, so a key of
// either form becomes a place in the text.
Places places_of(const json::Value& record, const json::Value& keys) {
  Places out;
  std::map<std::string, std::size_t> segment_end, word_end;
  std::size_t at = 0;
  for (const auto& seg : record["segments"]) {
    const std::string id = std::to_string(seg["id"].get<int>());
    const std::string text = seg["text"];
    for (const auto& [deleted, list] : {std::pair{true, "deletedRanges"}, std::pair{false, "highlightedRanges"}}) {
      for (const auto& m : seg[list]) {
        const std::size_t start = m["startOffset"];
        out.marks.emplace_back(deleted, at + visible(text.substr(0, start)), m["text"]);
      }
    }
    // A second counter for the words, starting from the segment's beginning; at moves on after
    // them, by the whole text.
    std::size_t in_words = at;
    for (const auto& w : seg["words"]) {
      in_words += visible(w["word"].get<std::string>());
      // The key is "segment:word", the value the place after the word. In the first sentence
      // "seven." ends at 3+7+5+6+3+7+2+6 = 39.
      word_end[id + ":" + std::to_string(w["id"].get<int>())] = in_words;
    }
    at += visible(text);
    segment_end[id] = at;
  }
  // A key with a colon names a pause after a word inside a segment, such as 12:40; one with a dash
  // names the pause between two segments, such as 12-13, and is placed at the end of the left one.
  for (const auto& k : keys) {
    const std::string key = k;
    const auto dash = key.find('-');
    if (key.find(':') != std::string::npos) {
      // The check comes first because operator[] would quietly add a missing key with place 0.
      EXPECT_TRUE(word_end.contains(key)) << key;
      out.pauses.push_back(word_end[key]);
    } else {
      EXPECT_TRUE(segment_end.contains(key.substr(0, dash))) << key;
      out.pauses.push_back(segment_end[key.substr(0, dash)]);
    }
  }
  // Makes the comparison independent of the order in which keys and marks are listed.
  std::sort(out.pauses.begin(), out.pauses.end());
  std::sort(out.marks.begin(), out.marks.end());
  return out;
}

TEST_F(SpeakerCommands, RecognitionKeepsEveryMarkAndPauseOfTheTextItKeeps) {
  // Two sentences of two voices in one segment, which the run cuts at the
  // speaker turn; every segment has its words.
  segments[0].text += " " + segments[1].text;
  // The end moves along with the text, so the joined segment covers both voices; the second is
  // then erased, which leaves three.
  segments[0].end = segments[1].end;
  segments.erase(segments.begin() + 1);
  for (auto& seg : segments) {
    std::vector<std::string> pieces;
    std::istringstream in(seg.text);
    for (std::string w; in >> w;) pieces.push_back(w);
    const double step = (seg.end - seg.start) / static_cast<double>(pieces.size());
    seg.words.emplace();
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      seg.words->push_back({pieces[k], seg.start + step * static_cast<double>(k),
                            seg.start + step * static_cast<double>(k + 1), 0.9f});
    }
  }
  store_transcript(media);
  const json::Value first = stored(media);
  ASSERT_EQ(first["segments"].size(), 3u);
  const auto& s = first["segments"];
  // Both indexes count from 0: word_id(0, 7) is the eighth word of the first segment, "seven.".
  const auto word_id = [&](int seg, int k) { return s[seg]["words"][k]["id"].get<int>(); };
  const auto id = [&](int seg) { return s[seg]["id"].get<int>(); };
  // "train" and "garden" deleted, "report" highlighted; the pause after
  // "seven." (the turn inside the first segment), between the first two
  // segments, and after "send" deleted.
  auto edits = answers(run(
      request("mark_transcript_text_ranges_deleted",
              on_media({{"ranges",
                         {{{"segmentId", id(0)}, {"startOffset", 12}, {"endOffset", 17}, {"text", "train"}},
                          {{"segmentId", id(1)}, {"startOffset", 4}, {"endOffset", 10}, {"text", "garden"}}}}})) +
      request("mark_transcript_text_ranges_highlighted",
              on_media(
                  {{"ranges", {{{"segmentId", id(2)}, {"startOffset", 19}, {"endOffset", 25}, {"text", "report"}}}}})) +
      request("mark_transcript_gaps_deleted",
              on_media({{"gapKeys",
                         {std::to_string(id(0)) + ":" + std::to_string(word_id(0, 7)),
                          std::to_string(id(0)) + "-" + std::to_string(id(1)),
                          std::to_string(id(2)) + ":" + std::to_string(word_id(2, 1))}}}))));
  ASSERT_EQ(edits.size(), 3u);
  for (const auto& e : edits) ASSERT_TRUE(e.contains("ok")) << e.dump();

  // Taken before the run as the yardstick; the pauses are read with a request of their own.
  auto lines = answers(
      run(request("get_media_transcript", on_media()) + request("get_transcript_deleted_gap_keys", on_media())));
  ASSERT_EQ(lines.size(), 2u);
  const json::Value before = lines[0]["ok"];
  const Places was = places_of(before, lines[1]["ok"]);
  // Makes sure the three marks and three pauses were stored, as two empty lists would also compare
  // equal later.
  ASSERT_EQ(was.marks.size(), 3u);
  ASSERT_EQ(was.pauses.size(), 3u);

  // Cutting the first segment can change the ids that marks and keys refer to. The pause after
  // "seven." was keyed by word and may now be keyed between two segments; either way it lies at
  // place 39.
  lines = answers(run(request("recognize_transcript_speakers",
                              on_media({{"audioPath", media.string()}, {"segments", before["segments"]}})) +
                      request("get_media_transcript", on_media()) +
                      request("get_transcript_deleted_gap_keys", on_media())));
  ASSERT_EQ(lines.size(), 3u);
  ASSERT_TRUE(lines[0].contains("ok")) << lines[0].dump();
  const Places now = places_of(lines[1]["ok"], lines[2]["ok"]);
  EXPECT_EQ(now.marks, was.marks) << lines[1].dump();
  EXPECT_EQ(now.pauses, was.pauses) << lines[2].dump();
  for (const auto& seg : lines[1]["ok"]["segments"]) EXPECT_TRUE(seg["speakerName"].is_string()) << seg.dump();
}

}  // namespace
}  // namespace brelvo::views_test
