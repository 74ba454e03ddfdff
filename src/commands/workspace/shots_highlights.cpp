// The shots of an indexed video (list, search by meaning, highlight flag)
// and the machine highlights of a video or of a workspace.
#include <exception>

#include <fmt/format.h>

#include "commands/workspace/views.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "core/embed/search_shot.hpp"
#include "core/indexing/analysis/text_embedder.hpp"
#include "core/video/video_to_vec.hpp"
#include "core/workspace/workspace_paths.hpp"
#include "locales/locales.hpp"
#include "models/highlights/highlights.hpp"
#include "models/media_files/media_files.hpp"
#include "models/shots/video_shots.hpp"

namespace fs = std::filesystem;
namespace shots = brelvo::models::video_shots;
namespace hl = brelvo::models::highlights;

namespace brelvo::commands::workspace {
namespace {

// Used both to validate the request and to cap the query, so the two cannot disagree.
constexpr std::uint32_t kShotSearchLimit = 50;

// The workspace is kept along with the id because callers need its database paths afterwards: the
// vector database for shots, the content database for highlights.
struct FoundVideo {
  ActiveWorkspace ws;
  std::optional<std::int64_t> video_id;  // none: the path has no indexed media record
};

// The common first step of the per-video commands below. A path without an index record is not an
// error here; each caller chooses between an empty result and a failure.
Result<FoundVideo> find_video(const ViewContext& ctx, std::int32_t workspace_id, std::string_view relative_path) {
  FoundVideo f;
  BRELVO_TRY(f.ws, load_active_workspace(ctx, workspace_id));
  BRELVO_TRY(auto record,
             models::media_files::load_indexed_media_asset(f.ws.content_db, f.ws.record.id, relative_path));
  if (record) f.video_id = record->id;
  return f;
}

// For commands that cannot answer sensibly without an indexed video. Listing and searching shots
// skip it and return an empty list instead.
Result<std::int64_t> require_video(const FoundVideo& f) {
  if (!f.video_id) return err(locales::message("video_shots.error.media_not_indexed"));
  return *f.video_id;
}

// The store uses 64-bit integers and the command result 32-bit ones. A value that does not fit is
// returned as an error instead of being cut down to a wrong id or time.
Result<WorkspaceVideoShot> to_shot(const shots::VideoShotSummaryRecord& r) {
  WorkspaceVideoShot s;
  BRELVO_TRY(s.id, checked_i32(r.id));
  BRELVO_TRY(s.shot_index, checked_i32(r.shot_index));
  BRELVO_TRY(s.start_ms, checked_i32(r.start_ms));
  BRELVO_TRY(s.end_ms, checked_i32(r.end_ms));
  s.asr_text = r.asr_text;
  s.is_highlighted = r.is_highlighted;
  s.segment_source = r.segment_source;
  s.summary = r.summary;
  s.scene_primary = r.scene_primary;
  s.primary_action = r.primary_action;
  s.shot_size = r.shot_size;
  s.ocr_text = brelvo::workspace::normalized_ocr_text(r.ocr_text);
  s.schema_version = r.schema_version;
  s.visual_model = r.visual_model;
  s.thumbnail_path = r.thumbnail_path;
  s.face_cluster_ids = r.face_cluster_ids;
  return s;
}

// Keeps the order of the rows, which for a search is the order the query returned. One row that
// cannot be converted fails the whole list, so callers never get a silently shortened one.
Result<std::vector<WorkspaceVideoShot>> to_shots(const std::vector<shots::VideoShotSummaryRecord>& rows) {
  std::vector<WorkspaceVideoShot> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    BRELVO_TRY(WorkspaceVideoShot s, to_shot(r));
    out.push_back(std::move(s));
  }
  return out;
}

Result<WorkspaceVideoHighlight> to_highlight(const hl::HighlightRecord& r) {
  WorkspaceVideoHighlight h;
  BRELVO_TRY(h.id, checked_i32(r.id));
  // Highlights are stored in seconds but reported in milliseconds, as shots are: 12.5 becomes
  // 12500. The product is not rounded here.
  h.start_ms = r.start_time * 1000.0;
  h.end_ms = r.end_time * 1000.0;
  h.score = r.score;
  h.highlight_type = r.highlight_type;
  h.title = r.title;
  h.reason = r.reason;
  h.content_score = r.content_score;
  h.emotion_score = r.emotion_score;
  h.audio_score = r.audio_score;
  h.visual_score = r.visual_score;
  h.novelty_score = r.novelty_score;
  h.context_score = r.context_score;
  h.social_score = r.social_score;
  h.reaction_score = r.reaction_score;
  h.source = r.source;
  return h;
}

}  // namespace

