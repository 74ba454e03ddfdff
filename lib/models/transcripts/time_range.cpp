/*
 * Swaps the stored segments of one time range for new ones inside a single transaction. The
 * overlapping rows are listed and deleted, the new ones go in under provisional indexes, and then
 * the whole transcript is renumbered by start time while its texts are joined for the transcript
 * row. Word ids are worked out from the rows still stored after the delete. The inner function
 * passes its errors up as they are, and the outer one turns them into the catalogue text once.
 */
#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "models/db/sqlite.hpp"
#include "models/transcripts/transcription_values.hpp"
#include "models/transcripts/transcripts.hpp"

namespace brelvo::models::transcripts {

// The search starts at -1, so texts without ids, or with negative ids alone, give 0, while a
// largest id of 0 gives 1. Ids 4, 9 and 7 give 10.
std::uint64_t next_word_id_after(std::span<const std::string> words_json_texts) {
  std::int64_t largest = -1;
  for (const std::string& text : words_json_texts) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_array()) continue;
    for (const json::Value& word : *parsed) {
      if (!word.is_object()) continue;
      auto id = word.find("id");
      if (id == word.end()) continue;
      // This test has to come first: is_number_integer is also true for unsigned numbers, and a
      // value above INT64_MAX read as signed would miss the clamp. The clamp leaves room for the +
      // 1 at the end.
      if (id->is_number_unsigned()) {
        const auto v = id->get<std::uint64_t>();
        largest = std::max<std::int64_t>(
            largest, v > static_cast<std::uint64_t>(INT64_MAX - 1) ? INT64_MAX - 1 : static_cast<std::int64_t>(v));
      } else if (id->is_number_integer()) {
        largest = std::max(largest, id->get<std::int64_t>());
      }
    }
  }
  return largest < 0 ? 0 : static_cast<std::uint64_t>(largest) + 1;
}

