// The index runs that the front end starts directly, inside the command:
// one file in full, every video not yet completely indexed, or a list of
// files lightly. Progress goes out as "workspace-index-progress".
#include <chrono>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "commands/workspace/views.hpp"
#include "common/text.hpp"
#include "core/ffmpeg/ffmpeg_binary.hpp"
#include "core/indexing/index_plan.hpp"
#include "core/indexing/index_run.hpp"
#include "core/indexing/progress_event.hpp"
#include "core/indexing/step_timing.hpp"
#include "core/indexing/workspace_record.hpp"
#include "core/workspace/workspace_paths.hpp"
#include "locales/locales.hpp"
#include "models/db/database.hpp"
#include "models/db/schemas.hpp"
#include "models/db/vec_db.hpp"

namespace fs = std::filesystem;
namespace ix = brelvo::indexing;

namespace brelvo::commands::workspace {
namespace {

// Phase name for the per-step events of a lightweight run; the front end sees this text, so it is
// part of the event format.
constexpr std::string_view kPhaseLightweight = "lightweight_indexing";

std::string path_message(std::string_view key, const fs::path& path) {
  return locales::message_with_args(key, {{"path", shown(path)}});
}
std::string path_error_message(std::string_view key, const fs::path& path, std::string_view error) {
  return locales::message_with_args(key, {{"path", shown(path)}, {"error", std::string(error)}});
}

// Clamps instead of wrapping, as event and result counts are 32-bit: 3,000,000,000 becomes
// 2,147,483,647, where a plain cast would give a negative number.
std::int32_t saturating_i32(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
             ? std::numeric_limits<std::int32_t>::max()
             : static_cast<std::int32_t>(v);
}

// Without a lent analysis the run gets a default set of analyzers. The set carries plain pointers
// owned by `ctx.analysis`, so the context must outlive the run.
ix::analysis::Analyzers analyzers_of(const ViewContext& ctx) {
  return ctx.analysis ? ctx.analysis->analyzers : ix::analysis::Analyzers{};
}

// The two pools a full single-file run works with, kept together so they can be returned as one
// and closed as a pair.
struct Databases {
  db::Pool content;
  db::Pool vectors;
};

Result<Databases> open_databases(const ActiveWorkspace& ws, const fs::path& root) {
  // Applies the content schema first; the pool that the run uses is opened separately further
  // down, once both files have their schemas.
  BRELVO_CHECK(db::open_database_with_schema(ws.content_db, db::content_schema_sql()));
  // Has to come before the vector database is opened: its schema relies on the sqlite-vec
  // extension, and SQLite cannot create tables of a module it does not know.
  BRELVO_CHECK(vec_db::ensure_sqlite_vec_extension_registered());
  BRELVO_CHECK(db::open_database_with_schema(ws.vector_db, vec_db::vector_schema_sql()));
  BRELVO_TRY(db::Pool content, ix::open_index_database(ws.content_db));
  BRELVO_TRY(db::Pool vectors, ix::open_index_database(ws.vector_db));
  // Needs the open content pool, and makes sure the workspace has its row before any file is
  // indexed under that id.
  BRELVO_CHECK(ix::ensure_workspace_record(content, ws.record.id, ws.record.name, root));
  return Databases{std::move(content), std::move(vectors)};
}

// Turns the lightweight run's per-file reports into "lightweight_indexing"
// events: the step's own name as the label, the joined path as the file.
class LightweightStepSink final : public ix::IndexProgressSink {
 public:
  // Keeps references to the outer sink and the counters, so both must outlive this object. Reading
  // the counters through a reference means that an event shows the totals as they stand when it is
  // sent.
  LightweightStepSink(ix::IndexProgressSink& out, const ix::BatchCounters& counters, std::uint64_t base,
                      std::string path)
      : out_(out), counters_(counters), base_(base), path_(std::move(path)) {}

