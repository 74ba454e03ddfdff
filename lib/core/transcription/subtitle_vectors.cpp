/*
 * Turns text into vectors through the caller's encoder and either hands them back, writes them to
 * the workspace's vector database, or ranks stored ones against a query. Both embedding paths run
 * through one shared helper, which checks the input and the encoder's answer before anything is
 * returned or stored. Writing and searching touch two databases in turn: the content database
 * tells which media file and segments are meant, then the vector database is written or searched
 * under that media file id. Each pool is closed before its outcome is examined, so failures leave
 * no pool open.
 */
#include "core/transcription/subtitle_vectors.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "core/transcription/worker_client.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "locales/locales.hpp"
#include "models/db/schemas.hpp"
#include "models/db/vec_db.hpp"
#include "models/subtitle_embeddings/subtitle_embeddings.hpp"
#include "models/workspace/workspace.hpp"

namespace brelvo::transcription {
namespace fs = std::filesystem;
namespace se = models::subtitle_embeddings;

namespace {

constexpr log::Target kLog{"brelvo::transcription::subtitle_vectors"};
constexpr std::uint32_t kMaxSearchLimit = 50;

// The count is capped before the cast, so a span beyond 4294967295 ms (about 49.7 days) reports
// that maximum instead of wrapping to a small number.
std::uint32_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return static_cast<std::uint32_t>(std::min<long long>(ms, std::numeric_limits<std::uint32_t>::max()));
}

// A null flag means the caller offers no pausing, so it reads as not paused.
bool paused(const std::shared_ptr<std::atomic<bool>>& pause) { return pause && pause->load(); }

// The media file whose transcript holds the segment (0 when none does): the
// partition its vector is written to.
Result<std::int64_t> media_file_of_segment(const fs::path& root, std::int64_t segment_id) {
  BRELVO_TRY(db::Pool pool, transcripts::open_workspace_pool(transcripts::workspace_hidden_database_path(root), db::content_schema_sql()));
  // The lambda gives the connection its own scope: it is released before the pool closes, and a
  // failed acquire or query leaves only the lambda, so the close below still runs.
  auto id = [&]() -> Result<std::optional<std::int64_t>> {
    BRELVO_TRY(db::PooledConnection conn, pool.acquire());
    return conn->query_optional<std::int64_t>(
        "SELECT t.media_file_id FROM transcript_segments ts JOIN transcripts t ON t.id = ts.transcript_id "
        "WHERE ts.id = ?1",
        segment_id);
  }();
  pool.close();
  if (!id) return err("Failed to query the media file of a transcript segment: " + id.error());
  return id->value_or(0);
}

}  // namespace

// Only the exact level "error" reaches the error log; any other level is logged as info, while the
// event carries the level text as given. Without an app the line is logged and no event is sent.
void emit_subtitle_vectorization_log(const AppContext* app, std::string_view level, std::string_view message,
                                     std::uint32_t elapsed_ms) {
  if (level == "error") {
    kLog.error("{}", message);
  } else {
    kLog.info("{}", message);
  }
  if (app) {
    app->emit_record(kSubtitleVectorizationLogEvent,
                     SubtitleVectorizationLogEvent{std::string(level), std::string(message), elapsed_ms});
  }
}

