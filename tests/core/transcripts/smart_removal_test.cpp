// The smart removal command, driven through the dispatcher as the front end
// calls it: fillers, pauses and repeated takes stored as marks, settings from
// the config store, runs repeated, and the subtitle vectors present, absent
// or unreadable.
#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "common/app_context.hpp"
#include "common/log.hpp"
#include "core/transcripts/persistence.hpp"
#include "core/transcripts/smart_removal.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "models/subtitle_embeddings/subtitle_embeddings.hpp"
#include "models/transcript_marks/transcript_marks.hpp"
#include "store_fixture.hpp"
#include "tools/brelvo-invoke/invoke_client.hpp"

namespace brelvo::transcripts_test {
namespace {

namespace fs = std::filesystem;
using namespace brelvo::transcripts;
using namespace brelvo::models::transcripts;

class SmartRemovalTest : public StoreTest {
 protected:
  void store(std::vector<transcript::Segment> segments) {
    ASSERT_TRUE(
        persist_transcript(*content, *vectors, workspace_id, checked(media), transcript_of(std::move(segments)), "zh"));
    auto r = query_stored_transcript(*content, checked(media));
    ASSERT_TRUE(r && *r);
    record = **r;
  }
  void close_pools() {
    content->close();
    vectors->close();
  }
  std::string smart_remove() const {
    return fmt::format(R"({{"cmd":"smart_remove_transcript_words","args":{{"workspaceId":{},"mediaFilePath":"{}"}}}})",
                       workspace_id, media.string()) +
           "\n";
  }
  static std::string set_settings(const std::string& value) {
    return R"({"cmd":"set_config_value","args":{"key":"settings.remove_words","value":)" + value + "}}\n";
  }
  std::vector<std::string> run(const std::string& requests) { return invoke(requests); }
  static SmartRemoveTranscriptWordsResult result_of(const std::string& line) {
    return ok_value<SmartRemoveTranscriptWordsResult>(line);
  }
  // "text:type" of every stored deletion, segment by segment.
  static std::vector<std::string> stored_marks(const StoredTranscriptRecord& r) {
    std::vector<std::string> out;
    for (const auto& s : r.segments) {
      for (const auto& d : s.deleted_ranges) out.push_back(d.text + ":" + d.removal_type.value_or("?"));
    }
    return out;
  }
  static std::vector<std::string> found(const SmartRemoveTranscriptWordsResult& r) {
    std::vector<std::string> out;
    for (const auto& d : r.deleted_text_ranges) out.push_back(d.text);
    return out;
  }

