/*
 * Lists and edits a workspace's speakers, and points transcript segments and face clusters at
 * them. The speaker calls go through a `SpeakerStore`, which opens the content database and makes
 * sure the workspace's own row is there before speaker rows are written. The two segment
 * assignments work on a `TranscriptEdit` instead: they check the segment, find or make the speaker
 * and update inside one transaction, then reload the transcript after the commit. Face clusters
 * live in a separate vector database, so a speaker is first looked up in the content database and
 * its id is then written to the other one.
 */
#include "core/transcription/workspace_speakers.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "core/indexing/workspace_record.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "core/transcripts/transcript_edits.hpp"
#include "core/transcripts/transcript_helpers.hpp"
#include "locales/locales.hpp"
#include "models/db/database.hpp"
#include "models/db/schemas.hpp"
#include "models/db/vec_db.hpp"
#include "models/transcripts/transcription_values.hpp"
#include "models/workspace/workspace.hpp"

namespace brelvo::transcription {
namespace fs = std::filesystem;
namespace speakers = models::speakers;

namespace {
constexpr log::Target kSpeakersLog{"brelvo::workspace_speakers"};
}  // namespace
using models::transcripts::to_i32;
using transcripts::TranscriptEdit;
using models::transcripts::unix_timestamp_now;
using transcripts::workspace_hidden_database_path;

namespace {

// The workspace's content database as a speakers pool, for one call.
class SpeakerStore {
 public:
  // Opens in steps that depend on one another: the application database gives the workspace's
  // folder and name, the folder gives the content database, and the workspace row is checked last.
  // The pool is wrapped in a store before the later steps, so an early return from them still
  // closes it.
  static Result<SpeakerStore> open(const fs::path& app_database, std::int32_t workspace_id) {
    BRELVO_TRY(auto workspace, models::workspace::load_workspace(app_database, workspace_id));
    BRELVO_TRY(db::Pool pool, speakers::open_speakers_database(workspace_hidden_database_path(workspace.local_path)));
    SpeakerStore store(std::move(pool));
    // A workspace never indexed has no row of its own in the content
    // database yet, which the speaker rows refer to.
    std::error_code ec;
    // Resolves symbolic links and relative parts, and fails when the folder does not exist, so a
    // workspace whose folder is gone ends here with an error. The `ec` overload reports this
    // without throwing.
    const fs::path root = fs::canonical(workspace.local_path, ec);
    if (ec) return err("Failed to resolve workspace root: " + ec.message());
    BRELVO_CHECK(indexing::verify_workspace_record_before_upsert(store.pool(), workspace_id, workspace.name, root));
    return store;
  }
  // The moved-from store gives up ownership, so its destructor leaves the pool alone and a store
  // handed out through `Result` is closed once, by its last holder.
  SpeakerStore(SpeakerStore&& other) noexcept
      : pool_(std::move(other.pool_)), owns_(std::exchange(other.owns_, false)) {}
  // Assigning over a store would have to close the pool it already holds, so it is ruled out.
  // Copying is ruled out too, since declaring a move constructor removes the implicit copy.
  SpeakerStore& operator=(SpeakerStore&&) = delete;
  ~SpeakerStore() {
    if (owns_) pool_.close();
  }
  const db::Pool& pool() const { return pool_; }

 private:
  explicit SpeakerStore(db::Pool pool) : pool_(std::move(pool)) {}
  db::Pool pool_;
  bool owns_ = true;
};

// Passes a success through unchanged and rewrites the error text with the speaker-model
// translation. Callers wrap their whole body in a lambda called on the spot, so an early return
// inside a `BRELVO_TRY` lands here too; errors from opening the store happen outside it and keep
// their own text.
template <class T>
Result<T> localized(Result<T> r) {
  return map_error(std::move(r), [](const std::string& e) {
    return transcripts::localize_speaker_model_error(e, std::nullopt);
  });
}

// Runs one statement on a connection borrowed for this call and returns the number of changed
// rows. Zero rows is a success here, so the caller has to decide whether it means "not found".
Result<std::int64_t> execute(const db::Pool& pool, std::string_view prefix, std::string_view sql, const auto&... v) {
  auto conn = pool.acquire();
  if (!conn) return err(std::string(prefix) + conn.error());
  auto changed = (*conn)->execute(sql, v...);
  if (!changed) return err(std::string(prefix) + changed.error());
  return *changed;
}

// The left join keeps speakers that have no segments. `COUNT(transcript_segments.id)` skips the
// null that such a row carries, so they get 0, where `COUNT(*)` would give 1. The id breaks ties
// between names that differ in case alone, which keeps the order stable.
constexpr std::string_view kListSpeakers = R"(
        SELECT
            speakers.id,
            speakers.display_name,
            COUNT(transcript_segments.id) AS segment_count
        FROM speakers
        LEFT JOIN transcript_segments
            ON transcript_segments.speaker_id = speakers.id
        WHERE speakers.project_space_id = ?
        GROUP BY speakers.id, speakers.display_name
        ORDER BY speakers.display_name COLLATE NOCASE ASC, speakers.id ASC
        )";

// The workspace condition makes an id from another workspace change zero rows, which the caller
// reports as not found.
constexpr std::string_view kRenameSpeaker = R"(
        UPDATE speakers
        SET display_name = ?, updated_at = ?
        WHERE id = ?
          AND project_space_id = ?
        )";

