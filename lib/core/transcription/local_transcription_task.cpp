/*
 * Runs one queued transcription from its parameters to its final event. The handler calls
 * `run_task`, which sets up the cancel flag, the progress channel and one reporter per stage, then
 * lets `run_pipeline` do the stages in order and return a single status. The stages share the
 * stored record: speaker recognition replaces it, and the vector stage reads its segments
 * afterwards. Once the progress forwarder has drained, `run_task` translates the status into
 * completed, paused, aborted or failed. The pipeline knows one kind of stop, so telling a pause
 * from an abort is left to the task context.
 */
#include "core/transcription/local_transcription_task.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "core/stores/config_store.hpp"
#include "core/task_queue/events.hpp"
#include "core/task_queue/params.hpp"
#include "core/task_queue/progress.hpp"
#include "core/transcription/local_run.hpp"
#include "core/transcription/optional_stages.hpp"
#include "core/transcription/subtitle_vectors.hpp"
#include "core/transcription/transcribe_media.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "core/transcripts/transcript_helpers.hpp"
#include "core/transcripts/transcription_settings.hpp"
#include "models/workspace/workspace.hpp"

namespace brelvo::transcription {
namespace fs = std::filesystem;
namespace tq = task_queue;

bool is_no_transcription_result_error(std::string_view error) {
  std::string lower(error);
  // Changes the bytes A to Z and nothing else. The bytes of a multi-byte UTF-8 character lie
  // outside that range, so the Chinese phrases survive and can be searched for in the same lowered
  // copy.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("无转录结果") != std::string::npos || lower.find("未返回转录结果") != std::string::npos ||
         lower.find("no transcription result") != std::string::npos;
}

namespace {

// One reporter for each stage, each taking that stage's own 0 to 100. The mapping onto the shared
// bar is made when they are built in `run_task`.
struct Reporters {
  tq::PercentReporter transcription, speakers, vectors, analysis;
};

// `deps` is borrowed from the handler, which owns it for the length of the call; the other members
// are the run's own copies.
struct PipelineInput {
  const LocalTranscriptionTaskDeps* deps;
  tq::LocalTranscriptionTaskParameters params;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::string task_id;
};

bool cancelled(const PipelineInput& in) { return in.cancel->load(); }

// The first error ends the pipeline. By the time any later stage runs the transcript is already
// stored, so an error from there leaves the new transcript in place.
Status run_pipeline(const PipelineInput& in, const Reporters& report) {
  const AppContext& app = *in.deps->app;
  const auto& services = *in.deps->services;
  const fs::path media = in.params.media_file_path;

  LocalRunOptions options;
  options.progress = report.transcription;
  options.cancel = in.cancel;
  options.launch = in.deps->launch;
  BRELVO_TRY(StoredTranscriptRecord record,
             run_local_transcription(app, in.deps->app_database, in.params.workspace_id, media, options));

  // Read after the transcription has finished, so a choice changed while it ran still counts for
  // the later stages. A failed read ends the run, but a missing or unparsable value leaves the
  // defaults, under which speakers, emotions and sound events are all on.
  BRELVO_TRY(auto stored, config_store::get_config_value(app, transcripts::kLocalTranscriptionSettingsKey));
  tq::LocalTranscriptionTaskSettings settings;
  if (stored) {
    if (auto read = json::from_value<tq::LocalTranscriptionTaskSettings>(*stored)) settings = *read;
  }

  // Without its model, speaker recognition is skipped (and told): the stored
  // transcript stays and the later stages still run.
  StageRun stage{&app, in.task_id, in.deps->app_database, in.params.workspace_id, media, in.cancel};
  bool speakers = settings.recognize_speakers.value_or(true);
  // The readiness check announces the skip itself, so it is made only when the user wants
  // speakers; otherwise they would be warned about a model they did not ask for. Reporting 100
  // then carries the bar over the skipped stage.
  if (speakers && !speaker_stage_ready(stage, services.open_model)) {
    speakers = false;
    report.speakers(100);
  }
  if (speakers) {
    BRELVO_TRY(std::string audio,
               load_speaker_recognition_audio_path(in.deps->app_database, in.params.workspace_id, media));
    if (!services.recognize_speakers) return err(std::string(kSpeakerRecognitionUnavailable));
    SpeakerRecognitionRequest request;
    request.app = &app;
    request.app_database = in.deps->app_database;
    request.workspace_id = in.params.workspace_id;
    request.media_path = media;
    request.audio_path = audio;
    request.segments = record.segments;
    request.progress = report.speakers;
    request.cancel = in.cancel;
    // The returned record takes the place of the first one, so the vector stage below works on the
    // segments as speaker recognition left them.
    BRELVO_TRY(record, services.recognize_speakers(request));
  }

  BRELVO_CHECK(run_subtitle_vector_stage(stage, services.subtitle_encoder.get(), record.segments, report.vectors));

  const bool emotions = settings.recognize_emotions.value_or(true);
  const bool sound_events = settings.recognize_audio_events.value_or(true);
  // The task parameter can switch the whole stage off whatever the settings say, and with both
  // kinds turned off it is not entered either.
  if (in.params.run_post_transcription_audio_analysis && (emotions || sound_events)) {
    BRELVO_TRY(auto workspace, models::workspace::load_workspace(in.deps->app_database, in.params.workspace_id));
    brelvo::workspace::WorkspaceFile::Refusals refusals;
    // Replaces the refusal text for a file outside the workspace. It captures `workspace` by
    // reference, which holds because `workspace` outlives the `inside` call below.
    refusals.outside = [&](const fs::path& file, const fs::path&) {
      return fmt::format("Media file is outside its workspace: {} is not under {}", file.string(),
                         workspace.local_path);
    };
    BRELVO_TRY(const brelvo::workspace::WorkspaceFile checked,
               brelvo::workspace::WorkspaceFile::inside(workspace.local_path, media, refusals));
    // Both sides come from the checked file, so the relative path is built from the same resolved
    // forms. `generic_string` then gives it forward slashes.
    const fs::path relative = checked.path().lexically_relative(checked.root());
    // A stop that arrived during the earlier stages ends the run here, before the analysis is
    // started.
    if (cancelled(in)) return err(std::string(kTaskPaused));
    AudioAnalysisRequest request;
    request.workspace_id = in.params.workspace_id;
    request.relative_path = text::from_utf8_lossy(relative.generic_string());
    request.media_path = media;
    request.emotions = emotions;
    request.sound_events = sound_events;
    const bool both = emotions && sound_events;
    // With both kinds wanted, sound events fill the first half of the stage and emotions the
    // second: sound events at 40 report 20, emotions at 40 report 70, and emotions at 100 report
    // 100. A single kind passes its percentage through unchanged. `report` is captured by
    // reference and has to outlive the analysis.
    request.progress = [&report, both](std::string_view kind, std::uint32_t p) {
      if (!both) return report.analysis(p);
      report.analysis(kind == "emotions" ? 50 + p / 2 : p / 2);
    };
    BRELVO_CHECK(run_audio_analysis_stage(stage, services.analyze_audio, std::move(request), services.open_model));
  }
  return ok_status();
}

std::string result_json(const tq::LocalTranscriptionTaskParameters& p, bool no_transcript) {
  json::Value v = json::Value::object();
  v["mediaFilePath"] = p.media_file_path;
  // The member is left out of an ordinary result, so its presence marks a run that found no text.
  if (no_transcript) v["outcome"] = "no_transcript";
  v["workspaceId"] = p.workspace_id;
  return json::to_string(v);  // members in name order
}

Result<tq::TaskExecutionOutcome> run_task(const LocalTranscriptionTaskDeps& deps, tq::TaskExecutionContext ctx) {
  if (!ctx.record.parameters_json) return err("Task parameters are missing");
  BRELVO_TRY(auto params, tq::parse_task_parameters_plain<tq::LocalTranscriptionTaskParameters>(ctx.record));
  // A stop requested before the run began returns its sentinel with no work done and no event
  // sent. If both are requested, the pause is answered here, whereas after the pipeline the abort
  // is.
  if (ctx.pause_requested()) return err(std::string(tq::kTaskPausedSentinel));
  if (ctx.abort_requested()) return err(std::string(tq::kTaskAbortedSentinel));
  const AppContext& app = *deps.app;
  const std::string task_id = std::to_string(ctx.task_id());

  // The watch sets this one flag for a pause and an abort alike, which is why the stages answer
  // `kTaskPaused` in both cases and `ctx` is asked again afterwards.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  Status outcome = ok_status();
  // Declared outside the block because it is waited on after the reporters and the watch inside
  // have been destroyed.
  std::future<void> forwarder;
  {
    auto [sender, receiver] = tq::progress_channel<std::uint32_t>();
    forwarder = tq::forward_task_progress(ctx, app, std::move(receiver), tq::PercentProgress::Percent);
    tq::CancellationWatch watch = tq::watch_task_cancellation(ctx, cancel);
    // The reporters are made from the sender, and the local sender is dropped right after. When
    // the block ends no sender is left here, so the channel can close and the forwarder can
    // finish; a sender kept beyond the block would leave the wait below hanging.
    Reporters report{
        tq::local_transcription_stage_reporter(1, sender), tq::local_transcription_stage_reporter(2, sender),
        tq::local_transcription_stage_reporter(3, sender), tq::local_transcription_stage_reporter(4, sender)};
    { auto dropped = std::move(sender); }
    // A transcript the file already has stays, marks, pauses and vectors
    // with it, until the new one is stored in its place (in one
    // transaction): a run that fails or stops leaves it as it was.
    PipelineInput input{&deps, params, cancel, task_id};
    outcome = run_pipeline(input, report);
  }
  // Waiting here lets the remaining percentages go out before the final event, so a late progress
  // update cannot follow it.
  if (forwarder.valid()) forwarder.wait();

  tq::TaskExecutionCompletedEvent completed{
      task_id,     std::string(kLocalTranscriptionTaskType), params.workspace_id, params.media_file_path, std::nullopt,
      std::nullopt};
  if (!outcome) {
    const std::string& error = outcome.error();
    // Finding no text is a finished task, not a failed one: it returns a result at full progress,
    // and both the event and the result carry "no_transcript".
    if (is_no_transcription_result_error(error)) {
      completed.outcome = "no_transcript";
      tq::emit_task_execution_completed(app, completed);
      return tq::TaskExecutionOutcome{result_json(params, true), 1.0};
    }
    // Abort is tested before pause, so a run with both requests ends aborted.
    if (error == kTaskPaused && ctx.abort_requested()) {
      tq::emit_task_execution_updated(app, ctx.task_id(), 1.0, "aborted");
      return err(std::string(tq::kTaskAbortedSentinel));
    }
    // A pause returns its sentinel without a failed event. `kTaskPaused` with neither request
    // pending falls through and is reported as a failure.
    if (error == kTaskPaused && ctx.pause_requested()) return err(std::string(tq::kTaskPausedSentinel));
    tq::emit_task_execution_failed(app, ctx.task_id(), error);
    return err(error);
  }
  // An abort that came too late to stop the pipeline still ends the task as aborted, though the
  // transcript it stored stays. A pause that late is not looked at, and the task completes.
  if (ctx.abort_requested()) {
    tq::emit_task_execution_updated(app, ctx.task_id(), 1.0, "aborted");
    return err(std::string(tq::kTaskAbortedSentinel));
  }
  tq::emit_task_execution_completed(app, completed);
  return tq::TaskExecutionOutcome{result_json(params, false), 1.0};
}

}  // namespace

// Missing services become an empty set, so `run_pipeline` can dereference the pointer and test
// each service by itself. The lambda owns `deps`, which keeps the pointer in `PipelineInput` valid
// throughout a run.
tq::TaskHandler make_local_transcription_task_handler(LocalTranscriptionTaskDeps deps) {
  if (!deps.services) deps.services = std::make_shared<TranscriptionServices>();
  return [deps = std::move(deps)](tq::TaskExecutionContext ctx) { return run_task(deps, std::move(ctx)); };
}

void register_local_transcription_task(tq::TaskQueueManager& manager, LocalTranscriptionTaskDeps deps) {
  manager.register_handler(std::string(kLocalTranscriptionTaskType),
                           make_local_transcription_task_handler(std::move(deps)));
}

}  // namespace brelvo::transcription
