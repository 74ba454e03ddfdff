/*
 * Indexes one workspace media file, either fully or lightly. Both runs resolve and probe the file,
 * upsert its media row, derive audio and waveform peaks, and store a metadata map whose
 * "index_status" tells readers how far the run came. The full run goes on to speech spans, shots
 * and key frames, faces, sound events, emotions, video understanding and the search document, in
 * that order, because later steps use the wav, the spans and the frames of earlier ones. Progress
 * is counted in fixed units per step, and a refused report ends the run. What a stopped run leaves
 * behind is decided by `FullRunState` with `settle_stopped_run` for the full run and by
 * `InProgressRowGuard` for the light one.
 */
#include "core/indexing/index_run.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "core/indexing/analysis/emotions.hpp"
#include "core/indexing/analysis/face_models.hpp"
#include "core/indexing/vector_refresh.hpp"
#include "core/indexing/analysis/sound_events.hpp"
#include "core/indexing/analysis/video_understanding.hpp"
#include "core/indexing/analysis/voice_activity.hpp"
#include "core/indexing/derived_audio.hpp"
#include "core/indexing/face_pass.hpp"
#include "core/indexing/index_record.hpp"
#include "core/indexing/step_timing.hpp"
#include "core/indexing/workspace_record.hpp"
#include "core/task_queue/task_execution.hpp"
#include "locales/locales.hpp"
#include "models/db/pool.hpp"
#include "models/faces/face_occurrences.hpp"
#include "models/media_files/media_files.hpp"
#include "models/sound_events/sound_events.hpp"
#include "models/vads/vads.hpp"

namespace brelvo::indexing {

namespace fs = std::filesystem;
using analysis::VideoVectorProgress;

namespace {

inline constexpr log::Target kIndexRunLog{"brelvo::indexing"};

// Fills the "path" and "error" arguments of the locale text `key`. The result embeds `error` in a
// longer message, so an abort or pause sentinel must be returned before it gets here:
// `is_sentinel` would no longer match it.
std::string path_error(std::string_view key, const fs::path& path, std::string_view error) {
  return locales::message_with_args(key, {{"path", display_path(path)}, {"error", std::string(error)}});
}

// A new row is "in_progress" while its run goes on; a run that stops on a
// failure marks it "failed" on the way out, so no row stays "in_progress".
class InProgressRowGuard {
 public:
  // Keeps a reference to the pool, so the pool must outlive the guard. The guard is made before
  // the first metadata store, which puts a failure of that store under its care too.
  InProgressRowGuard(const db::Pool& db, std::int64_t media_id) : db_(db), media_id_(media_id) {}
  ~InProgressRowGuard() {
    if (done_) return;
    auto conn = db_.acquire();
    if (!conn) return;
    // The condition on the old value makes this a no-op for a row that was indexed before: its
    // status is "completed" or the like, not "in_progress", and stays as it was.
    auto changed = (*conn)->execute(
        "UPDATE media_file_metadata SET metadata_value = ?, updated_at = unixepoch() WHERE media_file_id = ? AND "
        "metadata_key = 'index_status' AND metadata_value = ?",
        std::string(kIndexStatusFailed), media_id_, std::string(kIndexStatusInProgress));
    // A destructor has no way to return the error, so it is logged and the run's own error goes on
    // to the caller.
    if (!changed) kIndexRunLog.warn("Failed to mark media file {} as failed: {}", media_id_, changed.error());
  }
  InProgressRowGuard(const InProgressRowGuard&) = delete;
  InProgressRowGuard& operator=(const InProgressRowGuard&) = delete;
  // To be called once the row holds its final status, or when another run's record is kept; until
  // then each early return counts as a failure.
  void dismiss() { done_ = true; }