Result<SubtitleVectorizationResult> vectorize_subtitle_texts_with_progress(SubtitleTextEncoder* encoder,
                                                                           std::span<const std::string> texts,
                                                                           const AppContext* app) {
  if (!encoder) return err(std::string(kSubtitleEncoderUnavailable));
  if (texts.empty()) return err("subtitle texts cannot be empty");
  std::vector<std::string> trimmed;
  trimmed.reserve(texts.size());
  // All texts are checked before the encoder runs, so one blank entry refuses the whole batch
  // without any encoding work.
  for (const std::string& t : texts) {
    std::string_view v = text::trim(t);
    if (v.empty()) return err("subtitle text cannot be blank");
    trimmed.emplace_back(v);
  }
  // Started after the input checks, so the reported time covers the encoding and the handling of
  // its answer.
  const auto start = std::chrono::steady_clock::now();
  BRELVO_TRY(auto passages, encoder->embed_passages(trimmed));
  auto& vectors = passages.vectors;
  // Vectors are matched to texts by position alone; with a different count, a vector could end up
  // beside the wrong text.
  if (vectors.size() != trimmed.size()) {
    return err(fmt::format("subtitle encoder returned {} vectors for {} texts", vectors.size(), trimmed.size()));
  }
  SubtitleVectorizationResult out;
  out.model_path = encoder->model_path();
  out.model = passages.model;
  // Read before the loop moves the vectors out. As the loop refuses any other length, a successful
  // result reports exactly kSubtitleEmbeddingDimension here.
  out.dimension = vectors.empty() ? 0 : static_cast<std::uint32_t>(vectors.front().size());
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    if (vectors[i].size() != se::kSubtitleEmbeddingDimension) {
      return err(fmt::format("subtitle embedding must contain {} values, got {}", se::kSubtitleEmbeddingDimension,
                             vectors[i].size()));
    }
    // The encoder saw the trimmed text, but the result carries the caller's own: for "  Hello "
    // the vector is that of "Hello" and the text returned keeps its spaces.
    out.embeddings.push_back({texts[i], std::move(vectors[i])});
  }
  out.elapsed_ms = elapsed_ms_since(start);
  if (app) {
    app->emit(kSubtitleVectorizationProgressEvent, json::Value{{"completed", trimmed.size()},
                                                               {"total", trimmed.size()},
                                                               {"progressPercent", 100.0},
                                                               {"elapsedMs", out.elapsed_ms}});
  }
  return out;
}

Status vectorize_transcript_subtitles(const AppContext* app, SubtitleTextEncoder* encoder, const fs::path& app_database,
                                      std::int32_t workspace_id, std::span<const StoredTranscriptSegment> segments,
                                      const PercentCallback& progress,
                                      const std::shared_ptr<std::atomic<bool>>& pause) {
  if (paused(pause)) return err(std::string(kTaskPaused));
  // Both lists grow together, so index i names the same segment in each. Segments 7 "Hi", 8 "  "
  // and 9 "Yes" give ids {7, 9} and texts {"Hi", "Yes"}, and the second vector is stored under 9.
  std::vector<std::int64_t> ids;
  std::vector<std::string> texts;
  for (const auto& s : segments) {
    std::string_view t = text::trim(s.text);
    if (t.empty()) continue;
    ids.push_back(s.id);
    texts.emplace_back(t);
  }
  // Nothing to embed counts as success: the encoder is not asked for, so even a null one passes
  // here, and the progress callback is not called.
  if (texts.empty()) return ok_status();
  BRELVO_TRY(auto result, vectorize_subtitle_texts_with_progress(encoder, texts, app));
  // The embedding call takes no pause flag, so a pause set while it ran is noticed here, the last
  // check before the write.
  if (paused(pause)) return err(std::string(kTaskPaused));
  BRELVO_TRY(auto workspace, models::workspace::load_workspace(app_database, workspace_id));
  // The first segment's media file is used for every row, so the segments passed in must all come
  // from one media file. If no transcript holds that segment, the rows carry media file id 0.
  BRELVO_TRY(const std::int64_t media_file_id, media_file_of_segment(workspace.local_path, ids.front()));
  std::vector<se::SubtitleEmbeddingRow> rows;
  for (std::size_t i = 0; i < ids.size() && i < result.embeddings.size(); ++i) {
    rows.push_back({ids[i], std::move(result.embeddings[i].embedding), media_file_id, result.model});
  }
  // The extension has to be registered before a connection works on the vector tables, hence
  // before the pool is opened.
  BRELVO_CHECK(vec_db::ensure_sqlite_vec_extension_registered());
  BRELVO_TRY(db::Pool pool,
             transcripts::open_workspace_pool(vec_db::workspace_vector_database_path_for_root(workspace.local_path),
                                     vec_db::vector_schema_sql()));
  // The outcome is kept rather than returned at once, so that the pool is closed on failure too.
  auto written = se::upsert_subtitle_embeddings(pool, rows);
  pool.close();
  if (!written) return std::move(written).take_error();
  if (progress) progress(100);
  return ok_status();
}

