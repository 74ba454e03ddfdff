// The record layer of the workspace subtitle search: every transcript
// segment the search may return (segments of the latest transcript of each
// media file of a workspace) with its speaker, its speakers' emotions and the
// sound events heard during it, and the values offered as search filters.
// Ranking by meaning happens above this layer.
//
// Emotions are compared by canonical code: "eu" (neutral), "hap", "ang",
// "sad". The AudioSet events Speech ("/m/09x0r") and Silence ("/m/028v0c")
// never count as sound events here. Segment times are milliseconds; sound
// event and highlight times are seconds and are scaled by 1000 to compare.
//
// The loaders read only, open a one-connection pool of their own on the
// content database (after its schema step) and close it before returning.
// They block; errors are the texts of the failing step, unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "models/db/pool.hpp"
#include "models/db/sqlite.hpp"
#include "models/db/vector_model.hpp"

namespace brelvo::models::subtitle_search {

inline constexpr std::string_view kSpeechEventId = "/m/09x0r";
inline constexpr std::string_view kSilenceEventId = "/m/028v0c";

struct SubtitleSearchAudioEvent {
  std::string id;     // AudioSet event id
  std::string label;  // the stored label
};
BRELVO_JSON_RECORD(SubtitleSearchAudioEvent, json::field<&Self::id>("id"), json::field<&Self::label>("label"));

struct SubtitleSearchCandidate {
  std::int64_t segment_id = 0;
  std::int64_t media_file_id = 0;
  std::string relative_path;  // "relative_path" metadata, else the file name
  std::string file_name;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
  std::optional<std::int64_t> speaker_id;
  std::optional<std::string> speaker_name;
  std::vector<std::string> emotions;                   // canonical codes, sorted, unique
  std::vector<SubtitleSearchAudioEvent> audio_events;  // by label, then id
};

// Text filters arrive trimmed, blank ones left out.
struct SubtitleSearchFilters {
  std::optional<std::int64_t> speaker_id;
  std::optional<std::string> emotion;         // any form with a canonical code
  std::optional<std::string> audio_event_id;  // exact
  bool only_highlights = false;               // overlapping a selected highlight
};

struct SubtitleSearchFacets {
  std::vector<std::pair<std::int64_t, std::string>> speakers;     // id, display name
  std::vector<std::string> emotions;                              // canonical codes
  std::vector<std::pair<std::string, std::string>> audio_events;  // event id, label
};

Result<db::Pool> open_subtitle_search_database(const std::filesystem::path& database);

// The candidates of the workspace that pass the filters, by relative path,
// start and segment id.
Result<std::vector<SubtitleSearchCandidate>> load_subtitle_search_candidates(const std::filesystem::path& database,
                                                                             std::int64_t workspace_id,
                                                                             const SubtitleSearchFilters& filters);

// Speakers with a voice profile (by name without regard to case, then id),
// the emotion codes of the workspace's VAD rows, and its sound events (each
// with its smallest label; by label, then id).
Result<SubtitleSearchFacets> load_subtitle_search_facets(const std::filesystem::path& database,
                                                         std::int64_t workspace_id);

// One row of the candidate query, columns read by name.
Result<SubtitleSearchCandidate> map_candidate_row(const db::Row& row);

// The canonical code of an emotion name (trimmed, ASCII case ignored), or
// none.
std::optional<std::string> canonical_search_emotion(std::string_view emotion);

// All present filters hold; `only_highlights` is the query's, not checked here.
bool candidate_matches_filters(const SubtitleSearchCandidate& candidate, const SubtitleSearchFilters& filters);

std::string database_error(std::string_view error);

// The FTS5 phrase expression that finds `query`'s words, in order, in the
// indexed text of a document: `content_text : "..."` with every double quote
// of the query doubled. Bound as a parameter, never spliced into SQL.
std::string word_match_expression(std::string_view query);

// ---- the bounded search ----
//
// The search statements read only what their bound asks for: the best word
// matches come from the full-text index, the nearest vectors from the
// in-memory copy of the vector table (`subtitle_embeddings/vector_memory`),
// and the
// candidate rows of the hits by their ids; segment rows are reached by
// their row id only, never by walking the transcripts of the workspace.
// "Current" segments are those of the latest transcript (greatest
// updated_at, then id) of a media file of the workspace; the filters are
// the ones of `candidate_matches_filters` plus `only_highlights`.

// A connection of the workspace's vector database with its content
// database attached as "content" (both after their schema steps), and the
// SQL function brelvo_emotion_code(text) (`canonical_search_emotion`) on
// it, so that one statement reads both files. Both files are read through
// a memory map of up to kSearchMapBytes each.
inline constexpr std::int64_t kSearchMapBytes = db::kBulkReadMapBytes;
Result<db::Connection> open_search_connection(const std::filesystem::path& content_database,
                                              const std::filesystem::path& vector_database);

// The search connection of the open workspace, kept between searches so
// that its page cache stays warm: a lease of it for one search (searches
// take turns), opened again when asked for other files or when a file was
// replaced since (another device or inode).
class SearchConnectionLease {
 public:
  db::Connection& operator*() const { return *conn_; }
  db::Connection* operator->() const { return conn_; }