// The subquery yields the id when the speaker belongs to this workspace and null otherwise. A
// comparison with null matches nothing, so a wrong workspace leaves the marks as they are.
constexpr std::string_view kForgetChoiceOfSpeaker = R"(
        UPDATE transcript_segments
        SET speaker_set_by_hand = 0
        WHERE speaker_set_by_hand = 1
          AND speaker_id = (SELECT id FROM speakers WHERE id = ?1 AND project_space_id = ?2)
        )";

constexpr std::string_view kDeleteSpeaker = R"(
        DELETE FROM speakers
        WHERE id = ?
          AND project_space_id = ?
        )";

constexpr std::string_view kSegmentInTranscript = R"(
        SELECT id
        FROM transcript_segments
        WHERE id = ?
          AND transcript_id = ?
        LIMIT 1
        )";

constexpr std::string_view kSegmentSpeakerAndIndex = R"(
        SELECT speaker_id, segment_index
        FROM transcript_segments
        WHERE id = ?
          AND transcript_id = ?
        LIMIT 1
        )";

// The hand mark needs both a speaker and the caller's flag. With speaker 7 and ?5 = 1 it becomes
// 1; with speaker 7 and ?5 = 0 it becomes 0; with a null speaker it is 0 whatever ?5 says, so a
// cleared segment does not count as a choice.
constexpr std::string_view kSetSegmentSpeaker = R"(
        UPDATE transcript_segments
        SET speaker_id = ?1, speaker_set_by_hand = (?1 IS NOT NULL AND ?5), updated_at = ?2
        WHERE transcript_id = ?3
          AND id = ?4
        )";

// Changes the starting segment and the later ones that still have the former speaker. With
// speakers A, B, A, B, A at indexes 0 to 4 and a start at index 2, indexes 2 and 4 change, while 0
// is too early and 1 and 3 belong to B.
constexpr std::string_view kCarrySpeaker = R"(
            UPDATE transcript_segments
            SET speaker_id = ?1, speaker_set_by_hand = (?1 IS NOT NULL), updated_at = ?2
            WHERE transcript_id = ?3
              AND segment_index >= ?4
              AND speaker_id = ?5
            )";

// The counterpart for a segment that had no speaker. It has to be a statement of its own because
// `speaker_id = NULL` is never true in SQL, so the other one would match no row.
constexpr std::string_view kCarryNoSpeaker = R"(
            UPDATE transcript_segments
            SET speaker_id = ?1, speaker_set_by_hand = (?1 IS NOT NULL), updated_at = ?2
            WHERE transcript_id = ?3
              AND segment_index >= ?4
              AND speaker_id IS NULL
            )";

constexpr std::string_view kSpeakerAfterUpdate = "Transcript row was not found after speaker update";

std::string segment_not_found(std::int32_t segment_id) {
  return fmt::format("Transcript segment {} was not found for this media file", segment_id);
}

// The speaker an assignment names: none for a blank name, else the
// workspace speaker of that name, made when missing.
Result<std::optional<std::int64_t>> speaker_for_name(db::Connection& conn, std::int32_t workspace_id,
                                                     std::string_view name) {
  // The blank test comes before the lookup, since a blank name means "clear the speaker" here and
  // not a name to be refused. The empty optional is bound as null in the updates.
  if (text::trim(name).empty()) return std::optional<std::int64_t>{};
  BRELVO_TRY(std::int64_t id, speakers::find_or_create_speaker(conn, workspace_id, name));
  return std::optional<std::int64_t>(id);
}