Result<SubtitleVectorizationResult> vectorize_subtitle_texts(const AppContext* app, SubtitleTextEncoder* encoder,
                                                             std::span<const std::string> texts) {
  // This clock serves the failure line only; the success line reports the time measured inside the
  // shared helper.
  const auto start = std::chrono::steady_clock::now();
  emit_subtitle_vectorization_log(
      app, "info",
      locales::message_with_args("subtitle_vectorization.log.started", {{"count", std::to_string(texts.size())}}), 0);
  auto result = vectorize_subtitle_texts_with_progress(encoder, texts, app);
  if (!result) {
    emit_subtitle_vectorization_log(app, "error", result.error(), elapsed_ms_since(start));
    return result;
  }
  emit_subtitle_vectorization_log(app, "info",
                                  locales::message_with_args("subtitle_vectorization.log.completed",
                                                             {{"count", std::to_string(result->embeddings.size())},
                                                              {"dimension", std::to_string(result->dimension)},
                                                              {"elapsed_ms", std::to_string(result->elapsed_ms)}}),
                                  result->elapsed_ms);
  return result;
}

Result<std::vector<SubtitleSemanticSearchResult>> search_subtitle_segments_by_embedding(
    SubtitleTextEncoder* encoder, const fs::path& app_database, std::int32_t workspace_id, const fs::path& media_path,
    std::string_view query, std::uint32_t limit) {
  std::vector<SubtitleSemanticSearchResult> out;
  const std::string_view trimmed = text::trim(query);
  // Answered before any database or encoder is touched. The bound is inclusive: a limit of 50
  // searches, 0 and 51 give an empty list.
  if (trimmed.empty() || limit < 1 || limit > kMaxSearchLimit) return out;
  BRELVO_TRY(auto workspace, models::workspace::load_workspace(app_database, workspace_id));
  const fs::path root = workspace.local_path;
  BRELVO_TRY(const brelvo::workspace::WorkspaceFile media,
             brelvo::workspace::WorkspaceFile::inside(root, media_path));
  std::vector<std::int64_t> candidates;
  std::int64_t media_file_id = 0;
  {
    BRELVO_TRY(db::Pool pool,
               transcripts::open_workspace_pool(transcripts::workspace_hidden_database_path(root), db::content_schema_sql()));
    auto ids = transcripts::query_segment_ids_for_media_path(pool, media);
    pool.close();
    if (!ids) return std::move(ids).take_error();
    // Comes before the encoder check, so a file without a transcript gives an empty list even when
    // no encoder is available.
    if (!*ids) return out;
    media_file_id = (*ids)->media_file_id;
    candidates = std::move((*ids)->segment_ids);
  }
  if (!encoder) return err(std::string(kSubtitleEncoderUnavailable));
  BRELVO_TRY(std::vector<float> vector, encoder->embed_query(trimmed));
  if (vector.size() != se::kSubtitleEmbeddingDimension) {
    return err(fmt::format("subtitle query embedding must contain {} values, got {}", se::kSubtitleEmbeddingDimension,
                           vector.size()));
  }
  BRELVO_CHECK(vec_db::ensure_sqlite_vec_extension_registered());
  // Asked for after the query is embedded, since it takes the vector's length; the search uses it
  // to tell this model's stored vectors from those of others.
  const vec_db::VectorModel model = encoder->vector_model(vector.size());
  BRELVO_TRY(auto found, se::search_subtitle_embeddings(vec_db::workspace_vector_database_path_for_root(root), vector,
                                                        model, media_file_id, candidates, limit));
  // Another model's vectors rank in no order against this query.
  if (found.models.only_other_models()) {
    return err(locales::message_with_args("subtitle_search.error.other_model", {{"model", model.name}}));
  }
  for (const auto& h : found.hits) {
    // Stored ids are 64-bit, the answer's are 32-bit. An id such as 2147483648 is left out instead
    // of being wrapped onto another segment, so the list can be shorter than the hits found.
    if (h.segment_id < std::numeric_limits<std::int32_t>::min() ||
        h.segment_id > std::numeric_limits<std::int32_t>::max()) {
      continue;
    }
    out.push_back({static_cast<std::int32_t>(h.segment_id), h.distance});
  }
  return out;
}

}  // namespace brelvo::transcription
