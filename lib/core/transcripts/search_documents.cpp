/*
 * Rewrites the search entries of one transcript in two tables kept in step by id: a document row,
 * and a full-text row whose rowid is that document's id. A refresh reads the transcript's current
 * rows from the content database and hands them to the rebuild, which opens a transaction on the
 * vector database, deletes the old entries and writes new ones through the single-document upsert.
 * The document must be written before its full-text row, because the upsert returns the id that
 * the second insert needs. Errors come back as texts, and a failed step ends the run before the
 * commit.
 */
#include "core/transcripts/search_documents.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/text.hpp"
#include "models/db/sqlite.hpp"
#include "models/transcripts/transcription_values.hpp"

namespace brelvo::transcripts {

namespace {

// The filter must stay the same as in kDeleteDocuments: this query finds the ids whose full-text
// rows are removed, so a document deleted there but not listed here would leave its full-text row
// behind.
constexpr const char* kExistingDocuments =
    "\n        SELECT id\n        FROM media_search_documents\n        WHERE media_file_id = ?\n"
    "          AND source_table IN ('transcripts', 'transcript_segments')\n        ";
constexpr const char* kDeleteFts = "DELETE FROM media_search_fts WHERE rowid = ?";
constexpr const char* kDeleteDocuments =
    "\n        DELETE FROM media_search_documents\n        WHERE media_file_id = ?\n"
    "          AND source_table IN ('transcripts', 'transcript_segments')\n        ";
// The conflict target needs a unique index over exactly these three columns. `created_at` is
// missing from the update list, which is how an existing row keeps it, and RETURNING yields the
// row's id for an insert and an update alike.
constexpr const char* kUpsertDocument =
    "\n        INSERT INTO media_search_documents (\n            project_space_id,\n            media_file_id,\n"
    "            source_table,\n            source_record_id,\n            document_type,\n            title,\n"
    "            content_text,\n            summary_text,\n            language,\n            time_start_ms,\n"
    "            time_end_ms,\n            metadata_json,\n            search_weight,\n            created_at,\n"
    "            updated_at\n        ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "        ON CONFLICT(source_table, source_record_id, document_type) DO UPDATE SET\n"
    "            project_space_id = excluded.project_space_id,\n            media_file_id = excluded.media_file_id,\n"
    "            title = excluded.title,\n            content_text = excluded.content_text,\n"
    "            summary_text = excluded.summary_text,\n            language = excluded.language,\n"
    "            time_start_ms = excluded.time_start_ms,\n            time_end_ms = excluded.time_end_ms,\n"
    "            metadata_json = excluded.metadata_json,\n            search_weight = excluded.search_weight,\n"
    "            updated_at = excluded.updated_at\n        RETURNING id\n        ";
// The rowid is given explicitly, so writing a document again replaces its full-text row instead of
// adding a second one.
constexpr const char* kUpsertFts =
    "\n        INSERT OR REPLACE INTO media_search_fts (\n            rowid,\n            title,\n"
    "            content_text,\n            summary_text,\n            speaker_name\n        ) VALUES (?, ?, ?, ?, ?)\n"
    "        ";

// Expects the caller to hold an open transaction on `conn`, since it deletes before it writes and
// returns at the first error.
Status rebuild_in(db::Connection& conn, const TranscriptDocumentsInput& in) {
  std::vector<std::int64_t> ids;
  {
    // The ids are collected before anything is deleted, as the full-text rows can only be reached
    // through them. The block also ends the statement before the deletes run on the same
    // connection.
    auto stmt = conn.prepare(kExistingDocuments);
    Status st = stmt ? stmt->bind_all(in.media_file_id) : Status(err(stmt.error()));
    if (st) st = stmt->for_each([&](const db::Row& row) { ids.push_back(row.i64(0)); });
    if (!st) return err("Failed to load existing search documents: " + st.error());
  }
  for (std::int64_t id : ids) {
    if (auto r = conn.execute(kDeleteFts, id); !r)
      return err(fmt::format("Failed to delete FTS row {}: {}", id, r.error()));
  }
  if (auto r = conn.execute(kDeleteDocuments, in.media_file_id); !r) {
    return err("Failed to delete search documents: " + r.error());
  }

  // Written even when there are no segments. Its time fields stay unset and are stored as NULL,
  // since it covers the whole transcript.
  SearchDocument full;
  full.project_space_id = in.project_space_id;
  full.media_file_id = in.media_file_id;
  full.source_table = "transcripts";
  full.source_record_id = in.transcript_id;
  full.document_type = "transcript_full";
  full.title = in.title;
  full.content_text = in.plain_text;
  full.summary_text = in.plain_text;
  full.language = in.language;
  full.metadata["mediaFileId"] = in.media_file_id;
  full.metadata["segmentCount"] = in.segment_count;
  full.metadata["transcriptId"] = in.transcript_id;
  full.search_weight = 2.0;
  BRELVO_CHECK(upsert_transcript_search_document(conn, full));

  // The conflict key holds no media file id, so a document of the same segment filed under another
  // file survives the delete above and is taken over here by the upsert.
  for (const PersistedSegment& s : in.segments) {
    SearchDocument doc;
    doc.project_space_id = in.project_space_id;
    doc.media_file_id = in.media_file_id;
    doc.source_table = "transcript_segments";
    doc.source_record_id = s.segment_id;
    doc.document_type = "transcript_segment";
    doc.title = in.title;
    // A segment with blank text is not skipped; it gets a document with empty content.
    doc.content_text = std::string(text::trim(s.segment.text));
    doc.summary_text = doc.content_text;
    doc.language = in.language;
    doc.time_start_ms = transcript::seconds_to_millis(s.segment.start);
    doc.time_end_ms = transcript::seconds_to_millis(s.segment.end);
    doc.metadata["mediaFileId"] = in.media_file_id;
    doc.metadata["segmentId"] = s.segment_id;
    doc.metadata["segmentIndex"] = s.segment_index;
    doc.metadata["transcriptId"] = in.transcript_id;
    doc.search_weight = 1.6;
    BRELVO_CHECK(upsert_transcript_search_document(conn, doc));
  }
  return ok_status();
}

}  // namespace

// One timestamp serves both date columns; on a conflict only `updated_at` takes it.
Status upsert_transcript_search_document(db::Connection& conn, const SearchDocument& doc) {
  const std::string metadata = json::write_record(doc.metadata);
  const std::int64_t now = models::transcripts::unix_timestamp_now();
  // The values are bound by position, so their order must match the column list of
  // kUpsertDocument, ending with `created_at` and `updated_at`.
  auto id = conn.query_one<std::int64_t>(kUpsertDocument, doc.project_space_id, doc.media_file_id, doc.source_table,
                                         doc.source_record_id, doc.document_type, doc.title, doc.content_text,
                                         doc.summary_text, doc.language, doc.time_start_ms, doc.time_end_ms, metadata,
                                         doc.search_weight, now, now);
  if (!id) return err("Failed to upsert search document: " + id.error());
  // The null fills `speaker_name`, which has no counterpart in SearchDocument.
  if (auto r = conn.execute(kUpsertFts, *id, doc.title, doc.content_text, doc.summary_text, nullptr); !r) {
    return err("Failed to upsert transcript FTS row: " + r.error());
  }
  return ok_status();
}

// For a single document on its own. Code already inside a transaction must call the connection
// overload, or the write would go through another connection and fall outside that transaction.
Status upsert_transcript_search_document(const db::Pool& vector_pool, const SearchDocument& doc) {
  auto conn = vector_pool.acquire();
  if (!conn) return err("Failed to upsert search document: " + conn.error());
  return upsert_transcript_search_document(**conn, doc);
}

Status rebuild_transcript_search_documents(const db::Pool& vector_pool, const TranscriptDocumentsInput& input) {
  auto conn = vector_pool.acquire();
  if (!conn) return err("Failed to load existing search documents: " + conn.error());
  auto tx = db::Transaction::begin(**conn);
  if (!tx) return err("Failed to load existing search documents: " + tx.error());
  // An error returns from here, so the commit below is reached only when every delete and insert
  // succeeded.
  BRELVO_CHECK(rebuild_in(**conn, input));
  if (Status st = tx->commit(); !st) return err("Failed to upsert search document: " + st.error());
  return ok_status();
}

// The space, media file, text and language come from the stored row; only the title is taken from
// the caller.
Status refresh_transcript_search_documents(const db::Pool& content_pool, const db::Pool& vector_pool,
                                           std::int64_t transcript_id, const std::optional<std::string>& title) {
  TranscriptDocumentsInput in;
  in.transcript_id = transcript_id;
  in.title = title;
  // Owns the segments that `in.segments` merely views, so it has to live until the rebuild
  // returns.
  std::vector<PersistedSegment> segments;
  {
    // This block gives the content connection back before the rebuild asks the vector pool for
    // one, so the two are not held together.
    auto conn = content_pool.acquire();
    if (!conn) return err("Failed to load transcript for search documents: " + conn.error());
    auto head = (*conn)->prepare(
        "SELECT project_space_id, media_file_id, COALESCE(plain_text, ''), language FROM transcripts WHERE id = ?");
    if (!head) return err("Failed to load transcript for search documents: " + head.error());
    BRELVO_CHECK(head->bind_all(transcript_id));
    auto found = head->step();
    if (!found) return err("Failed to load transcript for search documents: " + found.error());
    if (!*found) return ok_status();  // gone since: nothing to find
    in.project_space_id = head->row().i64(0);
    in.media_file_id = head->row().i64(1);
    in.plain_text = head->row().text(2);
    in.language = head->row().opt_text(3);
    auto rows = (*conn)->prepare(
        "SELECT id, segment_index, start_ms, end_ms, text FROM transcript_segments WHERE transcript_id = ? "
        "ORDER BY segment_index");
    if (!rows) return err("Failed to load transcript segments for search documents: " + rows.error());
    BRELVO_CHECK(rows->bind_all(transcript_id));
    Status read = rows->for_each([&](const db::Row& row) {
      PersistedSegment s;
      s.segment_id = row.i64(0);
      s.segment_index = static_cast<std::int32_t>(row.i64(1));
      // Segment times are in seconds while the rows hold milliseconds: 1500 becomes 1.5 here, and
      // the rebuild converts it back for the document.
      s.segment.start = static_cast<double>(row.i64(2)) / 1000.0;
      s.segment.end = static_cast<double>(row.i64(3)) / 1000.0;
      s.segment.text = row.text(4);
      segments.push_back(std::move(s));
    });
    if (!read) return err("Failed to load transcript segments for search documents: " + read.error());
  }
  in.segment_count = static_cast<std::int64_t>(segments.size());
  // The view is taken only once the vector is complete; growing it afterwards could move its
  // storage and leave the span dangling.
  in.segments = segments;
  return rebuild_transcript_search_documents(vector_pool, in);
}

}  // namespace brelvo::transcripts