 private:
  const db::Pool& db_;
  std::int64_t media_id_;
  bool done_ = false;
};

// The file's first audio stream is what the extract and the peaks read. A
// video without one has no audio steps; a sound file without one is broken.
Status require_audio_stream(const media_probe::MediaProbe& probe, const fs::path& media, std::string_view media_type) {
  if (!probe.audio_streams.empty() || media_type == "video") return ok_status();
  return err(locales::message_with_args("index.error.no_audio_stream", {{"path", display_path(media)}}));
}

// The note of a file without sound: its audio steps do not apply.
IndexStepNote no_audio_note() {
  // The model field stays empty, since no model would make these steps run. The state is "not
  // applicable" rather than "skipped", which keeps the note from turning the final status into
  // "partially_completed".
  return IndexStepNote{std::string(kAudioSteps), std::string(kStepNotApplicable), std::nullopt,
                       locales::message("index.note.no_audio_track")};
}

// Compares the whole text, so a sentinel is recognised only while it travels unwrapped and
// unchanged from the reporter to the caller.
bool is_sentinel(std::string_view text) {
  return text == task_queue::kTaskAbortedSentinel || text == task_queue::kTaskPausedSentinel;
}

// Rounds towards minus infinity, where C++ division rounds towards zero. For -1500 the quotient is
// -1 with remainder -500, so the result is -2; 1500 gives 1. Time stamps just below zero therefore
// do not fall into the same millisecond as those just above it.
std::int64_t floor_div_1000(std::int64_t v) {
  std::int64_t q = v / 1000;
  if (v % 1000 != 0 && v < 0) --q;
  return q;
}

// Sends the pass's reports until the first one fails, and keeps that one.
class PassReporter {
 public:
  // `base` is the unit at which the pass starts on the file's progress scale, and the context is
  // held by reference for the length of the pass.
  PassReporter(const IndexProgressContext& ctx, std::uint32_t base) : ctx_(ctx), base_(base) {}
  // Units count from the start of the pass: with base 106, a report of 5 goes out as 111. The call
  // returns nothing, so a refused report does not interrupt the pass; the code that owns the
  // reporter has to look at `failure()` afterwards.
  void operator()(std::uint32_t units_in_pass, std::string_view label) {
    if (failure_) return;
    auto s = report_file_progress(ctx_, base_ + units_in_pass, label);
    if (!s) failure_ = s.error();
  }
  // The first refusal in its original wording, to be returned without a path or prefix so that a
  // sentinel survives.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  const IndexProgressContext& ctx_;
  std::uint32_t base_;
  std::optional<std::string> failure_;
};

// What the two runs share up to the media row.
struct ResolvedFile {
  fs::path media_path;
  std::uintmax_t size = 0;
  // Empty when the modification time could not be read. The run goes on, but such a file does not
  // pass `full_index_of_file_as_it_is`.
  std::optional<fs::file_time_type> modified;
  std::string relative_path;
  std::optional<std::string> extension;
  std::string media_type;
  std::string file_name;
};

// The checked file's place in the workspace, its type and size.
Result<ResolvedFile> resolve_file(const brelvo::workspace::WorkspaceFile& media) {
  ResolvedFile f;
  f.media_path = media.path();
  {
    auto t = IndexStepTimer::start(f.media_path, "resolve_media_file");
    // Computed from the root and path that the `WorkspaceFile` holds, so it is the checked file
    // that gets recorded, not the text a caller passed in.
    BRELVO_TRY(f.relative_path, relative_path(media.root(), f.media_path));
    f.extension = file_extension(f.media_path);
    // The type is derived from the extension alone, before the file is opened; an extension
    // without a known type ends the run before anything is written to the database.
    auto type = detect_media_type(f.extension);
    if (!type) {
      return err(
          locales::message_with_args("index.error.unsupported_media_file", {{"path", display_path(f.media_path)}}));
    }
    f.media_type = *type;
    f.file_name = text::from_utf8_lossy(f.media_path.filename().native());
    if (f.file_name.empty()) {
      return err(
          locales::message_with_args("index.error.media_file_name_missing", {{"path", display_path(f.media_path)}}));
    }
    t.complete();
  }
  {
    auto t = IndexStepTimer::start(f.media_path, "read_media_metadata");
    std::error_code ec;
    f.size = fs::file_size(f.media_path, ec);
    // Without a size the run stops, while a missing modification time below is tolerated: the size
    // is a plain value in the row, the time an optional one.
    if (ec) return err(path_error("index.error.read_media_metadata_failed", f.media_path, ec.message()));
    auto mtime = fs::last_write_time(f.media_path, ec);
    if (!ec) f.modified = mtime;
    t.complete();
  }
  return f;
}

// The probe stops as soon as the run's reporter would refuse a report (an
// aborted task), its sentinel coming back unchanged.
Result<media_probe::MediaProbe> probe_file(const fs::path& media_path, const IndexProgressContext& ctx) {
  auto t = IndexStepTimer::start(media_path, "probe_media_metadata");
  media_probe::ProbeWatch watch;
  // Without a sink the watch stays empty and the probe runs unwatched. The lambda refers to `ctx`,
  // which outlives it because the probe finishes within this function.
  if (ctx.sink) watch = [&ctx] { return ctx.sink->check(); };
  BRELVO_TRY(auto probe, media_probe::MediaProbe::from_path(media_path, watch));
  t.complete();
  return probe;
}

// The probed duration in seconds, when the container gives one.
std::optional<double> duration_seconds(const media_probe::MediaProbe& probe) {
  // 61500 ms gives 61.5. An unknown duration stays empty rather than 0, so later steps can tell
  // "not known" from "no length".
  if (!probe.duration_ms) return std::nullopt;
  return static_cast<double>(*probe.duration_ms) / 1000.0;
}

// What a complete extract of the first audio stream holds: the stream's own
// duration where the container gives one (a video's sound may end before
// its pictures), else the file's.
std::optional<double> audio_duration_seconds(const media_probe::MediaProbe& probe) {
  // Example: a video of 60000 ms whose first audio stream lasts 58000 ms gives 58.0, so an extract
  // of 58 seconds is measured against the sound and not the pictures. Without a stream duration
  // the result is 60.0.
  if (!probe.audio_streams.empty() && probe.audio_streams.front().duration_ms) {
    return static_cast<double>(*probe.audio_streams.front().duration_ms) / 1000.0;
  }
  return duration_seconds(probe);
}

Result<std::optional<std::int64_t>> load_existing(const db::Pool& db, const ResolvedFile& f,
                                                  const std::string& file_path_text) {
  // The lookup goes by the path text, so it has to be the same `display_path` form that
  // `upsert_media` writes; a differently spelled path would be taken for a new file.
  auto t = IndexStepTimer::start(f.media_path, "load_existing_media_record");
  BRELVO_TRY(auto id, models::media_files::find_media_file_id_by_path(db, file_path_text));
  t.complete();
  return id;
}

Status ensure_workspace(const db::Pool& db, const fs::path& media_path, std::int64_t id, std::string_view name,
                        const fs::path& root) {
  // Both runs call this ahead of `upsert_media`, so a workspace record that does not pass the
  // check stops the run before the media row is touched.
  auto t = IndexStepTimer::start(media_path, "ensure_workspace_record");
  BRELVO_CHECK(verify_workspace_record_before_upsert(db, id, name, root));
  t.complete();
  return ok_status();
}

Result<std::int64_t> upsert_media(const db::Pool& db, const ResolvedFile& f, std::int64_t workspace_id,
                                  const std::string& file_path_text, const std::optional<std::string>& mime,
                                  std::optional<std::int64_t> duration_ms, std::string_view import_source,
                                  std::int64_t now) {
  // Creates or updates the media row and returns its id. The metadata map is stored separately by
  // `store_metadata`, so between the two calls a new row has no status of its own yet.
  auto t = IndexStepTimer::start(f.media_path, "upsert_media_record");
  models::media_files::MediaFileUpsert row;
  row.project_space_id = workspace_id;
  row.file_path = file_path_text;
  row.file_name = f.file_name;
  row.file_extension = f.extension;
  row.media_type = f.media_type;
  row.mime_type = mime;
  row.file_size_bytes = static_cast<std::int64_t>(f.size);
  row.duration_ms = duration_ms;
  row.import_source = std::string(import_source);
  BRELVO_TRY(std::int64_t id, models::media_files::upsert_media_file(db, row, now));
  t.complete();
  return id;
}

Status store_metadata(const db::Pool& db, MediaIndexRecord& record, const fs::path& media_path, std::string_view step,
                      std::int64_t now) {
  // The sync has to come first: it carries the record's path fields into the map. Callers change
  // `derived_audio_path` and `peaks_json_path` on the record and rely on this line to get them
  // stored.
  sync_index_record_metadata(record);
  auto t = IndexStepTimer::start(media_path, step);
  BRELVO_CHECK(models::media_files::replace_media_metadata(db, record.metadata, record.media_file_id, now));
  t.complete();
  return ok_status();
}

// Empty when the time was not readable or when `modified_timestamp` gives no value for it.
std::optional<std::int64_t> modified_seconds(const ResolvedFile& f) {
  return f.modified ? modified_timestamp(*f.modified) : std::nullopt;
}

// The front end takes 32-bit ids, so this can fail even though the index itself is already stored.
// `existed` says whether the row was there before the run and picks "updated" or "created".
Result<IndexRunOutcome> outcome(const MediaIndexRecord& record, bool existed) {
  IndexRunOutcome o;
  BRELVO_TRY(o.file.media_file_id, checked_i32(record.media_file_id));
  o.file.relative_path = record.relative_path;
  o.file.media_type = record.media_type;
  o.file.status = existed ? "updated" : "created";
  if (record.derived_audio_path) o.file.derived_audio_path = display_path(*record.derived_audio_path);
  o.existed = existed;
  return o;
}

std::string unavailable(std::string_view what) { return fmt::format("{} is not available", what); }

// Without a line break `find` gives npos and the whole text is kept; a text of several lines is
// cut before the first break. The result is trimmed in both cases.
std::string_view first_line(std::string_view text) { return text::trim(text.substr(0, text.find('\n'))); }

}  // namespace

// Turns the vectorizer's result into database rows. It takes the result by value and moves the
// embeddings out of it, so a caller that still needs counts or image paths must read them before
// handing it over.
std::pair<std::vector<models::video_shots::VideoShotInput>, std::vector<models::video_shots::KeyframeInput>>
video_vector_rows(analysis::SceneVectorResult result) {
  std::vector<models::video_shots::VideoShotInput> shots;
  shots.reserve(result.shots.size());
  std::int64_t index = 0;
  for (const auto& s : result.shots) {
    models::video_shots::VideoShotInput row;
    // An origin other than scene or vad falls through to "forced", so a new origin would be stored
    // under that name until it gets its own case.
    row.segment_source = s.origin == analysis::ShotOrigin::Scene ? "scene"
                         : s.origin == analysis::ShotOrigin::Vad ? "vad"
                                                                 : "forced";
    // The position in the result is the shot's index, counted from 0. Key frames bring their own
    // `shot_index`, which is taken over below as it is, so the order of the shots must not be
    // changed here.
    row.shot_index = index++;
    row.start_pts = s.start_pts;
    row.end_pts = s.end_pts;
    // Dividing by 1000 turns the pts into milliseconds: a start of 1500999 becomes 1500. The exact
    // pts are stored next to it.
    row.start_ms = floor_div_1000(s.start_pts);
    row.end_ms = floor_div_1000(s.end_pts);
    shots.push_back(std::move(row));
  }
  std::vector<models::video_shots::KeyframeInput> keyframes;
  keyframes.reserve(result.keyframes.size());
  for (auto& k : result.keyframes) {
    models::video_shots::KeyframeInput row;
    row.sample_position = fmt::format("segment-{}-frame-{}", k.segment_number, k.frame_number);
    row.thumbnail_path = display_path(k.image_path);
    // A key frame kept without the image model stays without a vector.
    if (!k.embedding.empty()) {
      // The length is read here, ahead of the move on the next line, after which the embedding may
      // be empty.
      row.model = {result.embedding_model, k.embedding.size()};
      row.embedding = models::video_shots::zero_extended(std::move(k.embedding));
    }
    row.shot_index = k.shot_index;
    row.pts = k.pts;
    row.timestamp_ms = k.timestamp_ms;
    keyframes.push_back(std::move(row));
  }
  return {std::move(shots), std::move(keyframes)};
}

namespace {

// The row's metadata before a run, when the row reads as indexed (a row
// without a status counts as complete).
Result<std::optional<std::map<std::string, std::string>>> indexed_metadata(const db::Pool& db, std::int64_t media_id) {
  // The inner block hands the connection back to the pool before the map is looked at.
  std::map<std::string, std::string> out;
  {
    BRELVO_TRY(db::PooledConnection conn, db.acquire());
    auto stmt = conn->prepare(
        "SELECT metadata_key, COALESCE(metadata_value, '') FROM media_file_metadata WHERE media_file_id = ?");
    if (!stmt) return err("Failed to load media metadata: " + stmt.error());
    BRELVO_CHECK(stmt->bind_all(media_id));
    Status read = stmt->for_each([&](const db::Row& row) { out[row.text(0)] = row.text(1); });
    if (!read) return err("Failed to load media metadata: " + read.error());
  }
  // `try_emplace` leaves a stored status alone and adds "completed" where there is none. The
  // returned map therefore contains "index_status" for certain, which `full_index_steps` relies on
  // when it reads it with `at`. The status is copied, so moving the map out below does not affect
  // it.
  auto status = out.try_emplace("index_status", std::string(kIndexStatusCompleted)).first->second;
  // An empty optional means "not indexed before", for example a row left at "in_progress" or
  // "failed"; a full run then treats the row as new when it stops.
  if (!is_indexed_status(status)) return std::optional<std::map<std::string, std::string>>();
  return std::optional<std::map<std::string, std::string>>(std::move(out));
}

// The row's "index_status" as stored ("" without one).
Result<std::string> stored_index_status(const db::Pool& db, std::int64_t media_id) {
  // Unlike `indexed_metadata`, a missing status is not read as complete here: the light run
  // compares two raw readings and has to see "no status yet" as a value of its own.
  BRELVO_TRY(db::PooledConnection conn, db.acquire());
  auto stmt = conn->prepare(
      "SELECT COALESCE(metadata_value, '') FROM media_file_metadata WHERE media_file_id = ? AND metadata_key = "
      "'index_status'");
  if (!stmt) return err("Failed to load media metadata: " + stmt.error());
  BRELVO_CHECK(stmt->bind_all(media_id));
  std::string status;
  Status read = stmt->for_each([&](const db::Row& row) { status = row.text(0); });
  if (!read) return err("Failed to load media metadata: " + read.error());
  return status;
}

// Leaves out "lightweight_completed", so a light index does not stop another light run from
// replacing it.
bool is_full_index_status(std::string_view status) {
  return status == kIndexStatusCompleted || status == kIndexStatusPartiallyCompleted;
}

// Whether a row's metadata (indexed_metadata's) is a full index of the file
// as it is now: the same size and modification time.
bool full_index_of_file_as_it_is(const std::map<std::string, std::string>& stored, const ResolvedFile& f) {
  // Size and time are compared as decimal text, the form in which they are stored: a file of 2048
  // bytes needs "2048" in the row. A missing key or an unknown modification time counts as
  // changed, which leads to a new index rather than to keeping an outdated one.
  auto status = stored.find("index_status");
  if (status == stored.end() || !is_full_index_status(status->second)) return false;
  auto size = stored.find("file_size_bytes");
  if (size == stored.end() || size->second != std::to_string(f.size)) return false;
  const std::optional<std::int64_t> modified = modified_seconds(f);
  auto time = stored.find("file_modified_at");
  return modified && time != stored.end() && time->second == std::to_string(*modified);
}

// What a full run has done so far, for settling its row when it stops.
struct FullRunState {
  // Set right after the upsert. As long as this or `record` is empty, `settle_stopped_run` does
  // nothing.
  std::optional<std::int64_t> media_id;
  std::optional<std::map<std::string, std::string>> previous;  // the metadata of a row indexed before
  // The live record of the run: `full_index_steps` works on it through a reference, so what
  // finished steps added is there when a later one stops.
  std::optional<MediaIndexRecord> record;
  // One time stamp for the stores of a run, so the rows written by its steps and by the settling
  // agree.
  std::int64_t now = 0;
  bool base_done = false;  // the audio, its peaks and the speech spans (or their absence) are stored
  bool finalized = false;  // the final metadata is stored
  // Steps that were skipped or do not apply, stored with the metadata at the end or when the run
  // is settled.
  std::vector<IndexStepNote> notes;
};

// A run that stopped never takes away what the file had. Once its base steps
// are stored the row keeps them and reads "partially_completed" with the
// reason; before that, a row indexed earlier (fully or lightly) gets back
// its metadata, and a new row reads "failed".
void settle_stopped_run(const db::Pool& db, FullRunState& state, std::string_view error) {
  // Before the record exists this run has stored no metadata, so there is none to take back.
  if (!state.media_id || !state.record) return;
  const std::int64_t id = *state.media_id;
  Status settled = ok_status();
  // The record already contains the values of the steps that finished, such as
  // "vad_segment_count", and they are stored along with the new status. This branch comes ahead of
  // `previous`: once new spans are stored, the old metadata would no longer match them.
  if (state.base_done) {
    MediaIndexRecord& record = *state.record;
    record.metadata["index_status"] = std::string(kIndexStatusPartiallyCompleted);
    // A sentinel is a control text and no reason to show, so an aborted or paused run gets the
    // status without a reason. Of other errors only the first line is stored.
    if (!is_sentinel(error)) record.metadata[std::string(kIndexStopReasonKey)] = std::string(first_line(error));
    if (!state.notes.empty()) record.metadata[std::string(kIndexStepNotesKey)] = json::write_record(state.notes);
    sync_index_record_metadata(record);
    settled = models::media_files::replace_media_metadata(db, record.metadata, id, state.now);
  } else if (state.previous) {
    // Puts back the map as it was read before the run, including the old status, size,
    // modification time and derived paths.
    settled = models::media_files::replace_media_metadata(db, *state.previous, id, state.now);
  } else {
    auto conn = db.acquire();
    if (!conn) {
      // A failure to settle is kept apart from the run's error: it ends up in the log line below,
      // and the caller still gets the reason why the run stopped.
      settled = err(conn.error());
    } else if (auto changed =
                   (*conn)->execute("UPDATE media_file_metadata SET metadata_value = ?, updated_at = unixepoch() WHERE "
                                    "media_file_id = ? AND metadata_key = 'index_status' AND metadata_value = ?",
                                    std::string(kIndexStatusFailed), id, std::string(kIndexStatusInProgress));
               !changed) {
      settled = err(changed.error());
    }
  }
  if (!settled) kIndexRunLog.warn("Failed to settle the index state of media file {}: {}", id, settled.error());
}

// Runs the steps in order, each early return leaving `state` for the caller to settle. The
// progress scale is fixed: 1 to 5 for the base, up to 105 for shots and key frames, 106 when they
// are stored, 107 to 207 for faces, 208 when those are stored, then 100 each for sound events and
// emotions, then video understanding. A step that is wanted but skipped keeps its share of the
// scale.
Result<IndexRunOutcome> full_index_steps(const brelvo::workspace::WorkspaceFile& file,
                                         const IndexMediaFileRequest& req, const IndexProgressContext& ctx,
                                         FullRunState& state) {
  const fs::path& root = file.root();
  // Both pools are dereferenced without a check, so a request must set them.
  const db::Pool& content = *req.content_db;
  const db::Pool& vectors = *req.vector_db;
  auto report = [&](std::uint32_t units, std::string_view key) {
    return report_file_progress(ctx, units, locales::message(key));
  };

  BRELVO_TRY(ResolvedFile f, resolve_file(file));
  const fs::path& media = f.media_path;
  BRELVO_TRY(media_probe::MediaProbe probe, probe_file(media, ctx));
  BRELVO_CHECK(report(1, "index.progress.probed_media_metadata"));

  const std::optional<double> duration_s = duration_seconds(probe);
  const std::optional<double> audio_s = audio_duration_seconds(probe);
  // Stays empty for a file without a video stream or without a known rate; the frame estimate
  // below takes both inputs as optional.
  std::optional<double> frame_rate;
  if (!probe.video_streams.empty() && probe.video_streams.front().frame_rate) {
    frame_rate = probe.video_streams.front().frame_rate->frames_per_second;
  }
  const auto expected_frames = estimated_video_frame_count(probe.duration_ms, frame_rate, req.scene_sample_fps);
  const std::optional<std::string> mime = infer_mime_type(f.media_type, f.extension);
  const std::optional<std::int64_t> modified = modified_seconds(f);
  // The text that identifies the file in the database: used for the lookup and for the upsert
  // alike, and in the log lines.
  const std::string file_path_text = display_path(media);

  BRELVO_TRY(std::optional<std::int64_t> existing, load_existing(content, f, file_path_text));
  BRELVO_CHECK(ensure_workspace(content, media, req.workspace_id, req.workspace_name, root));
  const std::int64_t now = unix_now();
  state.now = now;
  if (existing) {
    // Has to be read before `store_metadata` replaces the row's map; afterwards there would be
    // nothing left to restore.
    BRELVO_TRY(state.previous, indexed_metadata(content, *existing));
  }
  BRELVO_TRY(std::int64_t media_id, upsert_media(content, f, req.workspace_id, file_path_text, mime, probe.duration_ms,
                                                 "workspace_batch_index", now));
  state.media_id = media_id;

  BRELVO_TRY(auto info,
             media_probe::MediaProbe::media_info_fields(probe, media, root, f.size, f.modified, f.media_type,
                                                        mime ? std::optional<std::string_view>(*mime) : std::nullopt));
  // Built inside `state`, not as a local, so that changes made through this reference reach
  // `settle_stopped_run`. The reference stays valid as long as `state.record` is not emplaced
  // again.
  MediaIndexRecord& record = state.record.emplace(
      build_index_record(media_id, f.relative_path, f.media_type, f.file_name, f.extension, mime, probe,
                         static_cast<std::int64_t>(f.size), modified, std::nullopt, std::nullopt));
  // Probe fields win over a value that `build_index_record` set under the same key.
  for (auto& [k, v] : info) record.metadata[k] = v;
  // A new row reads "in_progress" until the run ends. A row indexed before
  // keeps its status and derived files meanwhile, so it still shows as
  // indexed; `settle_stopped_run` says what a run that stops leaves behind.
  if (state.previous) {
    record.metadata["index_status"] = state.previous->at("index_status");
    if (auto it = state.previous->find("derived_audio_path"); it != state.previous->end()) {
      // The path goes into the record's field and not into the map, because the sync before the
      // store rewrites the map's path keys from the fields.
      record.derived_audio_path = fs::path(it->second);
    }
    if (auto it = state.previous->find("peaks_json_path"); it != state.previous->end()) {
      record.peaks_json_path = fs::path(it->second);
    }
  }
  // Until the run has stored its own index the row describes the file its
  // records were made of: a run killed midway leaves a changed file showing
  // as changed, and the next workspace index takes it again.
  std::map<std::string, std::string> fresh_file_state;
  // Example: the row says 1000 bytes and the file now has 2000. 2000 is put aside, 1000 goes into
  // the base store, and after it 2000 is put back into the map, to be written with the settled or
  // final metadata.
  if (state.previous) {
    for (const char* key : {"file_size_bytes", "file_modified_at"}) {
      auto it = record.metadata.find(key);
      if (it == record.metadata.end()) continue;
      fresh_file_state[key] = it->second;
      if (auto before = state.previous->find(key); before != state.previous->end()) {
        it->second = before->second;
      } else {
        // The old row had no such key, so storing the fresh value would make it look as if the
        // earlier index had been made of this file state.
        record.metadata.erase(it);
      }
    }
  }
  BRELVO_CHECK(store_metadata(content, record, media, "store_base_media_metadata", now));
  // Changes the map in memory only; the row gets these values with the next store of the record.
  for (auto& [key, value] : fresh_file_state) record.metadata[key] = value;
  BRELVO_CHECK(report(2, "index.progress.stored_base_media_metadata"));

  // A file without sound (B-roll, screen captures) has no audio steps; the
  // steps on its pictures still run.
  const bool has_audio = !probe.audio_streams.empty();
  // The path depends on the media id, so it cannot be formed before the upsert.
  const fs::path wav = derived_audio_output_path(root, media_id, media);
  // Stays empty for a file without sound. It is still handed to the vads store and to the scene
  // step, which then has no speech to go by.
  std::vector<transcript::VadSegment> spans;
  if (!has_audio) {
    state.notes.push_back(no_audio_note());
    kIndexRunLog.info("No audio stream in {}: the audio steps do not apply", file_path_text);
    // A file indexed before with sound keeps no audio, peaks or speech
    // spans of what it was.
    record.derived_audio_path.reset();
    record.peaks_json_path.reset();
    {
      auto t = IndexStepTimer::start(media, "store_voice_activity_segments");
      // Storing the empty list is what clears the spans of an earlier index with sound.
      BRELVO_CHECK(models::vads::replace_video_vads(content, media_id, std::nullopt, spans, now));
      t.complete();
    }
    std::error_code gone;
    // The error code is ignored on purpose: for most silent files there is no wav to remove.
    fs::remove(wav, gone);
    // Goes straight from 2 to 5, so the picture steps start at the same unit as in a file with
    // sound.
    BRELVO_CHECK(report(5, "index.progress.no_audio_track"));
  } else {
    {
      auto t = IndexStepTimer::start(media, "extract_audio_track");
      // Gets the length of the audio stream, while the peaks below get the length of the whole
      // file, so a waveform can span the picture even when the sound ends earlier.
      BRELVO_CHECK(extract_audio_track(req.ffmpeg, file, wav, audio_s));
      t.complete();
    }
    // Set after the extract has succeeded; until then the record still names the audio of an
    // earlier index, if there was one.
    record.derived_audio_path = wav;
    BRELVO_CHECK(report(3, "index.progress.prepared_vad_audio"));
    {
      auto t = IndexStepTimer::start(media, "generate_waveform_peaks");
      BRELVO_TRY(fs::path peaks, generate_waveform_peaks_json(req.ffmpeg, wav, waveform_output_dir(root), duration_s));
      t.complete();
      record.peaks_json_path = peaks;
    }
    BRELVO_CHECK(report(4, "index.progress.generated_waveform_peaks"));

    {
      auto t = IndexStepTimer::start(media, "detect_voice_activity");
      if (!req.analyzers.voice_activity) {
        // Speech detection belongs to the base, so a missing detector fails the run; it has no
        // "skipped" state like the model steps further down.
        return err(path_error("index.error.vad_detection_failed", media, unavailable("The voice activity detector")));
      }
      auto detected = req.analyzers.voice_activity->detect_vad_segments_from_wav(wav);
      if (!detected) return err(path_error("index.error.vad_detection_failed", media, detected.error()));
      spans = std::move(*detected);
      t.complete();
    }
    {
      auto t = IndexStepTimer::start(media, "store_voice_activity_segments");
      // Also called with no spans at all: a file with sound but no speech gets an empty list and a
      // count of "0".
      BRELVO_CHECK(models::vads::replace_video_vads(content, media_id, std::nullopt, spans, now));
      t.complete();
    }
    record.metadata["vad_segment_count"] = std::to_string(spans.size());
    record.metadata["vad_index_status"] = "completed";
    BRELVO_CHECK(report(5, "index.progress.stored_vad_segments"));
  }
  // From here on a stop leaves the row "partially_completed" with what has been stored; before
  // this line it would have restored the old metadata or marked a new row "failed".
  state.base_done = true;

  // A step whose model is not installed is skipped and marked with the model
  // it needs; the other steps go on and the run completes, its outcome naming
  // each skipped step and its model. The user did not ask for these models
  // by indexing a file: a red failure over a file whose shots, key frames and
  // speech are all stored would say the index is lost when it is not.
  auto note_skipped = [&](std::string_view step, const analysis::MissingModel& missing) {
    // The step's name is part of the locale key, so a step that is to be skipped this way needs
    // its own "index.note.{step}_model_missing" text taking "model_filename".
    IndexStepNote note{std::string(step), std::string(kStepSkipped), missing.model_file,
                       locales::message_with_args(fmt::format("index.note.{}_model_missing", step),
                                                  {{"model_filename", missing.model_file}})};
    kIndexRunLog.warn("Skipped the {} step of {}: {} ({})", step, file_path_text, note.message, missing.reason);
    state.notes.push_back(std::move(note));
  };

  const bool is_video = f.media_type == "video";
  // `faces_wanted` is what was asked for and fixes the progress scale; `faces_ran` turns false
  // when the model is missing and decides whether the work is done. Mixing them up would shift the
  // units of the steps that follow.
  const bool faces_wanted = is_video && req.recognize_faces;
  bool faces_ran = faces_wanted;
  std::vector<fs::path> understanding_frames;
  // Shots and key frames have no switch and need no model; only the key
  // frames' search does. Without the image model they are found and kept
  // all the same, the step is marked, and the run does not fail for it.
  bool embed_frames = true;
  // A null vectorizer passes by here and fails further down as "not available". That is a
  // different case from a missing model, which only switches the embedding off.
  if (is_video && req.analyzers.scene_vectors) {
    if (auto missing = req.analyzers.scene_vectors->missing_model(req.scene_vector_model)) {
      note_skipped(kSceneVectorsStep, *missing);
      embed_frames = false;
    }
  }
  if (faces_ran && req.analyzers.faces) {
    if (auto missing = req.analyzers.faces->missing_model()) {
      note_skipped(kFacesStep, *missing);
      faces_ran = false;
    }
  }
  if (is_video) {
    const fs::path frames_dir = video_scene_frames_output_dir(root, media_id, media);
    // What runs that were killed left half written among the key frames.
    remove_scene_frame_orphans_once(root);
    kIndexRunLog.debug(
        "Starting video scene vectorization: media_id={}, video={}, frames_dir={}, scene_detection_sample_fps={}",
        media_id, file_path_text, display_path(frames_dir),
        req.scene_sample_fps ? std::to_string(*req.scene_sample_fps) : std::string("none"));
    const auto started = std::chrono::steady_clock::now();
    analysis::SceneVectorResult scene;
    {
      auto stage_logger = std::make_unique<VideoVectorStageLogger>(media);
      if (!req.analyzers.scene_vectors) {
        return err(path_error("index.error.video_vectorization_failed", media, unavailable("The scene vectorizer")));
      }
      std::optional<std::string> report_failure;
      analysis::SceneVectorRequest sreq{
          file, frames_dir, req.scene_vector_model, spans, expected_frames, req.scene_sample_fps, embed_frames};
      auto result = req.analyzers.scene_vectors->video_to_vec_with_vads_and_progress(
          sreq, [&](const VideoVectorProgress& u) -> Status {
            stage_logger->report(u);
            // An overall percentage of 40 is reported as unit 45, and the cap keeps the step at or
            // below 105. The first refusal is remembered here, since the vectorizer may return it
            // in other words.
            auto s = report_file_progress(ctx, 5 + std::min<std::uint32_t>(u.overall_percent, 100),
                                          video_vector_progress_label(u.stage));
            if (!s && !report_failure) report_failure = s.error();
            return s;
          });
      // Checked ahead of the result: an abort makes the vectorizer fail too, and wrapping that
      // failure in `path_error` would hide the sentinel from the caller.
      if (report_failure && is_sentinel(*report_failure)) return err(*report_failure);
      if (!result) return err(path_error("index.error.video_vectorization_failed", media, result.error()));
      stage_logger->complete();
      scene = std::move(*result);
    }
    // Takes the first ten representative frames at most, and copies their paths now because
    // `scene` is moved from before video understanding runs.
    for (std::size_t i = 0; i < scene.representative_keyframes.size() && i < 10; ++i) {
      understanding_frames.push_back(scene.representative_keyframes[i].image_path);
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    kIndexRunLog.debug(
        "Video scene vectorization completed: media_id={}, shots={}, keyframes={}, dimension={}, elapsed_ms={}",
        media_id, scene.shots.size(), scene.keyframes.size(), scene.embedding_length, elapsed.count());

    std::vector<VideoFaceRow> face_rows;
    if (faces_ran) {
      kIndexRunLog.debug("Starting face detection and embedding: media_id={}, keyframes={}", media_id,
                         scene.keyframes.size());
      const auto face_started = std::chrono::steady_clock::now();
      if (!req.analyzers.faces) {
        return err(path_error("index.error.face_vectorization_failed", media, unavailable("Face recognition")));
      }
      std::vector<FaceKeyframe> keyframes;
      // Faces are searched at the times of the key frames, so the pass gets just their shot, pts
      // and time stamp.
      for (const auto& k : scene.keyframes) keyframes.push_back({k.shot_index, k.pts, k.timestamp_ms});
      std::optional<std::string> report_failure;
      auto rows = video_face_rows(
          *req.analyzers.faces, keyframes, req.ffmpeg, file, root / ".brelvo" / "face", std::to_string(media_id),
          [&](std::uint64_t done, std::uint64_t total) -> Status {
            // Covers 107 to 207. With 3 of 8 frames done, 300 / 8 gives 37 and the report is 144.
            // With a total of 0 nothing is left to do, so the pass counts as finished at 207,
            // which also avoids dividing by zero.
            std::uint32_t units = 207;
            if (total != 0) {
              // Multiplying a very large `done` by 100 would wrap around, so it is pinned to the
              // maximum first; the cap at 100 below then holds.
              std::uint64_t scaled = done > UINT64_MAX / 100 ? UINT64_MAX : done * 100;
              units = 107 + static_cast<std::uint32_t>(std::min<std::uint64_t>(scaled / total, 100));
            }
            auto s = report_file_progress(ctx, units, locales::message("index.progress.embedding_video_faces"));
            if (!s && !report_failure) report_failure = s.error();
            return s;
          });
      if (report_failure && is_sentinel(*report_failure)) return err(*report_failure);
      if (!rows) return err(path_error("index.error.face_vectorization_failed", media, rows.error()));
      face_rows = std::move(*rows);
      // Collected for the log line; the stored cluster count comes from `face_occurrences_of`.
      std::set<std::uint32_t> clusters;
      for (const auto& r : face_rows) clusters.insert(r.cluster_id);
      kIndexRunLog.debug(
          "Face detection, embedding, and clustering completed: media_id={}, occurrences={}, clusters={}, "
          "elapsed_ms={}",
          media_id, face_rows.size(), clusters.size(),
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - face_started)
              .count());
    } else {
      kIndexRunLog.debug(
          "Skipped face detection and recognition because automatic face recognition is disabled: "
          "media_id={}",
          media_id);
    }

    // The three counts and the list of kept frames are read here because `scene` is given away to
    // `video_vector_rows` below.
    const std::size_t shot_count = scene.shots.size();
    const std::size_t keyframe_count = scene.keyframes.size();
    const std::size_t dimension = scene.embedding_length;
    std::set<fs::path> kept_frames;
    for (const auto& k : scene.keyframes) kept_frames.insert(k.image_path);
    // Representative frames are kept by path as well, as they are read again by video
    // understanding later in this run.
    for (const auto& k : scene.representative_keyframes) kept_frames.insert(k.image_path);
    auto [shot_rows, keyframe_rows] = video_vector_rows(std::move(scene));
    kIndexRunLog.debug("Persisting video scene vectors: media_id={}, shots={}, keyframes={}", media_id,
                       shot_rows.size(), keyframe_rows.size());
    {
      auto t = IndexStepTimer::start(media, "store_video_scene_vectors");
      // Stored before the unlisted images are removed: if the store fails, the run returns here
      // and the image files that the old rows may name are still in place.
      BRELVO_CHECK(models::video_shots::replace_video_shots(vectors, media_id, shot_rows, keyframe_rows));
      t.complete();
    }
    remove_unlisted_scene_frames(frames_dir, kept_frames);
    BRELVO_CHECK(report(106, "index.progress.storing_video_scene_vectors"));

    if (faces_ran) {
      kIndexRunLog.debug("Persisting face vectors: media_id={}, occurrences={}", media_id, face_rows.size());
      // `faces_ran` guarantees that the recognizer is set, because the face pass above returns an
      // error without one. The recognizer's model goes along with the rows.
      const FaceOccurrences occurrences =
          face_occurrences_of(std::move(face_rows), req.analyzers.faces->recognizer_model());
      std::size_t stored = 0;
      {
        auto t = IndexStepTimer::start(media, "store_face_vectors");
        BRELVO_TRY(stored, models::face_embeddings::replace_video_face_occurrences(vectors, media_id, occurrences.rows));
        t.complete();
      }
      BRELVO_CHECK(report(208, "index.progress.storing_video_face_vectors"));
      kIndexRunLog.debug("Video face vectors persisted: media_id={}, occurrences={}", media_id, stored);
      record.metadata["video_scene_frames_dir"] = display_path(frames_dir);
      record.metadata["video_scene_shot_count"] = std::to_string(shot_count);
      record.metadata["video_scene_keyframe_count"] = std::to_string(keyframe_count);
      record.metadata["video_scene_vector_dimension"] = std::to_string(dimension);
      record.metadata["video_face_count"] = std::to_string(stored);
      record.metadata["video_face_cluster_count"] = std::to_string(occurrences.clusters);
      record.metadata["video_face_clusters_dir"] = display_path(root / ".brelvo" / "face");
    }
  }

  // The last unit used so far: 5 for a sound file, 106 for a video, 208 for a video with faces
  // asked for. It goes by `faces_wanted`, so a skipped face step makes the progress jump ahead
  // instead of ending short of the total.
  std::uint32_t sound_base = !is_video ? 5 : faces_wanted ? 208 : 106;
  if (req.analyze_sound_events && has_audio) {
    // Has to precede the `missing_model` call below, which dereferences the analyzer.
    if (!req.app || !req.analyzers.sound_events) {
      return err(locales::message("soundevents.error.sidecar_unavailable"));
    }
  }
  bool sound_events_run = req.analyze_sound_events && has_audio;
  if (sound_events_run) {
    if (auto missing = req.analyzers.sound_events->missing_model()) {
      note_skipped(kSoundEventsStep, *missing);
      // Reports the end of the pass, so the next step finds the progress where it expects it.
      BRELVO_CHECK(report(sound_base + 100, "index.progress.step_skipped"));
      sound_events_run = false;
    }
  }
  if (sound_events_run) {
    kIndexRunLog.debug("Starting sound-event analysis: media_id={}, audio={}", media_id, display_path(wav));
    const auto started = std::chrono::steady_clock::now();
    auto& se = *req.analyzers.sound_events;
    PassReporter sub(ctx, sound_base);
    std::size_t returned = 0;
    // Called on the spot: the early returns of the macros leave only this lambda, and their error
    // is given its path and message below.
    auto analysis = [&]() -> Status {
      BRELVO_TRY(fs::path model, se.find_soundevents_model());
      const analysis::SoundEventOptions options{};
      BRELVO_CHECK(se.validate_options(options));
      sub(5, locales::message("soundevents.progress.loading_audio"));
      // The windows are counted for the closing label; the recognition itself opens the wav again
      // by path.
      BRELVO_TRY(analysis::WavWindows windows, se.wav_duration_and_windows(wav, options));
      sub(15, locales::message("soundevents.progress.loading_model"));
      BRELVO_TRY(auto events, se.recognize(*req.app, wav, options, model));
      returned = events.size();
      // Sent after recognition is over, so current and total are the same: 12 windows show as 12
      // of 12, running from 0.00 to the full length.
      sub(95, locales::message_with_args("soundevents.progress.analyzing_window",
                                         {{"current", std::to_string(windows.window_count)},
                                          {"total", std::to_string(windows.window_count)},
                                          {"start", "0.00"},
                                          {"end", fmt::format("{:.2f}", windows.duration_seconds)}}));
      sub(98, locales::message("soundevents.progress.saving"));
      BRELVO_CHECK(models::soundevents::replace_video_sound_events(content, media_id, events));
      sub(100, locales::message("soundevents.progress.completed"));
      return ok_status();
    }();
    // Looked at before the analysis result and returned as it is, so a sentinel reaches the caller
    // unwrapped even when the analysis failed as well.
    if (sub.failure()) return err(*sub.failure());
    if (!analysis) return err(path_error("index.error.sound_event_analysis_failed", media, analysis.error()));
    record.metadata["sound_event_count"] = std::to_string(returned);
    kIndexRunLog.debug(
        "Sound-event analysis completed: media_id={}, events={}, elapsed_ms={}", media_id, returned,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  }

  // Goes by the request, not by whether sound events ran: a video with faces and sound events
  // asked for starts its emotions at 308, even if both were skipped.
  const std::uint32_t emotion_base = sound_base + (req.analyze_sound_events ? 100 : 0);
  if (req.recognize_speaker_emotions && has_audio) {
    std::vector<models::vads::StoredVadRecord> vads;
    {
      auto t = IndexStepTimer::start(media, "load_voice_activity_for_emotion");
      // Reads the spans back instead of using `spans`, because the emotions are written to the
      // stored records.
      BRELVO_TRY(vads, models::vads::list_video_vads(content, media_id));
      t.complete();
    }
    bool emotions_run = false;
    // Without speech there is nothing to recognise, so the step ends with a count of "0" and needs
    // neither the app nor a model. That is why this test comes before the one for the analyzer.
    if (vads.empty()) {
      BRELVO_CHECK(report(emotion_base + 100, "emotion.progress.empty_vads"));
      record.metadata["emotion_vad_count"] = "0";
    } else {
      if (!req.app || !req.analyzers.emotions) return err(locales::message("emotion.error.sidecar_unavailable"));
      emotions_run = true;
      if (auto missing = req.analyzers.emotions->missing_model()) {
        note_skipped(kEmotionsStep, *missing);
        BRELVO_CHECK(report(emotion_base + 100, "index.progress.step_skipped"));
        emotions_run = false;
      }
    }
    if (emotions_run) {
      kIndexRunLog.debug("Starting speaker-emotion analysis: media_id={}, vads={}, audio={}", media_id, vads.size(),
                         display_path(wav));
      const auto started = std::chrono::steady_clock::now();
      auto& em = *req.analyzers.emotions;
      PassReporter sub(ctx, emotion_base);
      std::vector<models::vads::StoredVadRecord> results;
      auto analysis = [&]() -> Status {
        BRELVO_TRY(fs::path model, em.find_emotion_model());
        BRELVO_CHECK(em.validate_audio(wav));
        // Checks the whole list before the model is started, so one unusable span fails the step
        // early and not halfway through.
        for (const auto& v : vads) BRELVO_CHECK(em.validate_vad(v));
        sub(5, locales::message("emotion.progress.loading_audio"));
        sub(15, locales::message("emotion.progress.loading_model"));
        BRELVO_TRY(results, em.recognize(*req.app, wav, vads, model));
        sub(95,
            locales::message_with_args("emotion.progress.analyzing_segment", {{"current", std::to_string(vads.size())},
                                                                              {"total", std::to_string(vads.size())}}));
        sub(100, locales::message("emotion.progress.completed"));
        return ok_status();
      }();
      if (sub.failure()) return err(*sub.failure());
      if (!analysis) return err(path_error("index.error.emotion_analysis_failed", media, analysis.error()));
      // Comes after both failure checks, so a refused report or a failed analysis leaves the
      // stored emotions as they were.
      BRELVO_TRY(std::int64_t updated, models::vads::update_vad_emotion_analysis(content, media_id, results));
      record.metadata["emotion_vad_count"] = std::to_string(updated);
      kIndexRunLog.debug(
          "Speaker-emotion analysis completed: media_id={}, vads={}, elapsed_ms={}", media_id, updated,
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    }
  }

  if (is_video && req.video_understanding) {
    // Starts one unit past the last step asked for: 107 without extras, 209 with faces, 309 with
    // faces and sound events. Like the other bases it follows the request, not what ran.
    const std::uint32_t base = 107 + (faces_wanted ? 102 : 0) + (req.analyze_sound_events ? 100 : 0) +
                               (req.recognize_speaker_emotions ? 100 : 0);
    std::optional<analysis::MissingModel> missing;
    // A null analyzer leaves `missing` empty and is reported as an error below, but only when
    // there are frames to look at.
    if (req.analyzers.understanding) missing = req.analyzers.understanding->missing_model();
    if (missing) {
      note_skipped(kVideoUnderstandingStep, *missing);
    } else if (understanding_frames.empty()) {
      kIndexRunLog.warn(
          "Skipped file-level video understanding because no representative keyframes were available: "
          "media_id={}",
          media_id);
    } else {
      FileVideoUnderstanding understanding;
      {
        auto t = IndexStepTimer::start(media, "generate_video_understanding");
        if (!req.analyzers.understanding) {
          return err(path_error("index.error.video_understanding_failed", media, unavailable("Video understanding")));
        }
        PassReporter sub(ctx, base);
        const std::string label = locales::message("index.progress.understanding_video");
        // Scales the percentage to 24 units: 50 percent is reported as base + 12. Values over 100
        // are capped first.
        auto result = req.analyzers.understanding->comprehend_file_video_frames_with_progress(
            understanding_frames, [&](std::uint32_t pct) { sub(std::min<std::uint32_t>(pct, 100) * 24 / 100, label); });
        if (!result) return err(path_error("index.error.video_understanding_failed", media, result.error()));
        if (sub.failure()) return err(*sub.failure());
        t.complete();
        understanding = std::move(*result);
      }
      kIndexRunLog.debug("Video understanding result: media_id={}, file={}, json={}", media_id, file_path_text,
                         json::write_record(understanding));
      auto t = IndexStepTimer::start(media, "store_video_understanding");
      BRELVO_CHECK(models::media_files::save_media_visual_understanding(content, understanding, media_id));
      t.complete();
    }
  }

  // Subtitles embedded by a model no longer in use are found by meaning
  // again once embedded with this one. A failure here loses nothing: the old
  // vectors stay, the search says why it leaves them out.
  if (req.subtitle_encoder) {
    auto refreshed = refresh_other_model_subtitles(content, vectors, req.workspace_id, media_id, *req.subtitle_encoder);
    if (!refreshed) kIndexRunLog.warn("Subtitles of {} not embedded again: {}", file_path_text, refreshed.error());
  }

  // Counts skipped steps only. A silent video has a "not applicable" note and still reads
  // "completed"; one missing model is enough for "partially_completed".
  const bool any_skipped =
      std::any_of(state.notes.begin(), state.notes.end(), [](const IndexStepNote& n) { return n.state == kStepSkipped; });
  record.metadata["index_status"] = std::string(any_skipped ? kIndexStatusPartiallyCompleted : kIndexStatusCompleted);
  if (!state.notes.empty()) record.metadata[std::string(kIndexStepNotesKey)] = json::write_record(state.notes);
  // `now` was taken when the run began to write, so this is the time stamp shared by the run's
  // rows and not the moment the last step ended.
  record.metadata[std::string(kIndexCompletedAtKey)] = std::to_string(now);
  // The store that makes the run count: it brings the new status, the derived paths and the fresh
  // size and modification time held back by the base store.
  BRELVO_CHECK(store_metadata(content, record, media, "finalize_media_metadata", now));
  // A failure after this line, in the search document or the last report, returns an error but
  // leaves the final metadata in place; settling would overwrite a finished index.
  state.finalized = true;
  // Old files go after the final store, when the row names the new ones. Paths that are still in
  // use are passed as `current`, as an earlier path can equal the new one.
  if (state.previous) {
    std::vector<fs::path> earlier;
    std::vector<fs::path> current;
    for (const char* key : {"derived_audio_path", "peaks_json_path"}) {
      if (auto it = state.previous->find(key); it != state.previous->end()) earlier.emplace_back(it->second);
    }
    if (record.derived_audio_path) current.push_back(*record.derived_audio_path);
    if (record.peaks_json_path) current.push_back(*record.peaks_json_path);
    std::optional<fs::path> frames_dir;
    if (is_video) frames_dir = video_scene_frames_output_dir(root, media_id, media);
    remove_earlier_derived_files(root, media_id, frames_dir, earlier, current);
  }
  {
    auto t = IndexStepTimer::start(media, "update_media_search_index");
    BRELVO_CHECK(upsert_media_search_document(vectors, req.workspace_id, req.workspace_name, record));
    t.complete();
  }
  // The total comes from the same switches as the bases above. A step added to this function has
  // to be added to that count as well, or the last report will not match the end of the scale.
  BRELVO_CHECK(report(index_steps_for_media_type(f.media_type, req.recognize_faces, req.video_understanding,
                                                 req.analyze_sound_events, req.recognize_speaker_emotions),
                      "index.progress.finalized_media_search_index"));
  BRELVO_TRY(IndexRunOutcome done, outcome(record, existing.has_value()));
  // The outcome names skipped steps only; a step that does not apply is recorded in the metadata
  // but not handed on.
  for (const IndexStepNote& n : state.notes) {
    if (n.state == kStepSkipped) done.file.skipped_steps.push_back(n);
  }
  return done;
}

}  // namespace

// Makes the `WorkspaceFile` that both index runs take. The three callbacks supply the wording for
// a root that does not resolve, a file that does not resolve and a file outside the root.
Result<brelvo::workspace::WorkspaceFile> checked_index_file(const fs::path& workspace_root, const fs::path& media) {
  brelvo::workspace::WorkspaceFile::Refusals refusals;
  refusals.root_unresolved = [](const fs::path& root, const std::string& e) {
    return path_error("index.error.resolve_workspace_directory_failed", root, e);
  };
  refusals.file_unresolved = [](const fs::path& given, const std::string& e) {
    return path_error("index.error.resolve_media_file_failed", given, e);
  };
  refusals.outside = [](const fs::path& file, const fs::path&) {
    return locales::message_with_args("index.error.media_file_outside_workspace", {{"path", display_path(file)}});
  };
  return brelvo::workspace::WorkspaceFile::inside(workspace_root, media, refusals);
}

std::string index_failure_message(const fs::path& file, std::string error) {
  std::error_code ec;
  // Looks at the entry itself without following a link, so a link whose target is gone counts as
  // present. Only "not found" replaces the message; if the state cannot be determined, the
  // original error stays.
  if (fs::symlink_status(file, ec).type() != fs::file_type::not_found) return error;
  return locales::message_with_args("index.error.media_file_missing", {{"path", display_path(file)}});
}

Result<IndexRunOutcome> index_media_file_inner(const brelvo::workspace::WorkspaceFile& file,
                                               const IndexMediaFileRequest& req, const IndexProgressContext& ctx) {
  FullRunState state;
  auto result = full_index_steps(file, req, ctx, state);
  // The one place where a full run is settled, whatever step it stopped in. The result is returned
  // unchanged, so sentinels and messages reach the caller as the steps produced them.
  if (!result && !state.finalized) settle_stopped_run(*req.content_db, state, result.error());
  return result;
}

Result<IndexRunOutcome> index_media_file_lightweight(const brelvo::workspace::WorkspaceFile& file,
                                                     const LightweightIndexRequest& req,
                                                     const IndexProgressContext& ctx) {
  // An existing row is left with its old metadata until the final store, so a light run that stops
  // halfway does not change how the file reads.
  const fs::path& root = file.root();
  const db::Pool& content = *req.content_db;
  auto report = [&](std::uint32_t units, std::string_view key) {
    return report_file_progress(ctx, units, locales::message(key));
  };
  BRELVO_TRY(ResolvedFile f, resolve_file(file));
  const fs::path& media = f.media_path;
  BRELVO_TRY(media_probe::MediaProbe probe, probe_file(media, ctx));
  BRELVO_CHECK(report(1, "index.progress.probed_media_metadata"));
  // The verdict is kept and acted on further down: a sound file without a stream must first get
  // its row and metadata, so that the failure has a record.
  const Status audio = require_audio_stream(probe, media, f.media_type);
  const bool has_audio = !probe.audio_streams.empty();

  const std::optional<double> duration_s = duration_seconds(probe);
  const std::optional<double> audio_s = audio_duration_seconds(probe);
  const std::optional<std::string> mime = infer_mime_type(f.media_type, f.extension);
  const std::string file_path_text = display_path(media);
  BRELVO_TRY(std::optional<std::int64_t> existing, load_existing(content, f, file_path_text));
  // A full index that describes the file as it is now (a file renamed away
  // and back, or moved out of the workspace and in again) stays: the light
  // one would take its shots, speech and search document out of view. A
  // file changed since is indexed lightly as any other.
  if (existing) {
    BRELVO_TRY(const auto stored, indexed_metadata(content, *existing));
    // Returns before the workspace check and the upsert, so the kept index is not written to at
    // all.
    if (stored && full_index_of_file_as_it_is(*stored, f)) {
      kIndexRunLog.info("{} is fully indexed as it is; its record is kept", file_path_text);
      // Built just to shape the outcome and not stored. The probe can be moved because this branch
      // returns.
      MediaIndexRecord kept = build_index_record(*existing, f.relative_path, f.media_type, f.file_name, f.extension,
                                                 mime, std::move(probe), static_cast<std::int64_t>(f.size),
                                                 modified_seconds(f), std::nullopt, std::nullopt);
      if (auto it = stored->find("derived_audio_path"); it != stored->end() && !it->second.empty()) {
        kept.derived_audio_path = fs::path(it->second);
      }
      // Reports the full number of units at once, as the steps in between are not run.
      BRELVO_CHECK(report(kLightweightIndexUnits, "index.progress.stored_base_media_metadata"));
      return outcome(kept, true);
    }
  }
  BRELVO_CHECK(ensure_workspace(content, media, req.workspace_id, req.workspace_name, root));
  const std::int64_t now = unix_now();
  BRELVO_TRY(std::int64_t media_id, upsert_media(content, f, req.workspace_id, file_path_text, mime, probe.duration_ms,
                                                 "workspace_lightweight_index", now));
  // The probe is moved here; its durations, audio verdict and `has_audio` were taken above for
  // that reason.
  MediaIndexRecord record =
      build_index_record(media_id, f.relative_path, f.media_type, f.file_name, f.extension, mime, std::move(probe),
                         static_cast<std::int64_t>(f.size), modified_seconds(f), std::nullopt, std::nullopt);
  // Read before this run writes any metadata, as the base line for the comparison near the end.
  BRELVO_TRY(const std::string status_before, stored_index_status(content, media_id));
  // A new row gets its "in_progress" status at once: a row without one would
  // read as completely indexed if the run stopped before its end.
  InProgressRowGuard row_guard(content, media_id);
  // An existing row is passed over: writing the base metadata now would take its earlier index out
  // of view before there is a new one.
  if (!existing) BRELVO_CHECK(store_metadata(content, record, media, "store_base_media_metadata", now));
  // A sound file without an audio stream is broken: the metadata is stored,
  // the row marked failed, and the reason says why. A video without sound
  // has nothing to extract or draw: it completes with its audio steps marked
  // as not applying.
  BRELVO_CHECK(audio);
  record.metadata["index_status"] = std::string(kIndexStatusLightweightCompleted);
  record.metadata["index_mode"] = "lightweight";
  if (!has_audio) {
    kIndexRunLog.info("No audio stream in {}: the audio steps do not apply", file_path_text);
    record.metadata[std::string(kIndexStepNotesKey)] = json::write_record(std::vector<IndexStepNote>{no_audio_note()});
    BRELVO_CHECK(report(3, "index.progress.no_audio_track"));
  } else {
    // A sound file is read directly for its peaks and gets no derived audio; a video's peaks are
    // drawn from the extracted wav.
    fs::path peaks_source = media;
    if (f.media_type == "video") {
      // Formed from the root and the media path, without the media id that the full run's wav path
      // uses.
      const fs::path wav = lightweight_derived_audio_output_path(root, media);
      auto t = IndexStepTimer::start(media, "extract_audio_track");
      BRELVO_CHECK(extract_audio_track(req.ffmpeg, file, wav, audio_s));
      t.complete();
      record.derived_audio_path = wav;
      peaks_source = wav;
    }
    // Sent for sound files too, although nothing was extracted, so both kinds go through the same
    // units.
    BRELVO_CHECK(report(2, "index.progress.extracted_video_audio_track"));
    {
      auto t = IndexStepTimer::start(media, "generate_waveform_peaks");
      BRELVO_TRY(fs::path peaks,
                 generate_waveform_peaks_json(req.ffmpeg, peaks_source, waveform_output_dir(root), duration_s));
      t.complete();
      record.peaks_json_path = peaks;
    }
    BRELVO_CHECK(report(3, "index.progress.generated_waveform_peaks"));
  }
  // A full index of the file that ended while this run went on (one queued
  // as the workspace opened, say) keeps its record: the light one would take
  // the file's shots, speech and search document out of view.
  BRELVO_TRY(const std::string status_now, stored_index_status(content, media_id));
  // Both conditions are needed. "in_progress" before and "completed" now means that a full run
  // ended meanwhile, and its record stays. "completed" both times is the old index of a file that
  // has since changed, and the light one replaces it.
  if (is_full_index_status(status_now) && status_now != status_before) {
    kIndexRunLog.info("A full index of {} ended during its light index; its record is kept", file_path_text);
    // The row belongs to the other run's finished index, so the guard has nothing left to mark.
    row_guard.dismiss();
    BRELVO_CHECK(report(kLightweightIndexUnits, "index.progress.stored_base_media_metadata"));
    return outcome(record, existing.has_value());
  }
  BRELVO_CHECK(store_metadata(content, record, media, "finalize_media_metadata", now));
  // Dismissed after the store has succeeded; if the store fails, the guard still marks a new row
  // as failed. A refusal of the last report below no longer changes the row.
  row_guard.dismiss();
  BRELVO_CHECK(report(kLightweightIndexUnits, "index.progress.stored_base_media_metadata"));
  return outcome(record, existing.has_value());
}

}  // namespace brelvo::indexing
