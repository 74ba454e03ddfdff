// Two segment edits of the same transcript arriving at once, as two windows
// of the editor or a double click send them: each runs on its own thread and
// its own connection to the workspace's content database file, and what is
// stored afterwards is what one edit after the other would have stored.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <latch>
#include <map>
#include <set>
#include <thread>

#include "common/app_context.hpp"
#include "core/transcripts/persistence.hpp"
#include "core/transcripts/segment_edits.hpp"
#include "core/transcripts/smart_removal.hpp"
#include "core/transcripts/transcript_edits.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "locales/locales.hpp"
#include "store_fixture.hpp"

namespace brelvo::transcripts_test {
namespace {

namespace fs = std::filesystem;
using models::transcripts::StoredTranscriptRecord;

class ConcurrentSegmentEdits : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    media = add_media("talk.mp4");
  }
  // A fresh transcript of four segments; its words in order.
  StoredTranscriptRecord store_fresh() {
    content_exec("DELETE FROM transcripts");
    transcript::Transcript t = transcript_of({segment(0, 1, "so we go home"), segment(1, 2, "so we go home now"),
                                              segment(2, 3, "and then"), segment(3, 4, "we rest")});
    EXPECT_TRUE(transcripts::persist_transcript(*content, *vectors, workspace_id, checked(media), t, "en"));
    return stored();
  }
  StoredTranscriptRecord stored() {
    auto r = transcripts::query_stored_transcript(*content, checked(media));
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : StoredTranscriptRecord{};
  }
  // A split after word `word` of segment `segment`, or (no word) a merge of
  // segment `segment` with the next one, of the transcript as it was read.
  struct Step {
    std::size_t segment;
    std::optional<std::size_t> word;
  };
  Result<StoredTranscriptRecord> apply(const Step& step, const StoredTranscriptRecord& r) {
    const auto& s = r.segments.at(step.segment);
    if (step.word) return transcripts::split_transcript_segment_at_word(app_db, workspace_id, media, s.words->at(*step.word).id);
    return transcripts::merge_transcript_segments(app_db, workspace_id, media, s.id, r.segments.at(step.segment + 1).id);
  }

  fs::path media;
};

// Every word once, in its order, each segment's index its place, and its
// text made of its own words.
void expect_whole(const StoredTranscriptRecord& r, const std::vector<std::int32_t>& word_ids, const std::string& at) {
  std::vector<std::int32_t> seen;
  std::set<std::int32_t> segment_ids;
  for (std::size_t i = 0; i < r.segments.size(); ++i) {
    const auto& s = r.segments[i];
    EXPECT_EQ(s.segment_index, static_cast<std::int64_t>(i)) << at;
    EXPECT_TRUE(segment_ids.insert(s.id).second) << at;
    ASSERT_TRUE(s.words) << at;
    std::string text;
    for (const auto& w : *s.words) {
      seen.push_back(w.id);
      text += (text.empty() ? "" : " ") + w.word;
    }
    EXPECT_EQ(s.text, text) << at << " segment " << s.id;
  }
  EXPECT_EQ(seen, word_ids) << at;
}