  Status report(const ix::IndexProgressEvent& event) override {
    static constexpr std::string_view kSteps[] = {"probe_media", "prepare_audio", "generate_waveform",
                                                  "persist_media_index"};
    // Recovers the step within the current file from the batch-wide count: with a base of 8 and 10
    // completed units, the step is 2 and the label "prepare_audio". The subtraction is unsigned,
    // so a count below the base wraps to a huge number and falls outside the range tested next.
    const std::uint64_t step = static_cast<std::uint64_t>(event.completed_steps) - base_;
    // Steps 1 to 4 map to the names above; anything else takes the last name, which keeps the
    // array index in bounds. The names go out as they are, without a locale lookup.
    const std::string label(step >= 1 && step <= 4 ? kSteps[step - 1] : std::string_view("persist_media_index"));
    // Rebuilds the event instead of forwarding it: phase, totals and file path come from the
    // batch, and media type and message are left empty. Adding the step back onto the base
    // restores the batch-wide count.
    return out_.report(ix::build_index_progress_event(
        event.workspace_id, kPhaseLightweight, counters_.discovered, counters_.indexed, counters_.failed,
        counters_.total_steps, saturating_i32(base_ + step), path_, std::nullopt, label, std::nullopt));
  }
  // Passed straight through, so a stop requested at the outer sink also reaches the run behind
  // this one.
  Status check() override { return out_.check(); }

