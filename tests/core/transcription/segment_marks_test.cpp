// Splitting a segment and merging it back, through the commands the front
// end calls, over every kind of word a transcript holds: each mark (deleted,
// highlighted) stays on the text it covers in whichever half that text
// lands, each deleted pause (inside the segment, at the cut, after it) stays
// deleted under the key the page reads for it and no kept pause becomes
// deleted, the speaker stays assigned, and the merge gives back the text,
// the words, the marks (one the split cut in two whole again) and the
// pause keys exactly.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "common/text.hpp"
#include "core/transcripts/persistence.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "models/transcript_marks/transcript_marks.hpp"
#include "store_fixture.hpp"

namespace brelvo::transcripts_test {
namespace {

namespace fs = std::filesystem;
namespace marks = models::transcript_marks;
using models::transcripts::StoredTranscriptRecord;
using models::transcripts::StoredTranscriptSegment;

struct TimedWord {
  std::string text;
  double start, end;
};

// Words one after the other, 0.2 s each, with `pause_after` seconds of
// silence after the word of that index.
std::vector<TimedWord> timed(const std::vector<std::string>& words, int pause_after = -1, double pause = 0.0) {
  std::vector<TimedWord> out;
  double t = 0.0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    out.push_back({words[i], t, t + 0.2});
    t += 0.2 + (static_cast<int>(i) == pause_after ? pause : 0.0);
  }
  return out;
}

// Words 0.2 s each with 0.6 s of silence after the words of those indexes.
std::vector<TimedWord> paused(const std::vector<std::string>& words, const std::vector<int>& after) {
  std::vector<TimedWord> out;
  double t = 0.0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    out.push_back({words[i], t, t + 0.2});
    t += 0.2 + (std::find(after.begin(), after.end(), static_cast<int>(i)) != after.end() ? 0.6 : 0.0);
  }
  return out;
}

std::vector<std::string> characters(const std::string& text) {
  std::vector<std::string> out;
  for (const char32_t c : text::decode(text)) {
    if (c != U' ') out.push_back(text::encode(std::u32string(1, c)));
  }
  return out;
}

// A mark by the text it covers: its n-th occurrence in the segment text.
struct Mark {
  bool deleted;
  std::string text;
  int occurrence = 0;
};

// A pause by the word it follows (its index), or kAfterSegment for the one
// between the segment and the next; deleted by the user or kept.
constexpr int kAfterSegment = -1;
struct Pause {
  int after_word;
  bool deleted;
};

struct Case {
  std::string name;
  std::string text;
  std::vector<TimedWord> words;
  int split_after;  // index of the word the split comes after
  std::string left, right;
  std::vector<Mark> marks;
  // With pauses the segment is followed by another one ("omega").
  std::vector<Pause> pauses = {};
};

