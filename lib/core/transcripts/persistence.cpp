/*
 * Stores a finished transcript in three steps: the content rows, the embedding vectors of its
 * segments, and the search documents. The content step is one transaction that creates or updates
 * the media file and its transcript, inserts new segments beside the old ones, moves the user's
 * marks and pause keys across, and then deletes the old segments. It hands on which old segment
 * became which new one, and the vector step uses that to keep vectors it need not compute again.
 * The later steps use the ids made by the first, so the order is fixed.
 */
#include "core/transcripts/persistence.hpp"

#include <algorithm>
#include <map>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "core/transcripts/gap_keys.hpp"
#include "core/transcripts/marks_follow_text.hpp"
#include "core/transcripts/search_documents.hpp"
#include "core/transcripts/transcript_helpers.hpp"
#include "locales/locales.hpp"
#include "models/db/sqlite.hpp"
#include "models/speakers/speakers.hpp"
#include "models/subtitle_embeddings/subtitle_embeddings.hpp"
#include "models/transcripts/stored_transcript.hpp"
#include "models/transcripts/transcription_values.hpp"
#include "models/vads/vads.hpp"

namespace brelvo::transcripts {

using workspace::WorkspaceFile;

namespace fs = std::filesystem;

namespace {

// Keyed on file_path: importing the same file again keeps its row and id. The conflict branch
// leaves import_source, imported_at and created_at as they were.
constexpr const char* kUpsertMediaFile =
    "\n        INSERT INTO media_files (\n            project_space_id,\n            file_path,\n            "
    "file_name,\n"
    "            file_extension,\n            media_type,\n            file_size_bytes,\n            duration_ms,\n"
    "            import_source,\n            imported_at,\n            created_at,\n            updated_at\n"
    "        ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n        ON CONFLICT(file_path) DO UPDATE SET\n"
    "            project_space_id = excluded.project_space_id,\n            file_name = excluded.file_name,\n"
    "            file_extension = excluded.file_extension,\n            media_type = excluded.media_type,\n"
    "            file_size_bytes = excluded.file_size_bytes,\n"
    // A duration the index probed stays: the last segment ends where speech
    // ends, not where the file does. A row never probed takes the
    // transcript's.
    "            duration_ms = CASE WHEN media_files.duration_ms IS NOT NULL AND EXISTS (SELECT 1 FROM "
    "media_file_metadata WHERE media_file_id = media_files.id AND metadata_key = 'duration_ms') "
    "THEN media_files.duration_ms ELSE excluded.duration_ms END,\n"
    "            updated_at = excluded.updated_at\n        RETURNING id\n        ";
// Where several transcriptions of a file match, the one updated last is taken, with the higher id
// breaking a tie.
constexpr const char* kFindTranscript =
    "\n        SELECT id\n        FROM transcripts\n        WHERE media_file_id = ?\n"
    "          AND task_type = 'transcription'\n        ORDER BY updated_at DESC, id DESC\n        LIMIT 1\n        ";
constexpr const char* kOldSegments =
    "SELECT id, segment_index, text, start_ms, end_ms, speaker_id, speaker_set_by_hand FROM transcript_segments "
    "WHERE transcript_id = ?";
// The old rows stay until the new ones have taken over their marks; their
// indexes move out of the way of the new ones (ids are positive).
constexpr const char* kParkOldSegments = "UPDATE transcript_segments SET segment_index = -id WHERE transcript_id = ?";
constexpr const char* kDeleteOldSegment = "DELETE FROM transcript_segments WHERE id = ?";
constexpr const char* kUpdateTranscript =
    "\n            UPDATE transcripts\n            SET language = ?,\n                engine_name = ?,\n"
    "                engine_version = ?,\n                status = 'completed',\n                plain_text = ?,\n"
    "                raw_result_json = ?,\n                started_at = ?,\n                completed_at = ?,\n"
    "                updated_at = ?\n            WHERE id = ?\n            ";
constexpr const char* kInsertTranscript =
    "\n            INSERT INTO transcripts (\n                project_space_id,\n                media_file_id,\n"
    "                language,\n                task_type,\n                engine_name,\n                "
    "engine_version,\n"
    "                status,\n                plain_text,\n                raw_result_json,\n                "
    "started_at,\n"
    "                completed_at,\n                created_at,\n                updated_at\n"
    "            ) VALUES (?, ?, ?, 'transcription', ?, ?, 'completed', ?, ?, ?, ?, ?, ?)\n            RETURNING id\n"
    "            ";
constexpr const char* kLinkVads = "UPDATE vads SET transcript_id = ? WHERE video_id = ?";
constexpr const char* kInsertSegment =
    "\n            INSERT INTO transcript_segments (\n                transcript_id,\n                speaker_id,\n"
    "                segment_index,\n                start_ms,\n                end_ms,\n                text,\n"
    "                words_json,\n                vad_ids,\n                confidence,\n                language,\n"
    "                speaker_set_by_hand,\n                created_at,\n                updated_at\n"
    "            ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, ?)\n            RETURNING id\n            ";
// Copies the offsets untouched, which holds only where the new segment's text equals the old
// one's. The new id binds to ?1 and the old to ?2, and both timestamps are kept.
constexpr const char* kCarryDeletedRanges =
    "INSERT INTO transcript_deleted_text_ranges (transcript_id, segment_id, start_offset, end_offset, text, "
    "removal_type, created_at, updated_at) SELECT transcript_id, ?1, start_offset, end_offset, text, removal_type, "
    "created_at, updated_at FROM transcript_deleted_text_ranges WHERE segment_id = ?2";
constexpr const char* kCarryHighlightedRanges =
    "INSERT INTO transcript_highlighted_text_ranges (transcript_id, segment_id, tag_id, start_offset, end_offset, "
    "text, created_at, updated_at) SELECT transcript_id, ?1, tag_id, start_offset, end_offset, text, created_at, "
    "updated_at FROM transcript_highlighted_text_ranges WHERE segment_id = ?2";
// Has to run before kParkOldSegments: once the indexes are negated ids, this order would no longer
// be the transcript's.
constexpr const char* kOldSegmentsInOrder =
    "SELECT id, text, words_json FROM transcript_segments WHERE transcript_id = ? ORDER BY segment_index";

struct ResolvedFile {
  fs::path canonical;
  std::string file_path;
  std::string file_name;
  std::optional<std::string> extension;
  std::string media_type;
  std::int64_t size = 0;
};

Result<ResolvedFile> resolve_file(const WorkspaceFile& media) {
  std::error_code ec;
  ResolvedFile f;
  f.canonical = media.path();
  const auto size = fs::file_size(f.canonical, ec);
  if (ec) return err("Failed to read media file metadata: " + ec.message());
  f.size = static_cast<std::int64_t>(size);
  f.file_path = media.key();
  if (!f.canonical.has_filename()) return err("Media file has no file name: " + f.file_path);
  f.file_name = text::from_utf8_lossy(f.canonical.filename().string());
  const std::string ext = f.canonical.extension().string();
  // "clip.MP4" gives "mp4", while "clip" and "clip." give no extension. Only ASCII letters are
  // lowered, which leaves the bytes of multi-byte characters alone, and an extension that is not
  // valid UTF-8 is left out.
  if (ext.size() > 1 && text::is_valid_utf8(ext)) {
    std::string lower = ext.substr(1);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    f.extension = std::move(lower);
  }
  f.media_type = detect_media_type(f.canonical);
  return f;
}

struct OldSegment {
  std::int64_t id = 0;
  std::string text;
};

// Who an old segment's speaker is, and whether the user set it.
struct OldSpeakerSpan {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string compact_text;
  std::int64_t speaker_id = 0;
  bool by_hand = false;
};

// Strips space, tab and the two line break characters; the result serves for comparison and is not
// stored.
std::string without_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// The old speaker a new segment takes: that of the old segment it shares
// most of its time with, when one holds its text (or it holds the old
// one's). A speaker the user set stays against one the new run found; one
// a run found only fills a new segment that has none.
struct KeptSpeaker {
  std::int64_t speaker_id = 0;
  bool by_hand = false;
};
std::optional<KeptSpeaker> kept_speaker(std::span<const OldSpeakerSpan> old, std::int64_t start_ms, std::int64_t end_ms,
                                        std::string_view text) {
  const std::string compact = without_white_space(text);
  // An empty string is found in any text, so it would match whatever old segment overlaps.
  if (compact.empty()) return std::nullopt;
  const OldSpeakerSpan* best = nullptr;
  // Starting at -1 lets an overlap of 0 count, as between spans that only touch. On equal overlaps
  // the earlier span in the list stays.
  std::int64_t best_overlap = -1;
  for (const OldSpeakerSpan& span : old) {
    const std::int64_t overlap = std::min(end_ms, span.end_ms) - std::max(start_ms, span.start_ms);
    if (overlap < 0 || overlap <= best_overlap) continue;
    best = &span;
    best_overlap = overlap;
  }
  // At least half of the new segment's time has to be shared. A segment from 1000 to 3000 ms needs
  // 1000 ms: 1000 * 2 is not below 2000, but 900 * 2 is, and then no speaker is kept.
  if (!best || best_overlap * 2 < end_ms - start_ms) return std::nullopt;
  // Containment either way covers a segment that was split or joined: "hello" inside "helloworld",
  // or the reverse. Only the span with the largest overlap is tested, and if its text does not
  // fit, no other is tried.
  if (best->compact_text.find(compact) == std::string::npos && compact.find(best->compact_text) == std::string::npos) {
    return std::nullopt;
  }
  return KeptSpeaker{best->speaker_id, best->by_hand};
}

// The new id of each old segment whose text a new segment at the same
// position repeats.
using Carried = std::map<std::int64_t, std::int64_t>;

// The new id of each word of a carried segment whose words repeat the old
// segment's one for one: (old segment, old word) to the new word.
using CarriedWords = std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t>;

// Word ids run through the whole transcript, so a segment that comes back word for word can still
// have other ids. If its words 7 and 8 are now 4 and 5, the map holds (old segment, 7) to 4 and
// (old segment, 8) to 5.
CarriedWords carried_words(const Carried& carried, std::span<const FollowedSegment> old_segments,
                           std::span<const FollowedSegment> new_segments) {
  CarriedWords out;
  for (const auto& [old_id, new_id] : carried) {
    auto old_seg = std::find_if(old_segments.begin(), old_segments.end(),
                                [&](const FollowedSegment& f) { return f.id == old_id; });
    auto new_seg = std::find_if(new_segments.begin(), new_segments.end(),
                                [&](const FollowedSegment& f) { return f.id == new_id; });
    if (old_seg == old_segments.end() || new_seg == new_segments.end()) continue;
    // Words pair up by position, so the counts have to agree; std::equal below also needs this to
    // stay within the new list.
    if (old_seg->words.size() != new_seg->words.size()) continue;
    if (!std::equal(old_seg->words.begin(), old_seg->words.end(), new_seg->words.begin(),
                    [](const FollowedWord& a, const FollowedWord& b) { return a.text == b.text; })) {
      continue;
    }
    for (std::size_t k = 0; k < old_seg->words.size(); ++k) out[{old_id, old_seg->words[k].id}] = new_seg->words[k].id;
  }
  return out;
}

// Gap keys of carried segments under their new ids; a key naming a segment
// that is gone goes, and so does a key after a word the new segment does
// not repeat word for word (the run heard its words otherwise).
std::optional<GapKey> renamed_gap_key(const GapKey& key, const Carried& carried, const CarriedWords& words) {
  auto mapped = [&](std::int64_t id) -> std::optional<std::int64_t> {
    auto it = carried.find(id);
    if (it == carried.end()) return std::nullopt;
    return it->second;
  };
  auto left = mapped(key.segment);
  if (!left) return std::nullopt;
  if (key.kind == GapKey::Kind::inside) {
    auto word = words.find({key.segment, key.other});
    if (word == words.end()) return std::nullopt;
    return GapKey{key.kind, *left, word->second};
  }
  if (key.kind == GapKey::Kind::start) return GapKey{key.kind, *left, 0};
  // Used with segments carried at an unchanged index, so two neighbouring segments are still
  // neighbours under their new ids.
  auto right = mapped(key.other);
  if (!right) return std::nullopt;
  return GapKey{key.kind, *left, *right};
}

// The segments of the stored transcript in order, their words in step with
// their texts, for marks that follow the text.
Result<std::vector<FollowedSegment>> followed_old_segments(db::Connection& conn, std::int64_t transcript_id) {
  std::vector<FollowedSegment> out;
  auto stmt = conn.prepare(kOldSegmentsInOrder);
  Status st = stmt ? stmt->bind_all(transcript_id) : Status(err(stmt.error()));
  if (st) {
    st = stmt->for_each([&](const db::Row& row) {
      models::transcripts::StoredTranscriptSegment seg;
      seg.text = row.opt_text(1).value_or("");
      if (auto words = row.opt_text(2)) {
        auto read = json::read_record<std::vector<models::transcripts::StoredTranscriptWord>>(*words);
        if (read) seg.words = std::move(*read);
      }
      // The words are synced while seg still holds its text; the next line moves it out.
      sync_stored_words(seg);
      FollowedSegment f{row.i64(0), std::move(seg.text), {}};
      if (seg.words) {
        for (models::transcripts::StoredTranscriptWord& w : *seg.words) f.words.push_back({w.id, std::move(w.word)});
      }
      out.push_back(std::move(f));
    });
  }
  if (!st) return err("Failed to load previous transcript segment ids: " + st.error());
  return out;
}

// What the transaction leaves for the steps after it. old_segment_ids covers the old segments
// whether carried or not, so that their vectors can be deleted.
struct ContentOutcome {
  std::int64_t media_file_id = 0;
  std::int64_t transcript_id = 0;
  std::string plain_text;
  std::vector<std::int64_t> old_segment_ids;
  // Filled by equal text at an equal index, or replaced by the twins that carry_marks_by_text
  // returns, which may sit at another index.
  Carried carried;
  std::vector<PersistedSegment> inserted;
};

// next_word belongs to the caller and goes up by one for each word, which keeps word ids distinct
// across the transcript's segments. A time that to_i32 refuses fails the call, and with it the
// whole transcript write.
Result<std::string> stored_words_json(const std::vector<transcript::WordTimestamp>& words, std::int64_t& next_word) {
  std::vector<models::transcripts::StoredTranscriptWord> stored;
  stored.reserve(words.size());
  for (const transcript::WordTimestamp& w : words) {
    models::transcripts::StoredTranscriptWord s;
    s.id = static_cast<std::int32_t>(next_word++);
    // Trimmed like the followed words in write_content; the two have to agree, since the next run
    // reads these back as the old words.
    s.word = std::string(text::trim(w.word));
    BRELVO_TRY(s.start_ms, models::transcripts::to_i32(transcript::seconds_to_millis(w.start), "transcript_word.start_ms"));
    BRELVO_TRY(s.end_ms, models::transcripts::to_i32(transcript::seconds_to_millis(w.end), "transcript_word.end_ms"));
    if (w.confidence) s.confidence = static_cast<double>(*w.confidence);
    stored.push_back(std::move(s));
  }
  return json::write_record(stored);
}

// Runs in one transaction whose commit is the last step; an error on the way returns before it.
// The order matters: old data is read before the old indexes are parked, new segments are inserted
// before marks and keys can name them, and old segments are deleted last because their marks are
// still the source for the copy.
Result<ContentOutcome> write_content(db::Connection& conn, std::int64_t project_space_id, const ResolvedFile& file,
                                     const transcript::Transcript& transcript,
                                     const std::optional<std::string>& language, const PersistOptions& options) {
  ContentOutcome out;
  auto tx = db::Transaction::begin(conn);
  if (!tx) return err("Failed to open transcript transaction: " + tx.error());

  std::optional<std::int64_t> duration_ms;
  if (!transcript.segments.empty()) {
    const std::int64_t last = transcript::seconds_to_millis(transcript.segments.back().end);
    if (last > 0) duration_ms = last;
  }
  const std::int64_t now = models::transcripts::unix_timestamp_now();
  {
    auto id =
        conn.query_one<std::int64_t>(kUpsertMediaFile, project_space_id, file.file_path, file.file_name, file.extension,
                                     file.media_type, file.size, duration_ms, kImportSource, now, now, now);
    if (!id) return err("Failed to upsert media file record: " + id.error());
    out.media_file_id = *id;
  }

  out.plain_text = build_plain_text(transcript);
  const std::string raw_json = json::write_record(transcript);
  const std::int64_t now2 = models::transcripts::unix_timestamp_now();

  auto existing = conn.query_optional<std::int64_t>(kFindTranscript, out.media_file_id);
  if (!existing) return err("Failed to load existing transcript row: " + existing.error());
  std::map<std::int32_t, OldSegment> old_by_index;
  std::vector<OldSpeakerSpan> old_speakers;
  // A first import has nothing to follow, whatever the option says.
  const bool follow_text = *existing && options.marks_follow_text;
  std::vector<FollowedSegment> followed_old, followed_new;
  if (*existing) {
    out.transcript_id = **existing;
    // This and the query after it need the real segment_index values, so both come before the
    // parking update.
    BRELVO_TRY(followed_old, followed_old_segments(conn, out.transcript_id));
    auto stmt = conn.prepare(kOldSegments);
    Status st = stmt ? stmt->bind_all(out.transcript_id) : Status(err(stmt.error()));
    if (st) {
      st = stmt->for_each([&](const db::Row& row) {
        out.old_segment_ids.push_back(row.i64(0));
        old_by_index[row.get<std::int32_t>(1)] = {row.i64(0), row.text(2)};
        // Old segments without a speaker are left out, so in kept_speaker they cannot win on
        // overlap against one that has a speaker.
        if (auto speaker = row.opt_i64(5)) {
          old_speakers.push_back({row.i64(3), row.i64(4), without_white_space(row.text(2)), *speaker, row.i64(6) != 0});
        }
      });
    }
    if (!st) return err("Failed to load previous transcript segment ids: " + st.error());
    // Old ids 41 and 42 become indexes -41 and -42, which cannot meet the new indexes counted from
    // 0.
    if (auto r = conn.execute(kParkOldSegments, out.transcript_id); !r) {
      return err("Failed to clear transcript segments: " + r.error());
    }
    if (auto r = conn.execute(kUpdateTranscript, language, kEngineName, kEngineVersion, out.plain_text, raw_json, now2,
                              now2, now2, out.transcript_id);
        !r) {
      return err("Failed to update transcript row: " + r.error());
    }
  } else {
    auto id =
        conn.query_one<std::int64_t>(kInsertTranscript, project_space_id, out.media_file_id, language, kEngineName,
                                     kEngineVersion, out.plain_text, raw_json, now2, now2, now2, now2);
    if (!id) return err("Failed to insert transcript row: " + id.error());
    out.transcript_id = *id;
  }

  // The voice activity rows are saved before they are listed again below, because the segments
  // store the ids of those rows.
  BRELVO_CHECK(
      models::vads::save_video_vads_in(*tx, out.media_file_id, out.transcript_id, transcript.vad_segments, now2));
  if (out.media_file_id < 1 || out.transcript_id < 1) return err(locales::message("vad.error.invalid_id"));
  if (auto r = conn.execute(kLinkVads, out.transcript_id, out.media_file_id); !r) {
    return err(models::vads::vad_error("update_transcript_failed", r.error()));
  }
  BRELVO_TRY(std::vector<models::vads::StoredVadRecord> vads, models::vads::list_video_vads(conn, out.media_file_id));

  std::map<std::string, std::int64_t, std::less<>> speakers;
  for (const transcript::Speaker& speaker : transcript.speakers) {
    BRELVO_TRY(std::int64_t id, models::speakers::find_or_create_speaker(conn, project_space_id, speaker.name));
    speakers[speaker.name] = id;
  }

  auto insert = conn.prepare(kInsertSegment);
  if (!insert) return err("Failed to insert transcript segment: " + insert.error());
  std::int64_t next_word = 0;
  std::int32_t index = 0;
  for (const transcript::Segment& segment : transcript.segments) {
    std::optional<std::int64_t> speaker_id;
    // The segment's speaker_id is treated as a name. One that is not among the transcript's
    // speakers is found or created here and added to the map, so later segments with that name
    // reuse the id; a blank one leaves the segment without a speaker from the run.
    if (segment.speaker_id) {
      const std::string_view name = text::trim(*segment.speaker_id);
      if (!name.empty()) {
        auto it = speakers.find(name);
        if (it != speakers.end()) {
          speaker_id = it->second;
        } else {
          BRELVO_TRY(std::int64_t id, models::speakers::find_or_create_speaker(conn, project_space_id, name));
          speakers.emplace(std::string(name), id);
          speaker_id = id;
        }
      }
    }
    bool speaker_by_hand = false;
    // Suppose the run says A and the old segment had B. If the user set B, B stays and the flag is
    // stored again, so the next run respects it too. If an earlier run had found B, A is stored.
    // With no speaker from the run, B is taken in either case, with its flag as it was.
    if (auto kept = kept_speaker(old_speakers, transcript::seconds_to_millis(segment.start),
                                 transcript::seconds_to_millis(segment.end), segment.text);
        kept && (kept->by_hand || !speaker_id)) {
      speaker_id = kept->speaker_id;
      speaker_by_hand = kept->by_hand;
    }
    std::optional<std::string> words_json;
    FollowedSegment followed{0, std::string(text::trim(segment.text)), {}};
    if (segment.words) {
      // The ids are counted from next_word before stored_words_json advances it, so each word gets
      // the same id here as in the stored JSON.
      for (std::int64_t id = next_word; const transcript::WordTimestamp& w : *segment.words) {
        followed.words.push_back({id++, std::string(text::trim(w.word))});
      }
      BRELVO_TRY(std::string words, stored_words_json(*segment.words, next_word));
      words_json = std::move(words);
    }
    const std::vector<std::int64_t> vad_ids =
        models::vads::vad_ids_overlapping_time_range(vads, segment.start, segment.end);
    const std::string vad_ids_json = json::write_record(vad_ids);
    const std::string segment_text(text::trim(segment.text));

    insert->reset();
    Status st = insert->bind_all(out.transcript_id, speaker_id, index, transcript::seconds_to_millis(segment.start),
                                 transcript::seconds_to_millis(segment.end), segment_text, words_json, vad_ids_json,
                                 language, std::int64_t{speaker_by_hand ? 1 : 0}, now2, now2);
    std::int64_t segment_id = 0;
    if (st) {
      // The insert happens in the first step, which also yields the RETURNING row. The id is read
      // before the reset, which gives up the row.
      auto has_row = insert->step();
      if (!has_row) {
        st = err(has_row.error());
      } else if (!*has_row) {
        st = err("no row id returned");
      } else {
        segment_id = insert->row().i64(0);
        insert->reset();
      }
    }
    if (!st) return err("Failed to insert transcript segment: " + st.error());

    // Index and text both have to match. If a new segment "X" appears before "A" and "B", index 0
    // compares "X" with "A" and index 1 compares "A" with "B", so nothing is carried although both
    // texts are still there. Following the text can find them.
    if (auto old = old_by_index.find(index); old != old_by_index.end() && old->second.text == segment_text) {
      out.carried[old->second.id] = segment_id;
    }
    followed.id = segment_id;
    followed_new.push_back(std::move(followed));
    out.inserted.push_back({segment_id, index, segment});
    ++index;
  }

  // Marks and gap keys move to the new segments (following the text, or
  // with the carried segments); the old rows then go, and with them (by
  // cascade) every mark left behind.
  if (follow_text) {
    // Replaces the matches by index gathered in the loop; from here on carried means the twins,
    // and refresh_subtitle_vectors works from them too.
    BRELVO_TRY(out.carried, carry_marks_by_text(conn, out.transcript_id, followed_old, followed_new));
  } else {
    for (const auto& [old_id, new_id] : out.carried) {
      for (const char* sql : {kCarryDeletedRanges, kCarryHighlightedRanges}) {
        if (auto r = conn.execute(sql, new_id, old_id); !r) {
          return err("Failed to carry transcript marks: " + r.error());
        }
      }
    }
  }
  if (*existing) {
    if (!follow_text) {
      // This waits for the end of the insert loop, which fills both carried and followed_new. With
      // drop_unknown set, a stored key that does not parse goes as well.
      const CarriedWords words = carried_words(out.carried, followed_old, followed_new);
      BRELVO_CHECK(rename_gap_keys(
          conn, out.transcript_id, [&](const GapKey& key) { return renamed_gap_key(key, out.carried, words); },
          /*drop_unknown=*/true));
    }
    // Goes through the ids read at the start, so segments inserted since then are not touched.
    for (std::int64_t old_id : out.old_segment_ids) {
      if (auto r = conn.execute(kDeleteOldSegment, old_id); !r) {
        return err("Failed to clear transcript segments: " + r.error());
      }
    }
  }
  if (Status st = tx->commit(); !st) return err("Failed to commit transcript: " + st.error());
  return out;
}

// Old vectors go; carried segments get theirs back under the new id, the
// others are embedded when there is an embedder.
Status refresh_subtitle_vectors(const db::Pool& vector_pool, const ContentOutcome& content,
                                const PersistOptions& options) {
  namespace se = models::subtitle_embeddings;
  std::vector<se::SubtitleEmbeddingRow> rows;
  if (!content.carried.empty()) {
    std::vector<std::int64_t> old_ids;
    for (const auto& [old_id, new_id] : content.carried) old_ids.push_back(old_id);
    // The vectors are loaded before the delete below, which removes those of carried segments too.
    BRELVO_TRY(std::vector<se::SubtitleEmbeddingRow> stored, se::load_subtitle_embeddings(vector_pool.path(), old_ids));
    for (se::SubtitleEmbeddingRow& row : stored) {
      // at() throws on an id that is not in carried; the load was asked for carried ids alone.
      row.segment_id = content.carried.at(row.segment_id);
      rows.push_back(std::move(row));
    }
  }
  BRELVO_CHECK(se::delete_subtitle_embeddings(vector_pool, content.old_segment_ids));
  if (options.embedder) {
    // Notes the segments whose old vector was found. A carried segment that had none stored is
    // missing here and is embedded like a new one.
    std::map<std::int64_t, bool> have;
    for (const se::SubtitleEmbeddingRow& row : rows) have[row.segment_id] = true;
    std::vector<std::int64_t> ids;
    std::vector<std::string> texts;
    for (const PersistedSegment& s : content.inserted) {
      const std::string_view t = text::trim(s.segment.text);
      if (t.empty() || have.contains(s.segment_id)) continue;
      ids.push_back(s.segment_id);
      texts.emplace_back(t);
    }
    if (!texts.empty()) {
      BRELVO_TRY(PassageVectors passages, options.embedder->embed_passages(texts));
      auto& vectors = passages.vectors;
      // Vectors are matched to segments by position, so a differing count cannot be assigned: with
      // 3 vectors for 4 texts there is no telling which text was left out.
      if (vectors.size() != texts.size()) {
        return err(fmt::format("subtitle embedder returned {} vectors for {} texts", vectors.size(), texts.size()));
      }
      for (std::size_t i = 0; i < ids.size(); ++i) rows.push_back({ids[i], std::move(vectors[i]), 0, passages.model});
    }
  }
  // Set on reused and fresh rows alike, so both end up under the current media file.
  for (se::SubtitleEmbeddingRow& row : rows) row.media_file_id = content.media_file_id;
  if (!rows.empty()) BRELVO_CHECK(se::upsert_subtitle_embeddings(vector_pool, rows));
  return ok_status();
}

}  // namespace

// The file is resolved first, so one whose size cannot be read fails before any write. The content
// is committed before vectors and search documents are touched, and an error from those is
// returned with the content already in place. Running the import again finds the transcript by its
// media file and replaces its segments.
Status persist_transcript(const db::Pool& content_pool, const db::Pool& vector_pool, std::int64_t project_space_id,
                          const WorkspaceFile& media, const transcript::Transcript& transcript,
                          const std::optional<std::string>& language, const PersistOptions& options) {
  BRELVO_TRY(ResolvedFile file, resolve_file(media));
  // The lambda bounds the life of the acquired connection: it is given up before the vector and
  // search work starts.
  Result<ContentOutcome> content = [&]() -> Result<ContentOutcome> {
    auto conn = content_pool.acquire();
    if (!conn) return err("Failed to open transcript transaction: " + conn.error());
    return write_content(**conn, project_space_id, file, transcript, language, options);
  }();
  if (!content) return std::move(content).take_error();

  BRELVO_CHECK(refresh_subtitle_vectors(vector_pool, *content, options));

  TranscriptDocumentsInput docs;
  docs.project_space_id = project_space_id;
  docs.media_file_id = content->media_file_id;
  docs.transcript_id = content->transcript_id;
  // The title comes from media.given(), while file_name comes from media.path(). A name that is
  // not valid UTF-8 leaves the title unset, whereas file_name is converted with losses.
  const std::string title = media.given().filename().string();
  if (media.given().has_filename() && text::is_valid_utf8(title)) docs.title = title;
  docs.plain_text = content->plain_text;
  docs.language = language;
  docs.segment_count = static_cast<std::int64_t>(transcript.segments.size());
  docs.segments = content->inserted;
  return rebuild_transcript_search_documents(vector_pool, docs);
}

}  // namespace brelvo::transcripts
