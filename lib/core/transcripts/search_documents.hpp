// The transcript's documents in the workspace search index (vector database
// `media_search_documents`, with a copy of the texts in the full-text table
// `media_search_fts` under the document id): one "transcript_full" document
// per stored transcript and one "transcript_segment" document per segment.
// A rebuild replaces every transcript document of the media file; documents
// of other sources stay. The rebuild is one transaction, so a reader sees
// the old documents or the new ones, never a mixture.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "models/db/pool.hpp"
#include "models/transcripts/transcript.hpp"

namespace brelvo::transcripts {

struct SearchDocument {
  std::int64_t project_space_id = 0;
  std::int64_t media_file_id = 0;
  std::string source_table;
  std::int64_t source_record_id = 0;
  std::string document_type;
  std::optional<std::string> title;
  std::string content_text;
  std::optional<std::string> summary_text;
  std::optional<std::string> language;
  std::optional<std::int64_t> time_start_ms;
  std::optional<std::int64_t> time_end_ms;
  std::map<std::string, std::int64_t> metadata;  // written as an object, keys ascending
  double search_weight = 0.0;
};

// Writes one document (a document with the same source table, record id and
// type keeps its id and `created_at`) and its full-text row.
Status upsert_transcript_search_document(db::Connection& conn, const SearchDocument& doc);
Status upsert_transcript_search_document(const db::Pool& vector_pool, const SearchDocument& doc);

// One inserted segment: its row id, position in the transcript and values.
struct PersistedSegment {
  std::int64_t segment_id = 0;
  std::int32_t segment_index = 0;
  transcript::Segment segment;
};

struct TranscriptDocumentsInput {
  std::int64_t project_space_id = 0;
  std::int64_t media_file_id = 0;
  std::int64_t transcript_id = 0;
  std::optional<std::string> title;  // the media path's file name as the caller gave it
  std::string plain_text;
  std::optional<std::string> language;
  std::int64_t segment_count = 0;
  std::span<const PersistedSegment> segments;
};

// Replaces the file's transcript documents: the whole transcript (weight
// 2.0, no times) and one per segment (weight 1.6, times in ms, trimmed text).
Status rebuild_transcript_search_documents(const db::Pool& vector_pool, const TranscriptDocumentsInput& input);

// The same from the transcript's rows as they stand now, after an edit that
// changed segment texts, times or ids in place (a split, a merge, a typed or
// AI correction): every segment is found by the word search again.
Status refresh_transcript_search_documents(const db::Pool& content_pool, const db::Pool& vector_pool,
                                           std::int64_t transcript_id, const std::optional<std::string>& title);

}  // namespace brelvo::transcripts