// The stored key of each deleted pause, as the page makes them: after word
// k of segment S "S:<word id>", between segments "L-R".
std::vector<std::string> pause_keys(const Case& c, std::int64_t left, std::int64_t right, std::int64_t next,
                                    const std::vector<models::transcripts::StoredTranscriptWord>& words,
                                    bool split) {
  std::vector<std::string> out;
  for (const Pause& p : c.pauses) {
    if (!p.deleted) continue;
    if (p.after_word == kAfterSegment) {
      out.push_back(fmt::format("{}-{}", split ? right : left, next));
    } else if (split && p.after_word == c.split_after) {
      out.push_back(fmt::format("{}-{}", left, right));
    } else {
      const auto word = words.at(static_cast<std::size_t>(p.after_word)).id;
      out.push_back(fmt::format("{}:{}", split && p.after_word > c.split_after ? right : left, word));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> keys_of(const std::string& answer) {
  auto v = json::parse(answer);
  EXPECT_TRUE(v && (*v)["ok"].is_array()) << answer;
  std::vector<std::string> out;
  if (v && (*v)["ok"].is_array()) {
    for (const auto& k : (*v)["ok"]) out.push_back(k.get<std::string>());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A mark as the record shows it: deleted or not, its text and where that
// text is in the segment (checked against the segment's own text).
using Seen = std::tuple<bool, std::int32_t, std::int32_t, std::string>;

std::vector<Seen> seen_marks(const StoredTranscriptSegment& s) {
  std::vector<Seen> out;
  for (const auto& [deleted, list] : {std::pair{true, &s.deleted_ranges}, std::pair{false, &s.highlighted_ranges}}) {
    for (const auto& m : *list) {
      const auto covered =
          text::utf16_slice(s.text, static_cast<std::size_t>(m.start_offset), static_cast<std::size_t>(m.end_offset));
      EXPECT_EQ(std::string(covered.value_or("<out of the text>")), m.text) << s.text;
      out.emplace_back(deleted, m.start_offset, m.end_offset, m.text);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> mark_texts(const StoredTranscriptSegment& s, bool deleted) {
  std::vector<std::string> out;
  for (const auto& m : deleted ? s.deleted_ranges : s.highlighted_ranges) out.push_back(m.text);
  return out;
}

class SegmentMarks : public StoreTest {
 protected:
  // Stores the case as the one segment of a media file (speaker "Ann") and
  // puts its marks on it.
  StoredTranscriptRecord store(const Case& c, const fs::path& media) {
    transcript::Segment s;
    s.start = 0.0;
    s.end = c.words.back().end + 0.5;
    s.text = c.text;
    s.speaker_id = "Ann";
    std::vector<transcript::WordTimestamp> words;
    for (const TimedWord& w : c.words) words.push_back({w.text, w.start, w.end, 0.9f});
    s.words = std::move(words);
    std::vector<transcript::Segment> segments{s};
    if (!c.pauses.empty()) {
      transcript::Segment next;
      next.start = s.end + 0.6;
      next.end = next.start + 0.4;
      next.text = "omega";
      next.speaker_id = "Ann";
      next.words = std::vector<transcript::WordTimestamp>{{"omega", next.start, next.end, 0.9f}};
      segments.push_back(next);
    }
    transcript::Transcript t = transcript_of(segments);
    t.vad_segments = {{0.0, segments.back().end}};
    EXPECT_TRUE(transcripts::persist_transcript(*content, *vectors, workspace_id, checked(media), t, "en"));
    auto stored = transcripts::query_stored_transcript(*content, checked(media));
    EXPECT_TRUE(stored && *stored);
    if (!stored || !*stored) return {};
    const auto& seg = (*stored)->segments.at(0);
    std::vector<marks::TranscriptTextRangeInput> deleted, highlighted;
    for (const Mark& m : c.marks) {
      std::size_t at = std::string::npos;
      for (int k = 0; k <= m.occurrence; ++k) at = c.text.find(m.text, at == std::string::npos ? 0 : at + 1);
      EXPECT_NE(at, std::string::npos) << c.name << ": " << m.text;
      const auto start = static_cast<std::int32_t>(text::utf16_len(std::string_view(c.text).substr(0, at)));
      const auto end = start + static_cast<std::int32_t>(text::utf16_len(m.text));
      (m.deleted ? deleted : highlighted).push_back({seg.id, start, end, m.text});
    }
    if (!deleted.empty()) {
      EXPECT_TRUE(marks::mark_text_ranges_deleted(*content, (*stored)->transcript_id, deleted));
    }
    if (!highlighted.empty()) {
      EXPECT_TRUE(marks::mark_text_ranges_highlighted(*content, (*stored)->transcript_id, highlighted));
    }
    if (!c.pauses.empty()) {
      const auto keys = pause_keys(c, seg.id, 0, (*stored)->segments.at(1).id, *seg.words, false);
      EXPECT_TRUE(marks::set_deleted_gaps(*content, (*stored)->transcript_id, keys));
    }
    auto again = transcripts::query_stored_transcript(*content, checked(media));
    return again && *again ? **again : StoredTranscriptRecord{};
  }

  std::string request(const fs::path& media, const std::string& cmd, const std::string& extra) const {
    return fmt::format(R"({{"cmd":"{}","args":{{"workspaceId":{},"mediaFilePath":"{}"{}}}}})", cmd, workspace_id,
                       media.string(), extra) +
           "\n";
  }
};

TEST_F(SegmentMarks, SplitThenMergeKeepsEveryMarkOverEveryKindOfWord) {
  const std::vector<Case> cases = {
      {"normal words",
       "alpha beta gamma delta",
       timed({"alpha", "beta", "gamma", "delta"}),
       1,
       "alpha beta",
       "gamma delta",
       {}},
      {"character-level words, cut inside a word",
       "hello world",
       timed(characters("hello world")),
       5,
       "hello w",
       "orld",
       {}},
      {"character-level words, cut between words",
       "hello world",
       timed(characters("hello world")),
       4,
       "hello",
       "world",
       {}},
      {"character-level Chinese", "你好世界", timed(characters("你好世界")), 1, "你好", "世界", {}},
      {"a pause at the cut",
       "one two three four",
       timed({"one", "two", "three", "four"}, 1, 1.5),
       1,
       "one two",
       "three four",
       {}},
      {"a deleted word in the half that moves",
       "alpha beta gamma delta",
       timed({"alpha", "beta", "gamma", "delta"}),
       1,
       "alpha beta",
       "gamma delta",
       {{true, "gamma"}}},
      {"deleted words on both sides and one across the cut",
       "alpha beta gamma delta",
       timed({"alpha", "beta", "gamma", "delta"}),
       1,
       "alpha beta",
       "gamma delta",
       {{true, "alpha"}, {true, "beta gamma"}, {true, "delta"}}},
      {"highlighted words on both sides",
       "alpha beta gamma delta",
       timed({"alpha", "beta", "gamma", "delta"}),
       1,
       "alpha beta",
       "gamma delta",
       {{false, "alpha"}, {false, "delta"}}},
      {"a deleted character-level word after a cut inside a word",
       "hello world again",
       timed(characters("hello world again")),
       5,
       "hello w",
       "orld again",
       {{true, "again"}, {false, "hello"}}},
      {"deleted Chinese characters",
       "你好世界再见",
       timed(characters("你好世界再见")),
       1,
       "你好",
       "世界再见",
       {{true, "再见"}, {false, "好"}}},
      {"deleted and kept pauses inside both halves",
       "alpha beta gamma delta epsilon zeta",
       paused({"alpha", "beta", "gamma", "delta", "epsilon", "zeta"}, {0, 1, 3, 4}),
       2,
       "alpha beta gamma",
       "delta epsilon zeta",
       {},
       {{0, true}, {1, false}, {3, true}, {4, false}}},
      {"a deleted pause at the cut, which lies between the halves",
       "one two three four",
       paused({"one", "two", "three", "four"}, {1}),
       1,
       "one two",
       "three four",
       {},
       {{1, true}}},
      {"a kept pause at the cut and a deleted one after the segment",
       "one two three four",
       paused({"one", "two", "three", "four"}, {1}),
       1,
       "one two",
       "three four",
       {},
       {{1, false}, {kAfterSegment, true}}},
      {"a kept pause after the segment and a deleted one inside the right half",
       "alpha beta gamma delta",
       paused({"alpha", "beta", "gamma", "delta"}, {2}),
       1,
       "alpha beta",
       "gamma delta",
       {{true, "delta"}},
       {{2, true}, {kAfterSegment, false}}},
      {"deleted pauses between Chinese characters on both sides",
       "你好世界",
       paused(characters("你好世界"), {0, 2}),
       1,
       "你好",
       "世界",
       {},
       {{0, true}, {2, true}, {kAfterSegment, true}}},
  };
  std::vector<fs::path> media;
  std::vector<StoredTranscriptRecord> before;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    media.push_back(add_media(fmt::format("case{}.mp4", i)));
    before.push_back(store(cases[i], media.back()));
  }
  content->close();
  vectors->close();

  std::string splits;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& words = *before[i].segments.at(0).words;
    splits += request(media[i], "split_transcript_segment_at_word",
                      fmt::format(R"(,"wordId":{})", words.at(static_cast<std::size_t>(cases[i].split_after)).id));
    splits += request(media[i], "get_transcript_deleted_gap_keys", "");
  }
  const auto split_lines = invoke(splits);
  ASSERT_EQ(split_lines.size(), 2 * cases.size());
  std::string merges;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto halves = ok_value<StoredTranscriptRecord>(split_lines[2 * i]);
    const std::size_t after = c.pauses.empty() ? 0 : 1;
    ASSERT_EQ(halves.segments.size(), 2u + after) << split_lines[2 * i];
    const auto& left = halves.segments[0];
    const auto& right = halves.segments[1];
    // Each deleted pause is stored under the key of where it now lies.
    if (after) {
      EXPECT_EQ(keys_of(split_lines[2 * i + 1]),
                pause_keys(c, left.id, right.id, halves.segments[2].id, *before[i].segments[0].words, true));
    }
    EXPECT_EQ(left.text, c.left);
    EXPECT_EQ(right.text, c.right);
    EXPECT_EQ(left.speaker_name, "Ann");
    EXPECT_EQ(right.speaker_name, "Ann");
    // Every mark is on the half that holds its text, at that text; one
    // across the cut is one on each side.
    for (const Mark& m : c.marks) {
      const bool on_left = c.left.find(m.text) != std::string::npos;
      const bool on_right = c.right.find(m.text) != std::string::npos;
      if (on_left || on_right) {
        const auto& holder = on_left ? left : right;
        const auto texts = mark_texts(holder, m.deleted);
        EXPECT_NE(std::find(texts.begin(), texts.end(), m.text), texts.end()) << m.text;
        const auto& other = on_left ? right : left;
        const auto others = mark_texts(other, m.deleted);
        EXPECT_EQ(std::find(others.begin(), others.end(), m.text), others.end()) << m.text;
      } else {
        EXPECT_FALSE(mark_texts(left, m.deleted).empty()) << m.text;
        EXPECT_FALSE(mark_texts(right, m.deleted).empty()) << m.text;
      }
    }
    (void)seen_marks(left);
    (void)seen_marks(right);
    merges += request(media[i], "merge_transcript_segments",
                      fmt::format(R"(,"leftSegmentId":{},"rightSegmentId":{})", left.id, right.id));
    merges += request(media[i], "get_transcript_deleted_gap_keys", "");
  }

  const auto merge_lines = invoke(merges);
  ASSERT_EQ(merge_lines.size(), 2 * cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto merged = ok_value<StoredTranscriptRecord>(merge_lines[2 * i]);
    const std::size_t after = cases[i].pauses.empty() ? 0 : 1;
    ASSERT_EQ(merged.segments.size(), 1u + after) << merge_lines[2 * i];
    // The pause keys are those of before the split.
    if (after) {
      EXPECT_EQ(keys_of(merge_lines[2 * i + 1]),
                pause_keys(cases[i], merged.segments[0].id, 0, merged.segments[1].id, *before[i].segments[0].words,
                           false));
    }
    const auto& was = before[i].segments[0];
    const auto& now = merged.segments[0];
    EXPECT_EQ(now.text, was.text);
    ASSERT_TRUE(now.words && was.words);
    ASSERT_EQ(now.words->size(), was.words->size());
    for (std::size_t k = 0; k < was.words->size(); ++k) {
      EXPECT_EQ((*now.words)[k].id, (*was.words)[k].id);
      EXPECT_EQ((*now.words)[k].word, (*was.words)[k].word);
      EXPECT_EQ((*now.words)[k].start_ms, (*was.words)[k].start_ms);
      EXPECT_EQ((*now.words)[k].end_ms, (*was.words)[k].end_ms);
    }
    // A mark the split cut in two comes back whole.
    EXPECT_EQ(seen_marks(now), seen_marks(was));
    EXPECT_EQ(now.speaker_name, "Ann");
  }
}

}  // namespace
}  // namespace brelvo::transcripts_test