// Runs an assignment's check, the making of its speaker and its update as
// one write transaction: an edit that removes the segment in between waits
// for it or comes first, and an assignment that finds no segment leaves no
// speaker made for it behind.
template <class F>
Status in_one_transaction(const TranscriptEdit& edit, std::string_view prefix, F&& work) {
  // `work` must run its statements on the connection it is given; one borrowed from the pool would
  // stand outside the transaction. Its errors are returned as they are, so it adds its own prefix,
  // while `prefix` covers acquiring, beginning and committing. An error from `work` returns before
  // the commit, which drops whatever it had written.
  auto conn = edit.pool().acquire();
  if (!conn) return err(std::string(prefix) + conn.error());
  auto tx = db::Transaction::begin(**conn);
  if (!tx) return err(std::string(prefix) + tx.error());
  BRELVO_CHECK(work(tx->connection()));
  if (Status st = tx->commit(); !st) return err(std::string(prefix) + st.error());
  return ok_status();
}

}  // namespace

Result<std::vector<WorkspaceSpeakerRecord>> list_workspace_speakers(const fs::path& app_database,
                                                                    std::int32_t workspace_id) {
  BRELVO_TRY(SpeakerStore store, SpeakerStore::open(app_database, workspace_id));
  std::vector<WorkspaceSpeakerRecord> out;
  auto conn = store.pool().acquire();
  if (!conn) return err("Failed to list speakers: " + conn.error());
  auto stmt = (*conn)->prepare(kListSpeakers);
  if (!stmt) return err("Failed to list speakers: " + stmt.error());
  if (Status s = stmt->bind_all(std::int64_t{workspace_id}); !s) return err("Failed to list speakers: " + s.error());
  // The rows are first copied out, because the callback returns nothing and so could not pass on a
  // failed narrowing to 32 bits. The loop below does the narrowing, and one id or count out of
  // range fails the whole list.
  std::vector<std::pair<std::int64_t, std::string>> names;
  std::vector<std::int64_t> counts;
  Status read = stmt->for_each([&](const db::Row& row) {
    names.emplace_back(row.i64(0), row.text(1));
    counts.push_back(row.i64(2));
  });
  if (!read) return err("Failed to list speakers: " + read.error());
  for (std::size_t i = 0; i < names.size(); ++i) {
    WorkspaceSpeakerRecord r;
    BRELVO_TRY(r.id, to_i32(names[i].first, "speaker.id"));
    r.display_name = std::move(names[i].second);
    BRELVO_TRY(r.segment_count, to_i32(counts[i], "speaker.segment_count"));
    out.push_back(std::move(r));
  }
  return out;
}

Result<WorkspaceSpeakerRecord> create_workspace_speaker(const fs::path& app_database, std::int32_t workspace_id,
                                                        std::string_view display_name) {
  BRELVO_TRY(SpeakerStore store, SpeakerStore::open(app_database, workspace_id));
  return localized([&]() -> Result<WorkspaceSpeakerRecord> {
    BRELVO_TRY(std::string name, speakers::normalize_speaker_name(display_name));
    BRELVO_TRY(auto existing, speakers::find_speaker_id(store.pool(), workspace_id, name));
    // This check runs on the normalized name, the same one that is then stored, so a name that
    // differs in outer white space alone counts as taken.
    if (existing) return err("Speaker name already exists");
    BRELVO_TRY(std::int64_t id, speakers::create_speaker(store.pool(), workspace_id, name, std::nullopt, std::nullopt));
    BRELVO_TRY(auto record, speakers::load_workspace_speaker(store.pool(), workspace_id, id));
    if (!record) return err(fmt::format("Speaker {} was not found after creation", id));
    return std::move(*record);
  }());
}

Result<WorkspaceSpeakerRecord> rename_workspace_speaker(const fs::path& app_database, std::int32_t workspace_id,
                                                        std::int32_t speaker_id, std::string_view next_name) {
  BRELVO_TRY(SpeakerStore store, SpeakerStore::open(app_database, workspace_id));
  return localized([&]() -> Result<WorkspaceSpeakerRecord> {
    BRELVO_TRY(std::string name, speakers::normalize_speaker_name(next_name));
    BRELVO_TRY(auto existing, speakers::find_speaker_id(store.pool(), workspace_id, name));
    // A match on the speaker's own id is allowed, so saving an unchanged name succeeds. If speaker
    // 4 is to become "Anna", it passes when "Anna" is speaker 4 itself or nobody, and fails when
    // "Anna" is speaker 9.
    if (existing && *existing != speaker_id) return err("Speaker name already exists");
    BRELVO_TRY(std::int64_t changed,
               execute(store.pool(), "Failed to rename speaker: ", kRenameSpeaker, name, unix_timestamp_now(),
                       std::int64_t{speaker_id}, std::int64_t{workspace_id}));
    if (changed == 0) return err(fmt::format("Speaker {} was not found", speaker_id));
    BRELVO_TRY(auto record, speakers::load_workspace_speaker(store.pool(), workspace_id, speaker_id));
    if (!record) return err(fmt::format("Speaker {} was not found after rename", speaker_id));
    return std::move(*record);
  }());
}

