/*
 * Finds what can be cut from a transcript and stores it as marks. The run takes a fingerprint of
 * the stored segments, reads the transcript, and collects text ranges and gap keys in one analysis
 * object that the later stages extend in place. What is already marked is then taken out, the rest
 * is split into fillers and duplicates, and each write gets a check that compares the fingerprint
 * again. The returned record is the one read at the start, patched with what the writes changed.
 */
#include "core/transcripts/smart_removal.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/app_context.hpp"
#include "common/log.hpp"
#include "core/stores/config_store.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "core/transcripts/transcript_edits.hpp"
#include "core/transcripts/transcript_helpers.hpp"
#include "locales/locales.hpp"
#include "models/transcripts/transcription_values.hpp"
#include "models/db/vec_db.hpp"
#include "models/subtitle_search/subtitle_search.hpp"
#include "models/transcript_marks/transcript_marks.hpp"

namespace brelvo::transcripts {

namespace fs = std::filesystem;
namespace marks = models::transcript_marks;
namespace rw = remove_words;

namespace {
constexpr log::Target kLog{"brelvo::commands::transcription"};

Result<std::optional<std::int64_t>> transcript_updated_at(const db::Pool& pool, std::int64_t transcript_id) {
  auto conn = pool.acquire();
  if (!conn) return err("Failed to query transcript row: " + conn.error());
  auto updated = (*conn)->query_optional<std::int64_t>("SELECT updated_at FROM transcripts WHERE id = ?1", transcript_id);
  if (!updated) return err("Failed to query transcript row: " + updated.error());
  return *updated;
}
}  // namespace

// The editor shows a pause between two timed words of a segment as an item
// of its own ("<segment>:<word>", the word before it) once it is as long as
// the removal's minimum: a transcript of one long segment holds all of its
// pauses there, and a run that proposed only the pauses between segments
// would find none of them.
void add_pauses_between_words(std::vector<std::string>& keys, const models::transcripts::StoredTranscriptRecord& record,
                              std::int64_t min_pause_ms) {
  for (const models::transcripts::StoredTranscriptSegment& s : record.segments) {
    if (!s.words) continue;
    const std::vector<models::transcripts::StoredTranscriptWord>& words = *s.words;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      // The cast makes the subtraction 64-bit. With a word ending at 1200 and the next starting at
      // 1900 the gap is 700, so a minimum of 500 adds the key of the earlier word, for example
      // "7:3" for word 3 of segment 7.
      const std::int64_t gap = static_cast<std::int64_t>(words[i + 1].start_ms) - words[i].end_ms;
      // The second test matters for a minimum below zero: overlapping words give a negative gap,
      // which is not a pause. With a minimum of 0, words that touch count as a pause of length 0.
      if (gap >= min_pause_ms && gap >= 0) keys.push_back(fmt::format("{}:{}", s.id, words[i].id));
    }
  }
}

Result<rw::RemoveWordsSettings> load_remove_words_settings(const AppContext& app) {
  BRELVO_TRY(std::optional<json::Value> stored, config_store::get_config_value(app, kRemoveWordsSettingsKey));
  return rw::remove_words_settings_from(stored);
}

Result<std::vector<models::subtitle_embeddings::SubtitleEmbeddingRow>> WorkspaceSubtitleVectors::load(
    const fs::path& workspace_root, std::span<const std::int64_t> segment_ids) {
  const fs::path database = vec_db::workspace_vector_database_path_for_root(workspace_root);
  std::error_code ec;
  if (segment_ids.empty() || !fs::exists(database, ec))
    return std::vector<models::subtitle_embeddings::SubtitleEmbeddingRow>{};
  auto rows = models::subtitle_embeddings::load_subtitle_embeddings(database, segment_ids);
  if (!rows) return err(models::subtitle_search::database_error(rows.error()));
  return rows;
}