namespace {

// This condition and the one in kDeleteOverlaps must stay alike, or the returned ids would not
// match the deleted rows. For the range 1000 to 2000, a segment ending at 1000 fails end_ms > 1000
// and is kept.
constexpr const char* kOverlapIds =
    "SELECT id FROM transcript_segments WHERE transcript_id = ? AND end_ms > ? AND start_ms < ?";
constexpr const char* kDeleteOverlaps =
    "DELETE FROM transcript_segments WHERE transcript_id = ? AND end_ms > ? AND start_ms < ?";
// Row ids are unique, so the negated ids differ from each other, and with ids from 1 up they stay
// clear of the real indexes, which start at 0. This lets rows be numbered one at a time without
// two sharing an index.
constexpr const char* kParkIndexes = "UPDATE transcript_segments SET segment_index = -id WHERE transcript_id = ?";
constexpr const char* kWordsJson = "SELECT words_json FROM transcript_segments WHERE transcript_id = ?";
constexpr const char* kInsertSegment =
    "INSERT INTO transcript_segments (transcript_id, segment_index, start_ms, end_ms, text, words_json, language, "
    "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kOrdered =
    "SELECT id, text FROM transcript_segments WHERE transcript_id = ? ORDER BY start_ms, id";
constexpr const char* kSetIndex = "UPDATE transcript_segments SET segment_index = ?, updated_at = ? WHERE id = ?";
constexpr const char* kUpdateTranscript =
    "UPDATE transcripts SET engine_name = ?, language = ?, plain_text = ?, raw_result_json = ?, status = "
    "'completed', completed_at = ?, updated_at = ? WHERE id = ?";
constexpr const char* kRemoteEngineName = "qwen-audio-3.1-asr";

Result<std::vector<std::int64_t>> replace_in(db::Connection& conn, std::int64_t transcript_id, std::int64_t start_ms,
                                             std::int64_t end_ms, std::span<const transcript::Segment> segments,
                                             std::string_view language, std::string_view transcript_json) {
  BRELVO_TRY(auto tx, db::Transaction::begin(conn));
  // The ids are collected before the delete, as they cannot be queried afterwards.
  std::vector<std::int64_t> removed;
  {
    BRELVO_TRY(auto stmt, conn.prepare(kOverlapIds));
    BRELVO_CHECK(stmt.bind_all(transcript_id, start_ms, end_ms));
    BRELVO_CHECK(stmt.for_each([&](const db::Row& row) { removed.push_back(row.i64(0)); }));
  }
  BRELVO_CHECK(conn.execute(kDeleteOverlaps, transcript_id, start_ms, end_ms));
  // Moves the kept rows out of the way of the inserts below, which count from 0 again.
  BRELVO_CHECK(conn.execute(kParkIndexes, transcript_id));

  // Read after the delete, so words of the removed segments no longer count towards the largest
  // id.
  std::vector<std::string> stored_words;
  {
    BRELVO_TRY(auto stmt, conn.prepare(kWordsJson));
    BRELVO_CHECK(stmt.bind_all(transcript_id));
    BRELVO_CHECK(stmt.for_each([&](const db::Row& row) {
      if (!row.is_null(0)) stored_words.push_back(row.text(0));
    }));
  }
  std::uint64_t next_word = next_word_id_after(stored_words);
  const std::int64_t now = models::transcripts::unix_timestamp_now();

  {
    BRELVO_TRY(auto insert, conn.prepare(kInsertSegment));
    std::int64_t k = 0;
    for (const transcript::Segment& segment : segments) {
      // A segment without a word list is stored with NULL, which the reading loop above skips; an
      // empty list is stored as an empty array.
      std::optional<std::string> words_json;
      if (segment.words) words_json = json::to_string(json::Value(word_timestamps_json(*segment.words, next_word)));
      insert.reset();
      BRELVO_CHECK(insert.bind_all(transcript_id, k++, transcript::seconds_to_millis(segment.start),
                                   transcript::seconds_to_millis(segment.end), text::trim(segment.text), words_json,
                                   language, now, now));
      BRELVO_CHECK(insert.run());
    }
  }
  // Parks again, this time with the new rows included. Otherwise a kept row that sorts first would
  // be given index 0 while the first inserted row still holds it.
  BRELVO_CHECK(conn.execute(kParkIndexes, transcript_id));

  std::string plain_text;
  {
    std::vector<std::int64_t> ordered;
    BRELVO_TRY(auto stmt, conn.prepare(kOrdered));
    BRELVO_CHECK(stmt.bind_all(transcript_id));
    // A flag, not a test for empty plain_text, decides on the separator, so a first segment with
    // empty text is still followed by a space.
    bool first = true;
    BRELVO_CHECK(stmt.for_each([&](const db::Row& row) {
      ordered.push_back(row.i64(0));
      if (!first) plain_text += ' ';
      first = false;
      plain_text += row.text_view(1);
    }));
    // The updates start once all ids are collected, so no row changes while the ordering query is
    // reading. Kept rows get the new updated_at too.
    BRELVO_TRY(auto set_index, conn.prepare(kSetIndex));
    for (std::size_t p = 0; p < ordered.size(); ++p) {
      set_index.reset();
      BRELVO_CHECK(set_index.bind_all(static_cast<std::int64_t>(p), now, ordered[p]));
      BRELVO_CHECK(set_index.run());
    }
  }
  BRELVO_CHECK(conn.execute(kUpdateTranscript, kRemoteEngineName, language, plain_text, transcript_json, now, now,
                            transcript_id));
  BRELVO_CHECK(tx.commit());
  return removed;
}

}  // namespace

Result<std::vector<std::int64_t>> replace_transcript_time_range(const db::Pool& pool, std::int64_t transcript_id,
                                                                double start_time, double end_time,
                                                                std::span<const transcript::Segment> segments,
                                                                std::string_view language,
                                                                std::string_view transcript_json) {
  auto conn = pool.acquire();
  if (!conn) return err(asr_error(conn.error()));
  // The boundaries get the same rounding as the segment times, so a boundary taken from a
  // segment's end compares equal to the stored value: 2.25 s is 2250 on both sides.
  auto removed = replace_in(**conn, transcript_id, transcript::seconds_to_millis(start_time),
                            transcript::seconds_to_millis(end_time), segments, language, transcript_json);
  if (!removed) return err(asr_error(removed.error()));
  return removed;
}

}  // namespace brelvo::models::transcripts