Result<std::vector<WorkspaceVideoShot>> list_workspace_video_shots(const ViewContext& ctx, std::int32_t workspace_id,
                                                                   std::string_view relative_path) {
  BRELVO_TRY(FoundVideo f, find_video(ctx, workspace_id, relative_path));
  // An unindexed video simply has no shots yet, so the answer is an empty list and the vector
  // database is not touched.
  if (!f.video_id) return std::vector<WorkspaceVideoShot>();
  BRELVO_TRY(auto rows, shots::list_video_shots(f.ws.vector_db, *f.video_id));
  return to_shots(rows);
}

// Embeds the query text as a vector, then ranks this video's shots by their distance to it. An
// unindexed path returns an empty list before the query is even validated, so a blank query is not
// reported in that case.
Result<std::vector<WorkspaceVideoShot>> search_workspace_video_shots(const ViewContext& ctx, std::int32_t workspace_id,
                                                                     std::string_view relative_path,
                                                                     std::string_view query) {
  brelvo::workspace::synchronize_local_model_directory(ctx.app, [](const std::optional<fs::path>&) {});
  BRELVO_TRY(FoundVideo f, find_video(ctx, workspace_id, relative_path));
  if (!f.video_id) return std::vector<WorkspaceVideoShot>();
  const std::string model = brelvo::workspace::configured_video_vectorization_model(ctx.app);
  const std::int64_t video_id = *f.video_id;
  const std::string trimmed(text::trim(query));
  // Checked after trimming, so surrounding spaces do not count as content, and before embedding,
  // so a rejected request does not cost a model run.
  BRELVO_CHECK(search_shot::validate_search_request(video_id, trimmed, kShotSearchLimit));

  // The analysis state may be absent; the embedding call then receives a null embedder along with
  // the model name.
  indexing::analysis::TextEmbedder* embedder = ctx.analysis ? ctx.analysis->text_embedder : nullptr;
  // The model name and query are captured by value, so the job does not depend on this function's
  // locals. The embedder is a bare pointer and has to stay alive until the job ends.
  auto job = runtime().spawn_blocking_future([embedder, model, trimmed]() -> Result<std::vector<float>> {
    return search_shot::embed_query_with_cached_model(embedder, model, trimmed);
  });
  // A placeholder, since the variable must exist before the try block. It is either overwritten by
  // the job's result or left behind when the catch returns.
  Result<std::vector<float>> embedding = err(std::string());
  try {
    // Waits for the job on the calling thread. An exception thrown inside it reappears here and
    // becomes a "task failed" message, while an ordinary embedding error passes through unchanged
    // below.
    embedding = job.get();
  } catch (const std::exception& e) {
    return err(search_shot::search_error("search.shot.error.task_failed", e.what()));
  }
  if (!embedding) return err(embedding.error());

  // The key frames were embedded by the model that serves this name now
  // only if they record it: another model's vectors rank in no order.
  const shots::VectorModel query_model{video_to_vec::serving_model_name(&ctx.app, model), embedding->size()};
  auto found = shots::search_video_shots(f.ws.vector_db, video_id, shots::zero_extended(std::move(*embedding)),
                                         query_model, kShotSearchLimit, shots::kShotSearchMaxDistance);
  if (!found) return err(search_shot::search_error("search.shot.error.database_failed", found.error()));
  // Reported as an error rather than an empty list, so the user learns that the stored vectors
  // belong to another model and not that nothing matched.
  if (found->other_model) {
    return err(locales::message_with_args("video_shots.error.other_model", {{"model", query_model.name}}));
  }
  return to_shots(found->shots);
}