std::vector<rw::RemoveWordsSegment> removal_segments(const models::transcripts::StoredTranscriptRecord& record) {
  std::vector<rw::RemoveWordsSegment> out;
  out.reserve(record.segments.size());
  for (const models::transcripts::StoredTranscriptSegment& s : record.segments) {
    rw::RemoveWordsSegment r;
    r.id = s.id;
    r.start_ms = s.start_ms;
    r.end_ms = s.end_ms;
    r.text = s.text;
    // Segments without timed words stay in the list with words unset, so the output matches
    // record.segments one to one and in order; the speakers list that
    // smart_remove_transcript_words builds beside it depends on that.
    if (s.words) {
      std::vector<rw::RemoveWordsWord> words;
      words.reserve(s.words->size());
      for (const models::transcripts::StoredTranscriptWord& w : *s.words) words.push_back({w.word, w.start_ms, w.end_ms});
      r.words = std::move(words);
    }
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

// The segments as stored (ids, order, texts, words). Read before the
// transcript the analysis works on and again in each transaction that stores
// what it found: the found ranges and keys name the segments by id and
// offset as they were, so after a split, merge or text edit in between they
// are refused instead of stored where they no longer fit.
Result<std::string> stored_segments_state(db::Connection& conn, std::int64_t transcript_id) {
  auto stmt = conn.prepare(
      "SELECT id, segment_index, text, words_json FROM transcript_segments WHERE transcript_id = ?1 "
      "ORDER BY segment_index, id");
  if (!stmt) return err(stmt.error());
  BRELVO_CHECK(stmt->bind_all(transcript_id));
  std::string out;
  BRELVO_CHECK(stmt->for_each([&](const db::Row& row) {
    const std::string text = row.opt_text(2).value_or("");
    const std::string words = row.opt_text(3).value_or("");
    // Each text is preceded by its length in bytes, so text that itself contains digits, colons or
    // line breaks cannot make two different states look alike. Segment 5 at index 0 with text "a
    // b" and words "[]" gives "5 0 3:a b2:[]". A NULL text and an empty one read the same.
    out += fmt::format("{} {} {}:{}{}:{}\n", row.i64(0), row.i64(1), text.size(), text, words.size(), words);
  }));
  return out;
}

}  // namespace

Result<models::transcripts::SmartRemoveTranscriptWordsResult> smart_remove_transcript_words(const fs::path& app_database,
                                                                       const AppContext& app, std::int32_t workspace_id,
                                                                       const fs::path& media_path,
                                                                       SubtitleVectorSource& vectors) {
  BRELVO_TRY(rw::RemoveWordsSettings settings, load_remove_words_settings(app));
  BRELVO_TRY(TranscriptEdit edit, TranscriptEdit::open(app_database, workspace_id, media_path));
  std::string analysed;
  {
    // The scope gives the connection back before the steps below use the pool again. The state has
    // to be taken before the reload: an edit that lands between the two makes the later check
    // fail, whereas the other way round it would pass with ranges found in the old text.
    BRELVO_TRY(db::PooledConnection conn, edit.pool().acquire());
    BRELVO_TRY(analysed, stored_segments_state(*conn, edit.transcript_id()));
  }
  BRELVO_TRY(models::transcripts::StoredTranscriptRecord record, edit.reload("Transcript was not found for this media file"));
  // Reads through the connection it is handed, so it sees what the writing transaction sees.
  // Marks, speakers and segment times are not part of the state, so the filler marks stored by
  // this run do not make its later checks fail. It captures by reference: analysed has to stay
  // unchanged until the last write.
  const marks::MarksCheck unchanged = [&](db::Connection& conn) -> Status {
    BRELVO_TRY(std::string now, stored_segments_state(conn, edit.transcript_id()));
    if (now != analysed) return err(locales::message("transcript_marks.error.transcript_changed"));
    return ok_status();
  };

  const std::vector<rw::RemoveWordsSegment> segments = removal_segments(record);
  std::vector<std::optional<std::int32_t>> speakers;
  std::vector<std::int64_t> ids;
  for (const models::transcripts::StoredTranscriptSegment& s : record.segments) {
    speakers.push_back(s.speaker_id);
    ids.push_back(s.id);
  }

  rw::RemoveWordsAnalysis analysis = rw::analyze_transcript_segments(segments, settings);
  add_pauses_between_words(analysis.gap_keys, record, settings.pause.min_duration_ms);
  if (auto rows = vectors.load(edit.root(), ids); rows) {
    std::vector<rw::SegmentEmbedding> embeddings;
    embeddings.reserve(rows->size());
    for (auto& row : *rows) embeddings.push_back({row.segment_id, std::move(row.embedding)});
    rw::add_vector_assisted_duplicates(analysis.text_ranges, segments, speakers, embeddings, settings);
  } else {
    kLog.warn("Subtitle vector cleanup unavailable, using text matching: {}", rows.error());
  }
  // Comes after the vector stage and outside its branch, so it works on the ranges of both stages,
  // or on the text matches alone when loading the vectors failed.
  rw::finalize_retakes(analysis.text_ranges, segments, speakers, settings);

  rw::ExistingDeletions existing;
  for (const models::transcripts::StoredTranscriptSegment& s : record.segments) {
    for (const models::transcripts::TranscriptTextRangeRecord& d : s.deleted_ranges) {
      existing[d.segment_id].push_back({d.start_offset, d.end_offset});
    }
  }
  // Has to be read before the gaps are written: the list filters out keys that are already marked
  // and later forms the head of the persisted list.
  BRELVO_TRY(std::vector<std::string> existing_keys, marks::load_deleted_gap_keys(edit.pool(), edit.transcript_id()));

  models::transcripts::SmartRemoveTranscriptWordsResult result;
  for (const models::transcripts::TranscriptTextRangeInput& r : analysis.text_ranges) {
    // One range can leave several pieces or none. If 0 to 20 was found and 5 to 10 is already
    // deleted, the parts on both sides of the old deletion remain.
    for (models::transcripts::TranscriptTextRangeInput& piece : rw::subtract_existing_deletions(r, existing)) {
      result.deleted_text_ranges.push_back(std::move(piece));
    }
  }
  std::vector<models::transcripts::TranscriptTextRangeInput> fillers;
  std::vector<models::transcripts::TranscriptTextRangeInput> duplicates;
  for (const models::transcripts::TranscriptTextRangeInput& r : result.deleted_text_ranges) {
    if (rw::is_filler(r.text, settings)) {
      fillers.push_back(r);
      continue;
    }
    const auto segment = std::find_if(segments.begin(), segments.end(),
                                      [&](const rw::RemoveWordsSegment& s) { return s.id == r.segment_id; });
    const models::transcripts::TranscriptTextRangeInput extended =
        segment == segments.end() ? r : rw::include_duplicate_trailing_punctuation(r, segment->text);
    // Widening by punctuation can reach into an older deletion, so the range is subtracted a
    // second time. The wider range goes into the stored list, while result.deleted_text_ranges
    // keeps the piece from before the widening.
    for (models::transcripts::TranscriptTextRangeInput& piece : rw::subtract_existing_deletions(extended, existing)) {
      duplicates.push_back(std::move(piece));
    }
  }
  if (!fillers.empty()) {
    BRELVO_CHECK(marks::save_deleted_text_ranges(edit.pool(), edit.transcript_id(), fillers, "filler", unchanged));
  }
  // Each write stands alone: if this one or the next fails, the fillers stay stored and the caller
  // gets the error instead of a result.
  if (!duplicates.empty()) {
    BRELVO_CHECK(marks::save_deleted_text_ranges(edit.pool(), edit.transcript_id(), duplicates, "duplicate", unchanged));
  }
  for (const std::string& key : analysis.gap_keys) {
    if (std::find(existing_keys.begin(), existing_keys.end(), key) == existing_keys.end()) {
      result.deleted_gap_keys.push_back(key);
    }
  }
  if (!result.deleted_gap_keys.empty()) {
    BRELVO_CHECK(marks::set_deleted_gaps(edit.pool(), edit.transcript_id(), result.deleted_gap_keys, unchanged));
  }

  // The transcript and its words were read once, above; what the writes
  // changed is read back alone: the deleted marks (their ids and the
  // upserts' outcome) and the time stamp the writes set.
  if (!fillers.empty() || !duplicates.empty()) {
    BRELVO_TRY(auto deleted, load_segment_text_marks(edit.pool(), "deleted", edit.transcript_id()));
    for (models::transcripts::StoredTranscriptSegment& s : record.segments) {
      auto it = deleted.find(s.id);
      s.deleted_ranges = it == deleted.end() ? std::vector<models::transcripts::TranscriptTextRangeRecord>{} : std::move(it->second);
    }
  }
  if (!result.deleted_text_ranges.empty() || !result.deleted_gap_keys.empty()) {
    BRELVO_TRY(std::optional<std::int64_t> updated, transcript_updated_at(edit.pool(), edit.transcript_id()));
    if (!updated) return err("Transcript row was not found after smart cleanup");
    BRELVO_TRY(record.updated_at, models::transcripts::to_i32(*updated, "updated_at"));
  }
  result.record = std::move(record);
  // Marked keys keep their place; new ones follow in the order marked.
  result.persisted_deleted_gap_keys = std::move(existing_keys);
  for (const std::string& key : result.deleted_gap_keys) {
    // Searches the growing list, so a key that occurs twice among the new ones is added once. With
    // "1:2" marked before and "3:4" new, the list becomes "1:2", "3:4".
    if (std::find(result.persisted_deleted_gap_keys.begin(), result.persisted_deleted_gap_keys.end(), key) ==
        result.persisted_deleted_gap_keys.end()) {
      result.persisted_deleted_gap_keys.push_back(key);
    }
  }
  return result;
}

}  // namespace brelvo::transcripts