TEST_F(ConcurrentSegmentEdits, TwoEditsAtOnceStoreWhatOneAfterTheOtherStores) {
  struct Case {
    const char* name;
    Step first, second;
    // Segment texts after both, when the edits are the same one (the second
    // then finds it done and is refused, storing nothing).
    std::vector<std::string> texts;
    const char* refusal;
  };
  const Case cases[] = {
      {"the same split twice", {1, 2}, {1, 2},
       {"so we go home", "so we go", "home now", "and then", "we rest"},
       "The selected word is already at the end of this segment"},
      {"the same merge twice", {1, std::nullopt}, {1, std::nullopt},
       {"so we go home", "so we go home now and then", "we rest"}, nullptr},
      {"a split and a merge of its segment", {1, 1}, {1, std::nullopt}, {}, nullptr},
  };
  // The interleaving that loses an edit needs both to read before either
  // writes; a few rounds give the threads room to meet there.
  constexpr int kRounds = 25;
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string at = fmt::format("{}, round {}", c.name, round);
      const StoredTranscriptRecord before = store_fresh();
      std::vector<std::int32_t> word_ids;
      for (const auto& s : before.segments) {
        for (const auto& w : *s.words) word_ids.push_back(w.id);
      }
      std::optional<Result<StoredTranscriptRecord>> answers[2];
      std::latch start(2);
      {
        std::jthread a([&] {
          start.arrive_and_wait();
          answers[0].emplace(apply(c.first, before));
        });
        std::jthread b([&] {
          start.arrive_and_wait();
          answers[1].emplace(apply(c.second, before));
        });
      }
      const StoredTranscriptRecord after = stored();
      expect_whole(after, word_ids, at);
      const int done = (answers[0]->ok() ? 1 : 0) + (answers[1]->ok() ? 1 : 0);
      EXPECT_GE(done, 1) << at;
      if (!c.texts.empty()) {
        std::vector<std::string> texts;
        for (const auto& s : after.segments) texts.push_back(s.text);
        EXPECT_EQ(texts, c.texts) << at;
        EXPECT_EQ(done, 1) << at;
      }
      for (const auto& answer : answers) {
        if (answer->ok()) continue;
        if (c.refusal) {
          EXPECT_EQ(answer->error(), c.refusal) << at;
        } else {
          // The second edit names what the first one changed.
          EXPECT_TRUE(answer->error().find("not found") != std::string::npos ||
                      answer->error().find("adjacent") != std::string::npos)
              << at << ": " << answer->error();
        }
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// A deleted pause marked while a split renames the pauses of its segment:
// the key is either stored before the split (and renamed with it) or checked
// against the split segment (and refused); a key naming no pause is never
// stored.
TEST_F(ConcurrentSegmentEdits, APauseMarkedDuringASplitNamesAPauseOfTheStoredTranscript) {
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    const std::string at = fmt::format("round {}", round);
    const StoredTranscriptRecord before = store_fresh();
    // The pause after "go" in "so we go home now", whose segment is split
    // after "we".
    const auto& words = *before.segments[1].words;
    const std::vector<std::string> key{fmt::format("{}:{}", before.segments[1].id, words[2].id)};
    std::optional<Result<std::vector<std::string>>> marked;
    std::optional<Result<StoredTranscriptRecord>> split;
    std::latch start(2);
    {
      std::jthread a([&] {
        start.arrive_and_wait();
        marked.emplace(transcripts::update_transcript_deleted_gaps(app_db, workspace_id, media, key,
                                                                   transcripts::MarkAction::kMark));
      });
      std::jthread b([&] {
        start.arrive_and_wait();
        split.emplace(apply({1, 1}, before));
      });
    }
    ASSERT_TRUE(split->ok()) << at << ": " << split->error();
    auto stored_keys = transcripts::get_transcript_deleted_gap_keys(app_db, workspace_id, media);
    ASSERT_TRUE(stored_keys) << at << ": " << stored_keys.error();
    if (marked->ok()) {
      ASSERT_EQ(stored_keys->size(), 1u) << at;
      // The pause after "go" now belongs to the right half.
      EXPECT_EQ(stored_keys->front(), fmt::format("{}:{}", stored().segments[2].id, words[2].id)) << at;
    } else {
      EXPECT_TRUE(stored_keys->empty()) << at;
    }
    // What is stored passes the check a new mark passes.
    auto again = transcripts::update_transcript_deleted_gaps(app_db, workspace_id, media, *stored_keys,
                                                             transcripts::MarkAction::kMark);
    EXPECT_TRUE(again) << at << ": " << again.error();
    if (::testing::Test::HasFailure()) return;
  }
}

// The workspace keeps no subtitle vectors; `meanwhile` runs where smart
// removal looks them up, between its reading of the transcript and its
// writes.
class NoVectorsButAnEdit final : public transcripts::SubtitleVectorSource {
 public:
  explicit NoVectorsButAnEdit(std::function<void()> meanwhile) : meanwhile_(std::move(meanwhile)) {}
  Result<std::vector<models::subtitle_embeddings::SubtitleEmbeddingRow>> load(const fs::path&,
                                                                              std::span<const std::int64_t>) override {
    if (meanwhile_) meanwhile_();
    return std::vector<models::subtitle_embeddings::SubtitleEmbeddingRow>{};
  }

 private:
  std::function<void()> meanwhile_;
};

// Every stored deleted range covers the text it names inside its segment.
void expect_marks_fit(const StoredTranscriptRecord& r) {
  for (const auto& s : r.segments) {
    for (const auto& d : s.deleted_ranges) {
      ASSERT_LE(static_cast<std::size_t>(d.end_offset), s.text.size()) << s.text << " " << d.text;
      EXPECT_EQ(s.text.substr(d.start_offset, d.end_offset - d.start_offset), d.text) << s.text;
    }
  }
}

TEST_F(ConcurrentSegmentEdits, AnEditDuringSmartRemovalLeavesNoMarkWhereItNoLongerFits) {
  AppContext app;
  app.app_data_dir = dir / "app";
  const auto fresh = [&] {
    content_exec("DELETE FROM transcripts");
    transcript::Transcript t = transcript_of({segment(0, 1, "um so we go home"), segment(1, 2, "so we go home now"),
                                              segment(3.5, 4, "and then")});
    EXPECT_TRUE(transcripts::persist_transcript(*content, *vectors, workspace_id, checked(media), t, "en"));
    return stored();
  };
  // Alone, the run finds the filler and the first take in the first segment
  // and the pause before the last one.
  const StoredTranscriptRecord plain = fresh();
  NoVectorsButAnEdit none(nullptr);
  auto alone = transcripts::smart_remove_transcript_words(app_db, app, workspace_id, media, none);
  ASSERT_TRUE(alone) << alone.error();
  std::vector<std::string> found;
  for (const auto& r : alone->deleted_text_ranges) {
    found.push_back(fmt::format("{}:{}-{}", r.segment_id == plain.segments[0].id ? 0 : 1, r.start_offset, r.end_offset));
  }
  ASSERT_FALSE(found.empty());
  ASSERT_EQ(alone->deleted_gap_keys,
            std::vector<std::string>{fmt::format("{}-{}", plain.segments[1].id, plain.segments[2].id)});

  // The first segment is split after "um", the second after "so", while the
  // run looks for vectors.
  const StoredTranscriptRecord before = fresh();
  NoVectorsButAnEdit splitting([&] {
    ASSERT_TRUE(apply({0, 0}, before));
    ASSERT_TRUE(apply({1, 0}, stored()));
  });
  auto raced = transcripts::smart_remove_transcript_words(app_db, app, workspace_id, media, splitting);
  EXPECT_FALSE(raced) << ::testing::PrintToString(found);
  if (!raced) {
    EXPECT_EQ(raced.error(), locales::message("transcript_marks.error.transcript_changed"));
  }
  const StoredTranscriptRecord after = stored();
  expect_marks_fit(after);
  for (const auto& s : after.segments) EXPECT_TRUE(s.deleted_ranges.empty()) << s.text;
  auto keys = transcripts::get_transcript_deleted_gap_keys(app_db, workspace_id, media);
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_TRUE(keys->empty()) << ::testing::PrintToString(*keys);
}

}  // namespace
}  // namespace brelvo::transcripts_test