Status delete_workspace_speaker(const fs::path& app_database, std::int32_t workspace_id, std::int32_t speaker_id) {
  BRELVO_TRY(SpeakerStore store, SpeakerStore::open(app_database, workspace_id));
  constexpr std::string_view kPrefix = "Failed to delete speaker: ";
  auto conn = store.pool().acquire();
  if (!conn) return err(std::string(kPrefix) + conn.error());
  auto tx = db::Transaction::begin(**conn);
  if (!tx) return err(std::string(kPrefix) + tx.error());
  // The foreign key leaves the speaker's segments without one; a choice
  // the user made of a speaker that is gone is no choice any more, and a
  // later recognition run labels those segments as it does any other.
  auto unmarked =
      tx->connection().execute(kForgetChoiceOfSpeaker, std::int64_t{speaker_id}, std::int64_t{workspace_id});
  if (!unmarked) return err(std::string(kPrefix) + unmarked.error());
  // The delete has to follow the unmarking: once the speaker row is gone, the subquery of the
  // first statement finds no id and the segments would keep their hand marks.
  auto changed = tx->connection().execute(kDeleteSpeaker, std::int64_t{speaker_id}, std::int64_t{workspace_id});
  if (!changed) return err(std::string(kPrefix) + changed.error());
  // Covers both an unknown id and a speaker of another workspace. Returning before the commit
  // leaves the database as it was.
  if (*changed == 0) return err(fmt::format("Speaker {} was not found", speaker_id));
  if (Status st = tx->commit(); !st) return err(std::string(kPrefix) + st.error());
  return ok_status();
}

Result<StoredTranscriptRecord> assign_transcript_segment_speaker(const fs::path& app_database,
                                                                 std::int32_t workspace_id, const fs::path& media_path,
                                                                 std::int32_t segment_id,
                                                                 std::string_view speaker_name, bool set_by_hand) {
  BRELVO_TRY(TranscriptEdit edit, TranscriptEdit::open(app_database, workspace_id, media_path));
  BRELVO_CHECK(
      in_one_transaction(edit, "Failed to update transcript segment speaker: ", [&](db::Connection& conn) -> Status {
        // The segment is checked before the speaker is made, and against the transcript as well as
        // the id, so a segment id of another media file is refused.
        auto found =
            conn.query_optional<std::int64_t>(kSegmentInTranscript, std::int64_t{segment_id}, edit.transcript_id());
        if (!found) return err("Failed to load transcript segment speaker: " + found.error());
        if (!*found) return err(segment_not_found(segment_id));
        BRELVO_TRY(auto speaker, speaker_for_name(conn, workspace_id, speaker_name));
        auto changed = conn.execute(kSetSegmentSpeaker, speaker, unix_timestamp_now(), edit.transcript_id(),
                                    std::int64_t{segment_id}, std::int64_t{set_by_hand ? 1 : 0});
        if (!changed) return err("Failed to update transcript segment speaker: " + changed.error());
        if (*changed == 0) return err(segment_not_found(segment_id));
        return ok_status();
      }));
  // Reloads after the commit, so the returned record shows the new speaker; the text is the error
  // for a transcript row that has gone in the meantime.
  return edit.reload(kSpeakerAfterUpdate);
}

