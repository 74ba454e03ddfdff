/*
 * Finds stored vectors made by a model other than the one in use, and replaces those of subtitles.
 * For videos it merely collects ids from the vector database and leaves the work to the caller.
 * For subtitles it compares the model recorded with each stored vector against the encoder's,
 * groups the outdated ones by media file, and encodes and stores them file by file.
 */
#include "core/indexing/vector_refresh.hpp"

#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "models/db/vector_model.hpp"
#include "models/subtitle_embeddings/subtitle_embeddings.hpp"

namespace brelvo::indexing {

namespace se = models::subtitle_embeddings;

namespace {

constexpr log::Target kLog{"brelvo::indexing::vector_refresh"};

// Adds the first column of the rows to `out` and keeps what is there, so a video found by both its
// key frames and its faces appears once.
Status collect_ids(db::Connection& c, std::string_view sql, std::string_view model, std::set<std::int64_t>& out) {
  BRELVO_TRY(db::Statement stmt, c.prepare(sql));
  BRELVO_CHECK(stmt.bind_all(std::string(model)));
  return stmt.for_each([&](const db::Row& row) { out.insert(row.i64(0)); });
}

}  // namespace

// Neither query filters by workspace, so the pool passed in decides which videos are looked at.
Result<std::set<std::int64_t>> videos_of_other_models(const db::Pool& vectors, std::string_view frames_model,
                                                      std::string_view faces_model) {
  std::set<std::int64_t> out;
  BRELVO_TRY(db::PooledConnection c, vectors.acquire());
  // A key frame's vector is looked up by its row id, which vec0 answers
  // without a scan; every face has its vector.
  if (!text::trim(frames_model).empty()) {
    // `IS NOT` also matches rows whose model is NULL, which `<>` would leave out. Key frames
    // without a stored vector are ignored, since there is nothing outdated to replace.
    BRELVO_CHECK(collect_ids(*c,
                             "SELECT DISTINCT k.video_id FROM keyframes k WHERE k.embedding_model IS NOT ?1 "
                             "AND EXISTS (SELECT 1 FROM keyframe_embeddings e WHERE e.rowid = k.id)",
                             frames_model, out));
  }
  if (!text::trim(faces_model).empty()) {
    BRELVO_CHECK(collect_ids(*c, "SELECT DISTINCT video_id FROM face_occurrences WHERE embedding_model IS NOT ?1",
                             faces_model, out));
  }
  return out;
}

Result<std::size_t> refresh_other_model_subtitles(const db::Pool& content, const db::Pool& vectors,
                                                  std::int64_t workspace_id, std::optional<std::int64_t> media_file_id,
                                                  transcription::SubtitleTextEncoder& encoder) {
  const vec_db::VectorModel current = encoder.vector_model(se::kSubtitleEmbeddingDimension);
  // With no known model to compare against, all recorded models would look different, so this
  // returns before reading either database.
  if (!current.known()) return std::size_t{0};
  // The model each stored vector records (none: an unknown one).
  std::unordered_set<std::int64_t> stored;
  std::unordered_map<std::int64_t, vec_db::VectorModel> recorded;
  {
    // Vectors and transcripts are reached through separate pools, so their ids are matched in
    // memory instead of by a join. The block also limits how long the connection is held, as the
    // upsert further down needs the same pool.
    BRELVO_TRY(db::PooledConnection c, vectors.acquire());
    BRELVO_TRY(db::Statement rows, c->prepare("SELECT rowid FROM subtitle_embeddings"));
    BRELVO_CHECK(rows.for_each([&](const db::Row& row) { stored.insert(row.i64(0)); }));
    BRELVO_TRY(db::Statement models,
               c->prepare("SELECT m.segment_id, v.name, v.dimension FROM subtitle_embedding_models m "
                          "JOIN vector_models v ON v.id = m.model_id"));
    BRELVO_CHECK(models.for_each([&](const db::Row& row) {
      recorded[row.i64(0)] = vec_db::model_from_columns(row.text(1), row.i64(2));
    }));
  }
  // The subtitles to embed again, by media file.
  std::map<std::int64_t, std::pair<std::vector<std::int64_t>, std::vector<std::string>>> by_file;
  {
    BRELVO_TRY(db::PooledConnection c, content.acquire());
    BRELVO_TRY(db::Statement stmt,
               c->prepare("SELECT ts.id, ts.text, t.media_file_id FROM transcript_segments ts "
                          "JOIN transcripts t ON t.id = ts.transcript_id WHERE t.project_space_id = ?1 "
                          "AND (?2 IS NULL OR t.media_file_id = ?2)"));
    // A missing media file id is bound as NULL, which switches the file condition off and selects
    // the whole workspace.
    BRELVO_CHECK(stmt.bind_all(workspace_id, media_file_id));
    BRELVO_CHECK(stmt.for_each([&](const db::Row& row) {
      const std::int64_t id = row.i64(0);
      const std::string_view t = text::trim(row.text_view(1));
      // A subtitle without a stored vector is skipped: this renews existing vectors and does not
      // fill gaps.
      if (t.empty() || !stored.contains(id)) return;
      auto model = recorded.find(id);
      // A stored vector with no recorded model falls through and is embedded again.
      if (model != recorded.end() && vec_db::same_model(model->second, current)) return;
      auto& [ids, texts] = by_file[row.i64(2)];
      // `ids` and `texts` grow together, so index i means the same subtitle in both; the encoder's
      // answer is matched back by that position.
      ids.push_back(id);
      // The trimmed view points into the current row, so it is copied into a string before the
      // next row is read.
      texts.emplace_back(t);
    }));
  }
  std::size_t done = 0;
  for (auto& [file, segments] : by_file) {
    auto& [ids, texts] = segments;
    BRELVO_TRY(transcripts::PassageVectors made, encoder.embed_passages(texts));
    // The loop below takes one vector per id by index, so 2 vectors for 3 texts would read past
    // the end.
    if (made.vectors.size() != ids.size()) {
      return err(fmt::format("subtitle encoder returned {} vectors for {} texts", made.vectors.size(), ids.size()));
    }
    std::vector<se::SubtitleEmbeddingRow> rows;
    rows.reserve(ids.size());
    // The row records the model the encoder returned with this batch, not `current` read at the
    // start. The vectors are moved out, while `made.model` is copied because the log line still
    // needs it.
    for (std::size_t i = 0; i < ids.size(); ++i) rows.push_back({ids[i], std::move(made.vectors[i]), file, made.model});
    BRELVO_CHECK(se::upsert_subtitle_embeddings(vectors, rows));
    // Counted after the upsert succeeds. A failure in a later file returns its error instead of
    // the count, although earlier files have already been through the upsert.
    done += rows.size();
    kLog.info("Embedded again the {} subtitles of media file {} that another model had embedded, with {}",
              rows.size(), file, made.model.name);
  }
  return done;
}

}  // namespace brelvo::indexing