 private:
  friend Result<SearchConnectionLease> lease_search_connection(const std::filesystem::path&,
                                                                const std::filesystem::path&);
  SearchConnectionLease(std::unique_lock<std::mutex> hold, db::Connection* conn)
      : hold_(std::move(hold)), conn_(conn) {}
  std::unique_lock<std::mutex> hold_;
  db::Connection* conn_;
};
Result<SearchConnectionLease> lease_search_connection(const std::filesystem::path& content_database,
                                                      const std::filesystem::path& vector_database);
// Closes the kept connection (the workspace closed); waits for a lease.
void close_search_connection();

// The ids of the `limit` current segments of the workspace whose indexed
// text holds the query's words as a phrase and that pass the filters, best
// match (bm25) first, then by id. One statement over the best matches of
// the index (a probe that widens when too few of them pass). A query with
// characters of a script written without spaces (Chinese, Japanese, Korean,
// Thai) then takes the segments whose text holds it anywhere, in file and
// time order, since the index keeps a whole run of such characters as one
// word.
Result<std::vector<std::int64_t>> best_word_matches(db::Connection& conn, std::int64_t workspace_id,
                                                    std::string_view query, const SubtitleSearchFilters& filters,
                                                    std::uint32_t limit);

struct NearestSegment {
  std::int64_t segment_id = 0;
  float distance = 0.0f;  // sqlite-vec's cosine distance
};

struct NearestSegments {
  std::vector<NearestSegment> hits;
  // The stored vectors of the query's model and of others.
  vec_db::ModelCounts models;
};

// The `limit` current segments of the workspace that pass the filters and
// whose vectors, of the query's `model`, lie nearest to `query` (384 finite
// values), nearest first, then by id. The nearest `probe` vectors of the
// file that `conn` has as main (scanned in memory) are checked against the
// workspace and the filters in one statement; when fewer than `limit` pass
// and the table holds more, the probe widens (up to 4096), and past that
// the scan keeps only the segments that pass. Vectors of another model
// never rank.
Result<NearestSegments> nearest_segments(db::Connection& conn, std::int64_t workspace_id,
                                         std::span<const float> query, const vec_db::VectorModel& model,
                                         const SubtitleSearchFilters& filters, std::uint32_t limit);

// The candidates of those ids that are current segments of the workspace
// and pass the filters, by relative path, start and segment id. One
// statement; ids not found are left out.
Result<std::vector<SubtitleSearchCandidate>> load_candidates_by_id(db::Connection& conn, std::int64_t workspace_id,
                                                                   std::span<const std::int64_t> segment_ids,
                                                                   const SubtitleSearchFilters& filters);

// The statement texts of the bounded search, for checks of their query
// plans: the word matches, the check of the nearest vectors' ids, the
// candidates by id.
std::vector<std::string_view> bounded_search_statements();
// The statement of `load_subtitle_search_candidates` (every current
// segment of the workspace).
std::string_view full_candidate_statement();

}  // namespace brelvo::models::subtitle_search