Result<StoredTranscriptRecord> assign_transcript_speaker_from_segment(const fs::path& app_database,
                                                                      std::int32_t workspace_id,
                                                                      const fs::path& media_path,
                                                                      std::int32_t segment_id,
                                                                      std::string_view speaker_name) {
  BRELVO_TRY(TranscriptEdit edit, TranscriptEdit::open(app_database, workspace_id, media_path));
  constexpr std::string_view kPrefix = "Failed to update transcript segment speakers: ";
  BRELVO_CHECK(in_one_transaction(edit, kPrefix, [&](db::Connection& conn) -> Status {
    // None means the segment had no speaker, which selects the statement used further down. The
    // inner block copies both values out and ends the read statement before the update runs on the
    // same connection.
    std::optional<std::int64_t> former;
    std::int64_t segment_index = 0;
    {
      auto stmt = conn.prepare(kSegmentSpeakerAndIndex);
      if (!stmt) return err("Failed to load transcript segment speaker: " + stmt.error());
      if (Status s = stmt->bind_all(std::int64_t{segment_id}, edit.transcript_id()); !s) {
        return err("Failed to load transcript segment speaker: " + s.error());
      }
      auto has_row = stmt->step();
      if (!has_row) return err("Failed to load transcript segment speaker: " + has_row.error());
      if (!*has_row) return err(segment_not_found(segment_id));
      former = stmt->row().opt_i64(0);
      segment_index = stmt->row().i64(1);
    }
    BRELVO_TRY(auto speaker, speaker_for_name(conn, workspace_id, speaker_name));
    auto changed =
        former
            ? conn.execute(kCarrySpeaker, speaker, unix_timestamp_now(), edit.transcript_id(), segment_index, *former)
            : conn.execute(kCarryNoSpeaker, speaker, unix_timestamp_now(), edit.transcript_id(), segment_index);
    if (!changed) return err(std::string(kPrefix) + changed.error());
    // The segment meets its own conditions, having its own index and its former speaker, so a
    // successful update changes at least one row, even when the new speaker equals the former one.
    if (*changed == 0) return err(segment_not_found(segment_id));
    return ok_status();
  }));
  return edit.reload(kSpeakerAfterUpdate);
}

namespace {

// The vector database of the workspace root with its schema in place.
Result<fs::path> workspace_vector_database(const fs::path& root) {
  // Registration comes before the pool is opened, so that the extension is in place when the
  // vector schema is applied. The pool serves just to put that schema in place and is closed
  // again; the callers hand the returned path to the face functions.
  BRELVO_CHECK(vec_db::ensure_sqlite_vec_extension_registered());
  const fs::path path = vec_db::workspace_vector_database_path_for_root(root);
  BRELVO_TRY(db::Pool pool, transcripts::open_workspace_pool(path, vec_db::vector_schema_sql()));
  pool.close();
  return path;
}

}  // namespace

Result<std::vector<WorkspaceFaceClusterRecord>> list_workspace_face_clusters(const fs::path& app_database,
                                                                             std::int32_t workspace_id) {
  BRELVO_TRY(auto workspace, models::workspace::load_workspace(app_database, workspace_id));
  BRELVO_TRY(fs::path vectors, workspace_vector_database(workspace.local_path));
  return models::face_embeddings::list_face_clusters(vectors);
}

Status assign_face_cluster_speaker(const fs::path& app_database, std::int32_t workspace_id, std::int32_t video_id,
                                   std::int32_t cluster_id, std::optional<std::int32_t> speaker_id) {
  BRELVO_TRY(auto workspace, models::workspace::load_workspace(app_database, workspace_id));
  const fs::path root = workspace.local_path;
  // Without a speaker the assignment is being cleared, so there is nothing to look up and the
  // content database is not opened.
  if (speaker_id) {
    BRELVO_TRY(db::Pool pool, speakers::open_speakers_database(workspace_hidden_database_path(root)));
    // The lambda gives its connection back before the pool is closed below, and keeps an early
    // return on error from skipping that close.
    Result<std::optional<std::int64_t>> exists = [&]() -> Result<std::optional<std::int64_t>> {
      BRELVO_TRY(db::PooledConnection conn, pool.acquire());
      return conn->query_optional<std::int64_t>(
          "SELECT EXISTS(SELECT 1 FROM speakers WHERE id = ? AND project_space_id = ?)", std::int64_t{*speaker_id},
          std::int64_t{workspace_id});
    }();
    pool.close();
    if (!exists) return err("Failed to check workspace speaker: " + exists.error());
    // `SELECT EXISTS` answers with a row holding 0 or 1, so the value has to be tested and not
    // just the presence of a row. A speaker of another workspace gives 0 and is reported as not
    // found.
    if (!*exists || **exists == 0) {
      return err(
          locales::message_with_args("face_db.error.speaker_not_found", {{"speaker_id", std::to_string(*speaker_id)}}));
    }
  }
  BRELVO_TRY(fs::path vectors, workspace_vector_database(root));
  // An empty value stays empty through the widening to 64 bits and tells the update to clear the
  // cluster's speaker.
  std::optional<std::int64_t> person;
  if (speaker_id) person = *speaker_id;
  BRELVO_TRY(std::int64_t changed,
             models::face_embeddings::assign_face_cluster_person(vectors, video_id, cluster_id, person));
  kSpeakersLog.info(
      "Face cluster speaker association updated: workspace_id={}, video_id={}, cluster_id={}, speaker_id={}, "
      "occurrences={}",
      workspace_id, video_id, cluster_id, speaker_id ? std::to_string(*speaker_id) : std::string("none"), changed);
  return ok_status();
}

}  // namespace brelvo::transcription