  fs::path media;
  StoredTranscriptRecord record;
};

TEST_F(SmartRemovalTest, MarksFillersPausesAndRepeatsOnceAndOnlyOnce) {
  media = add_media("talk.mp4");
  store({segment(0, 1, "嗯，我们开始吧", std::nullopt, false), segment(2, 3, "the the the end", std::nullopt, false),
         segment(3.1, 4, "Um, so this umbrella")});
  close_pools();
  const auto lines = run(smart_remove() + smart_remove());
  ASSERT_EQ(lines.size(), 2u);
  const auto first = result_of(lines[0]);
  const std::string gap = fmt::format("{}-{}", record.segments[0].id, record.segments[1].id);
  EXPECT_EQ(found(first), (std::vector<std::string>{"嗯，", "the the ", "Um,"}));
  EXPECT_EQ(first.deleted_gap_keys, std::vector<std::string>{gap});
  EXPECT_EQ(first.persisted_deleted_gap_keys, std::vector<std::string>{gap});
  EXPECT_EQ(stored_marks(first.record), (std::vector<std::string>{"嗯，:filler", "the the :duplicate", "Um,:filler"}));
  // Offsets count UTF-16 units of the stored text.
  EXPECT_EQ(first.deleted_text_ranges[0].start_offset, 0);
  EXPECT_EQ(first.deleted_text_ranges[0].end_offset, 2);

  const auto second = result_of(lines[1]);
  EXPECT_TRUE(second.deleted_text_ranges.empty());
  EXPECT_TRUE(second.deleted_gap_keys.empty());
  EXPECT_EQ(second.persisted_deleted_gap_keys, first.persisted_deleted_gap_keys);
  EXPECT_EQ(stored_marks(second.record), stored_marks(first.record));
}

TEST_F(SmartRemovalTest, StoredDeletionsAreCutOutAndKeepTheirType) {
  media = add_media("talk.mp4");
  store({segment(0, 1, "the the the end")});
  const models::transcript_marks::TranscriptTextRangeInput manual{record.segments[0].id, 4, 7, "the"};
  ASSERT_TRUE(
      models::transcript_marks::mark_text_ranges_deleted(*content, record.transcript_id, std::span(&manual, 1)));
  close_pools();
  const auto lines = run(smart_remove());
  ASSERT_EQ(lines.size(), 1u);
  const auto r = result_of(lines[0]);
  // With timed words each copy snaps to its word: "the" [0, 3) and [4, 7);
  // the second is already deleted by hand.
  EXPECT_EQ(found(r), std::vector<std::string>{"the"});
  EXPECT_EQ(stored_marks(r.record), (std::vector<std::string>{"the:duplicate", "the:manual"}));
}

TEST_F(SmartRemovalTest, SettingsComeFromTheConfigStore) {
  media = add_media("talk.mp4");
  store({segment(0.5, 1, "so we go", std::nullopt, false), segment(2, 3, "um ok", std::nullopt, false)});
  close_pools();
  const std::string settings = R"({"pause":{"minDurationMs":400,"prefixPaddingMs":0,"suffixPaddingMs":0},)"
                               R"("filler":{"words":["  So ","so"],"prefixOffset":0,"suffixOffset":0},)"
                               R"("duplicate":{"minLength":2,"maxFrequency":6,"prefixOffset":0,"suffixOffset":0}})";
  const auto lines = run(set_settings(settings) + smart_remove());
  ASSERT_EQ(lines.size(), 2u);
  const auto r = result_of(lines[1]);
  EXPECT_EQ(found(r), std::vector<std::string>{"so"});  // "um" is no filler with this list
  EXPECT_EQ(r.deleted_gap_keys,
            (std::vector<std::string>{fmt::format("start-{}", record.segments[0].id),
                                      fmt::format("{}-{}", record.segments[0].id, record.segments[1].id)}));
}


// The answer is what a fresh read gives afterwards, byte for byte: the
// record (words of every kind, the marks the run wrote with their ids and
// types, the time stamp it set) and the stored gap keys, though the run reads
// the transcript only once. A manual mark and a gap key stored before, a
// mark the run rewrites, and segments with and without words and with an
// edited text are on it.
TEST_F(SmartRemovalTest, TheAnswerIsWhatAFreshReadGives) {
  media = add_media("talk.mp4");
  store({segment(0, 1, "嗯，我们开始吧", std::nullopt, false), segment(1.1, 2, "the the the end", "Anna"),
         segment(3.5, 4, "Um, so this umbrella", "Ben"), segment(4.1, 5, "well well done")});
  content_exec(fmt::format("UPDATE transcript_segments SET text = 'well, well done' WHERE id = {}",
                           record.segments[3].id));
  const models::transcript_marks::TranscriptTextRangeInput manual{record.segments[1].id, 4, 7, "the"};
  ASSERT_TRUE(
      models::transcript_marks::mark_text_ranges_deleted(*content, record.transcript_id, std::span(&manual, 1)));
  const std::string earlier_gap = fmt::format("{}-{}", record.segments[2].id, record.segments[3].id);
  ASSERT_TRUE(models::transcript_marks::set_deleted_gaps(*content, record.transcript_id,
                                                         std::vector<std::string>{earlier_gap}));
  content_exec(fmt::format("UPDATE transcripts SET updated_at = 1000 WHERE id = {}", record.transcript_id));
  close_pools();
  const std::string read = fmt::format(
      R"({{"cmd":"get_media_transcript","args":{{"workspaceId":{0},"mediaFilePath":"{1}"}}}})"
      "\n"
      R"({{"cmd":"get_transcript_deleted_gap_keys","args":{{"workspaceId":{0},"mediaFilePath":"{1}"}}}})"
      "\n",
      workspace_id, media.string());
  const auto lines = run(smart_remove() + read + smart_remove() + read);
  ASSERT_EQ(lines.size(), 6u);
  for (std::size_t at : {0u, 3u}) {
    SCOPED_TRACE(at);
    const auto answer = json::parse(lines[at]);
    const auto fresh = json::parse(lines[at + 1]);
    const auto keys = json::parse(lines[at + 2]);
    ASSERT_TRUE(answer && fresh && keys) << lines[at];
    ASSERT_TRUE(answer->contains("ok")) << lines[at];
    // Parsed values sort their keys; the member order of the written record
    // is the one writer's either way.
    EXPECT_EQ(json::to_string((*answer)["ok"]["record"]), json::to_string((*fresh)["ok"]));
    EXPECT_EQ(json::to_string((*answer)["ok"]["persistedDeletedGapKeys"]), json::to_string((*keys)["ok"]));
  }
  const auto first = result_of(lines[0]);
  EXPECT_FALSE(first.deleted_text_ranges.empty());
  EXPECT_NE(first.record.updated_at, 1000);  // the time stamp the run set
  EXPECT_EQ(first.persisted_deleted_gap_keys.front(), earlier_gap);
  EXPECT_GT(first.persisted_deleted_gap_keys.size(), 1u);
}

class SmartRemovalVectorsTest : public SmartRemovalTest {
 protected:
  // A take, a filler in between, and the take said again: only the vectors
  // tie the two takes together.
  void SetUp() override {
    SmartRemovalTest::SetUp();
    media = add_media("talk.mp4");
    store({segment(0, 3, "我们今天要讲一个很重要的问题，", std::nullopt, false),
           segment(3.5, 4, "嗯", std::nullopt, false),
           segment(4.5, 7, "我们今天要讲一个重要的问题。", std::nullopt, false)});
  }
  void store_similar_vectors() {
    std::vector<models::subtitle_embeddings::SubtitleEmbeddingRow> rows;
    for (const auto& s : record.segments) {
      std::vector<float> v(384, 0.0f);
      v[s.text == "嗯" ? 1 : 0] = 1.0f;
      rows.push_back({s.id, std::move(v)});
    }
    ASSERT_TRUE(models::subtitle_embeddings::upsert_subtitle_embeddings(*vectors, rows));
  }
  const std::string take = "我们今天要讲一个很重要的问题，";
};

TEST_F(SmartRemovalVectorsTest, SimilarVectorsFindTheRetake) {
  store_similar_vectors();
  close_pools();
  const auto lines = run(smart_remove());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(stored_marks(result_of(lines[0]).record), (std::vector<std::string>{take + ":duplicate", "嗯:filler"}));
}

TEST_F(SmartRemovalVectorsTest, WithoutAVectorDatabaseTextMatchingStillWorks) {
  close_pools();
  fs::remove(vector_db);
  const auto lines = run(smart_remove());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(stored_marks(result_of(lines[0]).record), std::vector<std::string>{"嗯:filler"});
  EXPECT_FALSE(fs::exists(vector_db));  // nothing created
}

TEST_F(SmartRemovalVectorsTest, UnreadableVectorsAreSkipped) {
  close_pools();
  fs::remove(vector_db);
  testkit::write_file(vector_db, "not a database");
  const auto lines = run(smart_remove());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(stored_marks(result_of(lines[0]).record), std::vector<std::string>{"嗯:filler"});
}

// A vector source that fails, called directly so the warning can be read.
class FailingVectors final : public SubtitleVectorSource {
 public:
  Result<std::vector<models::subtitle_embeddings::SubtitleEmbeddingRow>> load(const fs::path&,
                                                                              std::span<const std::int64_t>) override {
    return err("no such table: subtitle_embeddings");
  }
};

TEST_F(SmartRemovalVectorsTest, AFailingVectorSourceIsLoggedAndTheRunGoesOn) {
  store_similar_vectors();
  close_pools();
  std::vector<std::string> logged;
  std::mutex mu;
  log::Sink sink;
  sink.filter = *log::Filter::parse("warn");
  sink.color = false;
  sink.writer = [&](std::string_view l) {
    std::lock_guard g(mu);
    logged.emplace_back(l);
  };
  log::replace_for_tests(std::move(sink));
  AppContext app;
  app.app_data_dir = dir / "app";
  FailingVectors vectors;
  auto r = smart_remove_transcript_words(app_db, app, workspace_id, media, vectors);
  log::replace_for_tests(std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(stored_marks(r->record), std::vector<std::string>{"嗯:filler"});  // text matching alone
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("Subtitle vector cleanup unavailable, using text matching: no such table"),
            std::string::npos)
      << logged[0];
}

// A long take is often one segment whose pauses lie between its words: the
// pauses the editor shows there, at least the form's minimum long, are
// proposed with the pauses between segments, under the editor's keys.
TEST_F(SmartRemovalTest, PausesBetweenTheWordsOfASegmentAreFound) {
  media = add_media("take.mp4");
  transcript::Segment one;
  one.start = 0;
  one.end = 9;
  one.text = "alpha beta gamma delta";
  // Pauses of 2.5 s (alpha-beta), 0.3 s (beta-gamma) and 1.0 s (gamma-delta).
  one.words = std::vector<transcript::WordTimestamp>{
      {"alpha", 0.0, 1.0, 0.9f}, {" beta", 3.5, 4.0, 0.9f}, {" gamma", 4.3, 5.0, 0.9f}, {" delta", 6.0, 9.0, 0.9f}};
  store({one, segment(10.2, 11, "omega", std::nullopt, true)});
  close_pools();
  const auto words = *record.segments[0].words;
  const std::int64_t seg = record.segments[0].id;
  const std::string between = fmt::format("{}-{}", seg, record.segments[1].id);
  const auto settings = [](int min_ms) {
    return fmt::format(R"({{"pause":{{"minDurationMs":{},"prefixPaddingMs":0,"suffixPaddingMs":0}},)"
                       R"("filler":{{"words":["um"],"prefixOffset":0,"suffixOffset":0}},)"
                       R"("duplicate":{{"minLength":2,"maxFrequency":6,"prefixOffset":0,"suffixOffset":0}}}})",
                       min_ms);
  };
  const auto key = [&](std::size_t word) { return fmt::format("{}:{}", seg, words[word].id); };
  struct Case {
    int min_ms;
    std::vector<std::string> keys;
  };
  for (const Case& c : {Case{2000, {key(0)}}, Case{800, {between, key(0), key(2)}}, Case{200, {between, key(0), key(1), key(2)}}}) {
    SCOPED_TRACE(c.min_ms);
    const std::string unmark =
        fmt::format(R"({{"cmd":"unmark_transcript_gaps_deleted","args":{{"workspaceId":{},"mediaFilePath":"{}","gapKeys":{}}}}})",
                    workspace_id, media.string(), nlohmann::json(c.keys).dump()) +
        "\n";
    const auto lines = run(set_settings(settings(c.min_ms)) + smart_remove() + unmark);
    ASSERT_EQ(lines.size(), 3u);
    const auto r = result_of(lines[1]);
    EXPECT_EQ(r.deleted_gap_keys, c.keys);
    EXPECT_EQ(r.persisted_deleted_gap_keys, c.keys);
    EXPECT_EQ(lines[2].find("error"), std::string::npos) << lines[2];
  }
}

TEST_F(SmartRemovalTest, NeedsATranscript) {
  media = add_media("bare.mp4");
  close_pools();
  EXPECT_EQ(run(smart_remove()),
            std::vector<std::string>{R"({"error":"Transcript was not found for this media file"})"});
}

}  // namespace
}  // namespace brelvo::transcripts_test