// Serves both the mark and the unmark command through the flag. The video id goes to the store
// along with the shot ids, and the returned count is the one the store reports.
Result<std::int32_t> set_workspace_video_shots_highlighted(const ViewContext& ctx, std::int32_t workspace_id,
                                                           std::string_view relative_path,
                                                           const std::vector<std::int32_t>& shot_ids,
                                                           bool highlighted) {
  BRELVO_TRY(FoundVideo f, find_video(ctx, workspace_id, relative_path));
  BRELVO_TRY(std::int64_t video_id, require_video(f));
  // Widens the command's 32-bit ids to the store's 64-bit type, which cannot lose anything.
  const std::vector<std::int64_t> ids(shot_ids.begin(), shot_ids.end());
  BRELVO_TRY(std::int64_t count, shots::set_shots_highlighted(f.ws.vector_db, video_id, ids, highlighted));
  auto narrow = checked_i32(count);
  if (!narrow) return err(shots::persistence_error(narrow.error()));
  return *narrow;
}

// Unlike the shot list, an unindexed video is an error here, so an empty result means an indexed
// video without highlights.
Result<std::vector<WorkspaceVideoHighlight>> list_workspace_video_highlights(const ViewContext& ctx,
                                                                             std::int32_t workspace_id,
                                                                             std::string_view relative_path) {
  BRELVO_TRY(FoundVideo f, find_video(ctx, workspace_id, relative_path));
  BRELVO_TRY(std::int64_t video_id, require_video(f));
  BRELVO_TRY(db::Pool pool, hl::open_highlight_database(f.ws.content_db));
  BRELVO_TRY(auto rows, hl::list_video_highlights(pool, video_id));
  pool.close();
  std::vector<WorkspaceVideoHighlight> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    BRELVO_TRY(WorkspaceVideoHighlight h, to_highlight(r));
    out.push_back(std::move(h));
  }
  return out;
}

Result<std::int32_t> delete_workspace_video_highlights(const ViewContext& ctx, std::int32_t workspace_id,
                                                       std::string_view relative_path,
                                                       const std::vector<std::int32_t>& highlight_ids) {
  BRELVO_TRY(FoundVideo f, find_video(ctx, workspace_id, relative_path));
  BRELVO_TRY(std::int64_t video_id, require_video(f));
  // Comes after the video check, so an unindexed path still fails even with nothing to delete.
  // Returning here also avoids opening the database for no work.
  if (highlight_ids.empty()) return 0;
  BRELVO_TRY(db::Pool pool, hl::open_highlight_database(f.ws.content_db));
  const std::vector<std::int64_t> ids(highlight_ids.begin(), highlight_ids.end());
  BRELVO_TRY(std::int64_t deleted, hl::delete_video_highlights(pool, video_id, ids));
  pool.close();
  return checked_i32(deleted);
}

// Turns a flat list of rows, one per highlight with its file's details repeated, into one entry
// per file. An entry is created only when a row names it, so files without highlights have none.
Result<std::vector<WorkspaceHighlightFile>> list_workspace_highlight_files(const ViewContext& ctx,
                                                                           std::int32_t workspace_id) {
  BRELVO_TRY(ActiveWorkspace ws, load_active_workspace(ctx, workspace_id));
  BRELVO_TRY(db::Pool pool, hl::open_highlight_database(ws.content_db));
  BRELVO_TRY(auto rows, hl::list_workspace_highlights(pool, ws.record.id));
  pool.close();
  std::vector<WorkspaceHighlightFile> out;
  std::optional<std::int64_t> current;
  for (const auto& r : rows) {
    // Compares with the previous row only, so the query must return each file's rows together. Ids
    // 7, 7, 9 give two files with two and one highlights; 7, 9, 7 would give three entries, with
    // file 7 listed twice.
    if (!current || *current != r.media_file_id) {
      WorkspaceHighlightFile file;
      BRELVO_TRY(file.media_file_id, checked_i32(r.media_file_id));
      file.relative_path = r.relative_path;
      file.file_name = r.file_name;
      file.file_path = r.file_path;
      out.push_back(std::move(file));
      current = r.media_file_id;
    }
    BRELVO_TRY(WorkspaceVideoHighlight h, to_highlight(r.highlight));
    // There is always an entry to append to: current starts empty, so the first row opens one.
    out.back().highlights.push_back(std::move(h));
  }
  return out;
}

}  // namespace brelvo::commands::workspace
