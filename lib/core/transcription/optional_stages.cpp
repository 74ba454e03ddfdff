/*
 * Decides whether each stage after the transcript can run, and turns a missing or unusable model
 * into an announced skip instead of an error. The checks go through `model_present` and then, for
 * speakers and audio analysis, `model_opens`; both report through `tell_skipped`, which writes the
 * log and sends the event. Speaker recognition gets just a yes or no, since its caller runs it,
 * while the vector and analysis stages are also run from here. A skipped stage returns success,
 * and its progress is brought to 100 here or by the caller so that the shared bar moves on.
 */
#include "core/transcription/optional_stages.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "core/speakers/embedder.hpp"
#include "core/transcripts/transcription_settings.hpp"
#include "core/transcription/subtitle_vectors.hpp"
#include "core/worker/model_resolution.hpp"
#include "locales/locales.hpp"

namespace brelvo::transcription {
namespace {

const log::Target kOptionalStagesLog{"brelvo::transcription::stages"};

// `message` is the text for the user and goes into both the event and the log; `reason` is the
// underlying error and goes into the log alone.
void tell_skipped(const StageRun& run, std::string_view stage, std::string_view model_file, std::string message,
                  std::string_view reason) {
  StageSkippedEvent event;
  event.task_id = run.task_id;
  event.stage = std::string(stage);
  event.media_file_path = text::from_utf8_lossy(run.media_path.native());
  event.model_file = std::string(model_file);
  event.message = std::move(message);
  // Reads the message from the event, because the parameter was moved into it just above.
  kOptionalStagesLog.warn("Skipped the {} stage of {}: {} ({})", stage, event.media_file_path, event.message, reason);
  // Without an app there is nobody to send the event to, and the skip is recorded in the log
  // alone.
  if (run.app) run.app->emit_record(kStageSkippedEvent, event);
}

// True when the model file is found; otherwise the skip is logged and told.
bool model_present(const StageRun& run, std::string_view stage, std::string_view model_file,
                   const Result<std::filesystem::path>& found, std::string_view message_key) {
  if (found) return true;
  tell_skipped(run, stage, model_file,
               locales::message_with_args(message_key, {{"model_filename", std::string(model_file)}}), found.error());
  return false;
}

// A model file that is there but does not open (cut short by a broken
// download or copy, overwritten) is skipped as a missing one is: the stored
// transcript stands, and the message names the file, not the call that
// failed on it.
bool model_opens(const StageRun& run, std::string_view stage, std::string_view model_file,
                 const std::filesystem::path& path, const Status& opened) {
  if (opened) return true;
  tell_skipped(run, stage, model_file,
               locales::message_with_args("transcript.warning.model_unreadable",
                                          {{"path", text::from_utf8_lossy(path.native())}}),
               opened.error());
  return false;
}

// Looks for the file first and opens it second. `*found` is valid in the last line only because
// `model_present` has already returned false for a failed search. With no open check, being found
// is enough.
bool analysis_model_ready(const StageRun& run, std::string_view model_file, const Result<std::filesystem::path>& found,
                          const ModelOpenCheck& open_model) {
  if (!model_present(run, kAudioAnalysisStage, model_file, found, "transcript.warning.audio_analysis_model_missing")) {
    return false;
  }
  if (!open_model) return true;
  return model_opens(run, kAudioAnalysisStage, model_file, *found, open_model(kAudioAnalysisStage, *found));
}

}  // namespace

bool speaker_stage_ready(const StageRun& run, const ModelOpenCheck& open_model) {
  // Without an app there are no settings to look up a model from, so the stage is allowed to go
  // ahead.
  if (!run.app) return true;
  auto settings = transcripts::load_speaker_recognition_settings(*run.app);
  if (!settings) return true;
  // This name is for the messages, with the default model standing in when none is chosen. The
  // search below gets the setting itself, unset or not.
  const std::string file = speakers::speaker_model_file_name(
      settings->speaker_model.value_or(std::string(speakers::kWespeakerModelFile)));
  auto found = speakers::resolve_speaker_embedder_model_path(run.app, settings->speaker_model);
  if (!model_present(run, kSpeakersStage, file, found, "transcript.warning.speaker_model_missing")) return false;
  // The order of the operands matters: an empty `open_model` must be caught before it is called.
  return !open_model || model_opens(run, kSpeakersStage, file, *found, open_model(kSpeakersStage, *found));
}

Status run_subtitle_vector_stage(const StageRun& run, SubtitleTextEncoder* encoder,
                                 std::span<const StoredTranscriptSegment> segments, const PercentCallback& progress) {
  if (!model_present(run, kSubtitleVectorsStage, kSubtitleEmbeddingModelFile,
                     worker::find_model_file(run.app, kSubtitleEmbeddingModelFile, "[subtitle embedding]"),
                     "transcript.warning.embedding_model_missing")) {
    // A skip counts as the whole stage done, so the bar reaches the stage's end and the caller
    // goes on as after a success.
    if (progress) progress(100);
    return ok_status();
  }
  // `encoder` is passed on as it came, without a null check here. The run's pause flag goes with
  // it, so a stop can reach the vector work.
  return vectorize_transcript_subtitles(run.app, encoder, run.app_database, run.workspace_id, segments, progress,
                                        run.pause);
}

// `request` is taken by value because its two switches are turned off here for kinds whose model
// is not usable; the analysis then sees what is left.
Status run_audio_analysis_stage(const StageRun& run, const AudioAnalysis& analyze, AudioAnalysisRequest request,
                                const ModelOpenCheck& open_model) {
  // A kind the caller did not ask for is not checked, so no warning is sent about its model. If
  // sound events lack their model and emotions have theirs, one skip is told and the analysis runs
  // for emotions alone.
  if (request.sound_events) {
    request.sound_events = analysis_model_ready(run, kSoundEventModelFile,
                                                soundevents_to_vec::find_soundevents_model(run.app), open_model);
  }
  if (request.emotions) {
    request.emotions =
        analysis_model_ready(run, kEmotionModelFile, emotion_to_vec::find_emotion_model(run.app), open_model);
  }
  if (!request.sound_events && !request.emotions) {
    if (request.progress) request.progress("emotions", 100);  // the stage's end, whichever kinds it had
    return ok_status();
  }
  // Tested after the models, so a missing analysis service is an error only when at least one kind
  // could have run.
  if (!analyze) return err(std::string(kAudioAnalysisUnavailable));
  // The transcript is stored by now: an analysis that cannot read the file
  // (or fails otherwise) is a step skipped and named, not a failed task.
  Status analysed = analyze(request);
  if (analysed) return analysed;
  // The model name is left empty because the failure is not tied to one file; the error text is
  // put into the user's message instead.
  tell_skipped(run, kAudioAnalysisStage, "",
               locales::message_with_args("transcript.warning.audio_analysis_failed", {{"error", analysed.error()}}),
               analysed.error());
  // Closes the stage under "emotions" because the task's weighting gives that kind the upper half:
  // 100 becomes 50 + 50, the end of the stage, where sound events at 100 would stop at 50.
  if (request.progress) request.progress("emotions", 100);
  return ok_status();
}

}  // namespace brelvo::transcription