 private:
  ix::IndexProgressSink& out_;
  const ix::BatchCounters& counters_;
  std::uint64_t base_;
  std::string path_;
};

}  // namespace

// The values are matched to the struct's members by position, not by name, so this list must keep
// the order in which the members are declared.
IndexRunSettings configured_index_run_settings(const AppContext& app) {
  return {brelvo::workspace::configured_video_vectorization_model(app),       brelvo::workspace::configured_auto_recognize_faces(app),
          brelvo::workspace::configured_auto_video_understanding(app),        brelvo::workspace::configured_auto_analyze_sound_events(app),
          brelvo::workspace::configured_auto_recognize_speaker_emotions(app), brelvo::workspace::configured_scene_detection_sample_fps(app)};
}

Result<fs::path> canonical_workspace_root(const ActiveWorkspace& ws) {
  const fs::path stored(ws.record.local_path);
  std::error_code ec;
  // Resolving links needs the folder to exist, so a workspace whose folder was moved or removed
  // fails here with a message naming the stored path.
  fs::path root = fs::canonical(stored, ec);
  if (ec) return err(path_error_message("index.error.resolve_workspace_directory_failed", stored, ec.message()));
  // A failed query also gives false, so an unreadable entry gets the same message as a plain file;
  // `ec` is passed to avoid an exception.
  if (!fs::is_directory(root, ec)) return err(path_message("index.error.workspace_path_not_directory", root));
  return root;
}

Result<ix::BatchIndexResult> create_workspace_file_index(const ViewContext& ctx, std::int32_t workspace_id,
                                                         std::string_view relative_path) {
  // The model directory is brought up to date before the settings are read, since the choice of
  // model is one of them. The callback has nothing to do here and ignores its argument.
  brelvo::workspace::synchronize_local_model_directory(ctx.app, [](const std::optional<fs::path>&) {});
  BRELVO_TRY(ActiveWorkspace ws, load_active_workspace(ctx, workspace_id));
  // Settings are read once, up front, so a change made during the run does not affect it.
  const IndexRunSettings settings = configured_index_run_settings(ctx.app);
  ix::EventEmitterProgressSink sink(ctx.app);
  return index_workspace_file(ctx, ws, relative_path, settings, sink);
}

// Checks the file, indexes it and reports its progress. Failures before the first event are
// returned with no event sent; a failure of the index step itself is sent as an event and then
// also returned as the error.
Result<ix::BatchIndexResult> index_workspace_file(const ViewContext& ctx, const ActiveWorkspace& ws,
                                                  std::string_view relative_path, const IndexRunSettings& settings,
                                                  ix::IndexProgressSink& sink) {
  // A NUL byte would end the path early in the system calls, so that a different file from the one
  // named could be opened; such a path is refused before it is joined.
  BRELVO_CHECK(brelvo::workspace::refuse_nul_in_path(relative_path));
  const std::int32_t workspace_id = ws.record.id;
  const fs::path stored(ws.record.local_path);
  BRELVO_TRY(const brelvo::workspace::WorkspaceFile media, ix::checked_index_file(stored, stored / fs::path(std::string(relative_path))));
  const fs::path& root = media.root();
  const fs::path& file = media.path();
  std::error_code ec;
  // A missing file, a folder or a failed query all give false and share one message.
  if (!fs::is_regular_file(file, ec)) return err(path_message("index.error.media_file_missing", file));
  auto media_type = ix::detect_media_type(ix::file_extension(file));
  if (!media_type) return err(path_message("index.error.unsupported_media_file", file));
  // Looked up before the databases are opened and before any event, so a machine without ffmpeg
  // gets a plain error and no half-started progress.
  BRELVO_TRY(fs::path ffmpeg, ffmpeg::find_ffmpeg_binary());

  // The number of steps depends on the media type and the optional analyses switched on. The same
  // total serves the events sent here and the progress context below, so both count towards the
  // same end.
  const auto total = static_cast<std::int32_t>(ix::index_steps_for_media_type(
      *media_type, settings.faces, settings.understanding, settings.sound_events, settings.emotions));
  const std::string rel(relative_path);
  // Fills in what is constant for this run, such as a discovered count of 1, and translates the
  // label key. It returns the sink's status, so through the checks around the calls a sink that
  // reports an error ends the run.
  auto emit = [&](std::string_view phase, std::int32_t indexed, std::int32_t failed, std::int32_t completed,
                  std::optional<std::string> path, std::optional<std::string> type, std::string_view label,
                  std::optional<std::string> message) {
    return sink.report(ix::build_index_progress_event(workspace_id, phase, 1, indexed, failed, total, completed,
                                                      std::move(path), std::move(type), locales::message(label),
                                                      std::move(message)));
  };
  BRELVO_CHECK(emit(ix::kPhaseStarted, 0, 0, 0, rel, *media_type, "index.progress.preparing_media_file", std::nullopt));
  // Opened after the started event, so the front end already shows activity while schemas are
  // applied.
  BRELVO_TRY(Databases dbs, open_databases(ws, root));
  BRELVO_CHECK(
      emit(ix::kPhaseFileStarted, 0, 0, 0, rel, *media_type, "index.progress.preparing_file_index", std::nullopt));

  ix::IndexMediaFileRequest run;
  // The request borrows both pools by address; they must stay open and in place until the run has
  // returned.
  run.content_db = &dbs.content;
  run.vector_db = &dbs.vectors;
  run.workspace_id = ws.record.id;
  run.workspace_name = ws.record.name;
  run.ffmpeg = ffmpeg;
  run.scene_vector_model = settings.scene_vector_model;
  run.app = &ctx.app;
  run.scene_sample_fps = settings.sample_fps;
  run.recognize_faces = settings.faces;
  run.video_understanding = settings.understanding;
  run.analyze_sound_events = settings.sound_events;
  run.recognize_speaker_emotions = settings.emotions;
  run.analyzers = analyzers_of(ctx);
  // Stays null without a lent analysis, in step with the default analyzers set above.
  run.subtitle_encoder = ctx.analysis ? ctx.analysis->subtitle_encoder : nullptr;
  ix::IndexProgressContext progress;
  progress.sink = &sink;
  progress.workspace_id = workspace_id;
  progress.file_total_units = static_cast<std::uint32_t>(total);
  progress.current_file_path = rel;
  progress.current_media_type = *media_type;

  // Declared outside the block because it is read after the timing scope has ended; the starting
  // error is a placeholder that the assignment below replaces.
  Result<ix::IndexRunOutcome> outcome = err(std::string());
  {
    // Must be alive both while the file is indexed and when the summary is logged, as the summary
    // reads the step times from it. The block ends it right afterwards.
    ix::IndexStepDurationScope scope;
    const auto start = std::chrono::steady_clock::now();
    outcome = ix::index_media_file_inner(media, run, progress);
    ix::log_index_step_duration_summary(file, start, scope, outcome.ok());
  }
  ix::BatchIndexResult result;
  result.workspace_id = workspace_id;
  result.discovered_count = 1;
  if (outcome) {
    // One file gives one success, counted a second time as updated if the index already knew the
    // file and as created if not.
    result.indexed_count = 1;
    (outcome->existed ? result.updated_count : result.created_count) = 1;
    result.items.push_back(outcome->file);
    // Uses the path and type from the indexed record, whereas the failure branch has no record and
    // falls back on the requested path and the detected type.
    BRELVO_CHECK(emit(ix::kPhaseFileCompleted, 1, 0, total, outcome->file.relative_path, outcome->file.media_type,
                      "index.progress.indexed_media_file", std::nullopt));
  } else {
    result.failed_count = 1;
    std::string message = ix::index_failure_message(file, outcome.error());
    // Copies the message before the event below moves it away; the other way round, the stored
    // failure would lose its text.
    result.failures.push_back({rel, message});
    // Reports the full total as completed even though the file failed, so the progress display
    // still reaches its end.
    BRELVO_CHECK(emit(ix::kPhaseFileFailed, 0, 1, total, rel, *media_type, "index.progress.index_step_failed",
                      std::move(message)));
  }
  // Both pools are closed before the final event, so a listener that reads the databases on
  // completion does not meet this run's connections.
  dbs.content.close();
  dbs.vectors.close();
  BRELVO_CHECK(emit(ix::kPhaseCompleted, result.indexed_count, result.failed_count, total, rel, std::nullopt,
                    "index.progress.index_complete", std::nullopt));
  // With a single file a failure is the whole outcome, so the recorded message becomes the
  // command's error. The batch runs differ here: they can return failures inside a result.
  if (result.failed_count > 0) {
    if (result.failures.empty()) return err(locales::message("index.error.create_media_index_failed"));
    return err(result.failures.front().message);
  }
  return result;
}

Result<ix::BatchIndexResult> create_workspace_indexes(const ViewContext& ctx, std::int32_t workspace_id) {
  brelvo::workspace::synchronize_local_model_directory(ctx.app, [](const std::optional<fs::path>&) {});
  BRELVO_TRY(ActiveWorkspace ws, load_active_workspace(ctx, workspace_id));
  const IndexRunSettings settings = configured_index_run_settings(ctx.app);
  BRELVO_TRY(fs::path root, canonical_workspace_root(ws));
  ix::EventEmitterProgressSink sink(ctx.app);
  // Passing the root twice makes the folder to index the whole workspace; `index_workspace_folder`
  // also accepts a folder below it.
  return index_workspace_folder(ctx, ws, root, root, settings, sink);
}

// Gathers workspace, settings and analysis parts into one batch request. No database is opened
// here: the request carries their paths, unlike the single-file run, which passes open pools.
Result<ix::BatchIndexResult> index_workspace_folder(const ViewContext& ctx, const ActiveWorkspace& ws,
                                                    const fs::path& root, const fs::path& folder,
                                                    const IndexRunSettings& settings, ix::IndexProgressSink& sink) {
  ix::WorkspaceBatchRequest req;
  req.sink = &sink;
  req.scene_sample_fps = settings.sample_fps;
  req.workspace_id = ws.record.id;
  req.workspace_name = ws.record.name;
  // `workspace_root` is the workspace's own folder and `folder` is the part of it to index; they
  // are equal for a full run.
  req.workspace_root = root;
  req.folder = folder;
  req.content_db_path = ws.content_db;
  req.vector_db_path = ws.vector_db;
  req.scene_vector_model = settings.scene_vector_model;
  req.app = &ctx.app;
  req.recognize_faces = settings.faces;
  req.video_understanding = settings.understanding;
  req.analyze_sound_events = settings.sound_events;
  req.recognize_speaker_emotions = settings.emotions;
  req.analyzers = analyzers_of(ctx);
  req.subtitle_encoder = ctx.analysis ? ctx.analysis->subtitle_encoder : nullptr;
  // Given as a function, so the search for ffmpeg happens when the batch calls it, not while the
  // request is put together.
  req.locate_ffmpeg = [] { return ffmpeg::find_ffmpeg_binary(); };
  return ix::index_workspace_batch(req);
}

Result<ix::BatchIndexResult> create_workspace_lightweight_indexes(const ViewContext& ctx, std::int32_t workspace_id,
                                                                  const std::vector<std::string>& relative_paths) {
  // No model synchronisation and no settings are needed, because the lightweight request has no
  // analyzers, models or switches.
  BRELVO_TRY(ActiveWorkspace ws, load_active_workspace(ctx, workspace_id));
  ix::EventEmitterProgressSink emitter(ctx.app);
  return lightweight_index_workspace_files(ws, relative_paths, emitter);
}

// Runs the light steps over a list of files in order and collects successes and failures side by
// side. An empty list still has its workspace, database and ffmpeg checked, and then gives a
// result with zero counts.
Result<ix::BatchIndexResult> lightweight_index_workspace_files(const ActiveWorkspace& ws,
                                                               const std::vector<std::string>& relative_paths,
                                                               ix::IndexProgressSink& emitter) {
  const std::int32_t workspace_id = ws.record.id;
  const fs::path stored(ws.record.local_path);
  std::vector<fs::path> joined;
  joined.reserve(relative_paths.size());
  // All paths are checked before anything is opened, so one with a NUL byte refuses the whole list
  // while nothing has been written yet.
  for (const std::string& p : relative_paths) {
    BRELVO_CHECK(brelvo::workspace::refuse_nul_in_path(p));
    joined.push_back(stored / fs::path(p));
  }
  BRELVO_TRY(fs::path root, canonical_workspace_root(ws));
  BRELVO_CHECK(db::open_database_with_schema(ws.content_db, db::content_schema_sql()));
  BRELVO_TRY(db::Pool content, ix::open_index_database(ws.content_db));
  // Checks the workspace's record against id, name and root before any file is written. The vector
  // database is left alone in this run.
  BRELVO_CHECK(ix::verify_workspace_record_before_upsert(content, ws.record.id, ws.record.name, root));
  BRELVO_TRY(fs::path ffmpeg, ffmpeg::find_ffmpeg_binary());

  ix::BatchCounters counters;
  // Counts list entries as given: a path listed twice is worked on twice and counted as two.
  counters.discovered = saturating_i32(joined.size());
  // Multiplied in 64 bits and clamped afterwards, so a long list cannot overflow before the clamp
  // applies.
  counters.total_steps = saturating_i32(static_cast<std::uint64_t>(joined.size()) * ix::kLightweightIndexUnits);
  ix::BatchIndexResult result;
  result.workspace_id = workspace_id;
  result.discovered_count = counters.discovered;

  for (std::size_t i = 0; i < joined.size(); ++i) {
    // Each file gets a fixed span of units by its position: the first starts at 0, the third at
    // twice the units per file. A failed file still uses up its span, so progress does not slip
    // back.
    const std::uint64_t base = static_cast<std::uint64_t>(i) * ix::kLightweightIndexUnits;
    const std::string current = shown(joined[i]);
    // Called on the spot, so that the early returns hidden in the macros and checks leave just
    // this lambda. In the loop body itself, one bad file would end the whole batch.
    auto entry = [&]() -> Result<ix::IndexRunOutcome> {
      BRELVO_TRY(const brelvo::workspace::WorkspaceFile media, ix::checked_index_file(root, joined[i]));
      const fs::path& file = media.path();
      std::error_code ec;
      auto status = fs::status(file, ec);
      if (ec) return err(path_error_message("index.error.read_media_metadata_failed", file, ec.message()));
      if (!fs::is_regular_file(status)) return err(path_message("index.error.media_file_missing", file));
      // Made anew for each file with that file's base and path; it lives until the lambda returns,
      // which covers the run that uses it.
      LightweightStepSink sink(emitter, counters, base, current);
      ix::IndexProgressContext progress;
      progress.sink = &sink;
      progress.workspace_id = workspace_id;
      // Points at the live counters, so the run sees the totals left by the files before it.
      progress.batch = &counters;
      // This field is 32 bits wide, so a larger base is held at 4,294,967,295 instead of wrapping
      // round to a small number.
      progress.units_before = static_cast<std::uint32_t>(std::min<std::uint64_t>(base, UINT32_MAX));
      progress.file_total_units = ix::kLightweightIndexUnits;
      progress.current_file_path = current;
      ix::LightweightIndexRequest run;
      run.content_db = &content;
      run.workspace_id = ws.record.id;
      run.workspace_name = ws.record.name;
      run.ffmpeg = ffmpeg;
      return ix::index_media_file_lightweight(media, run, progress);
    }();
    if (entry) {
      (entry->existed ? result.updated_count : result.created_count) += 1;
      result.items.push_back(entry->file);
      // Updated right after each file, because the next file's events read these counters.
      counters.indexed = saturating_i32(result.items.size());
    } else {
      // The message is built from the joined path, which exists even when the file check inside
      // the lambda failed.
      result.failures.push_back({current, ix::index_failure_message(joined[i], entry.error())});
      counters.failed = saturating_i32(result.failures.size());
    }
  }
  content.close();
  result.indexed_count = counters.indexed;
  result.failed_count = counters.failed;
  // Failed files do not make the call fail: the caller has to look at `failed_count` and
  // `failures` to find them.
  return result;
}

}  // namespace brelvo::commands::workspace
