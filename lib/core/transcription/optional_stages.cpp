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

// True when the model file is found; otherwise the skip is logged and told.
bool model_present(const StageRun& run, std::string_view stage, std::string_view model_file,
                   const Result<std::filesystem::path>& found, std::string_view message_key) {
  if (found) return true;
  StageSkippedEvent event;
  event.task_id = run.task_id;
  event.stage = std::string(stage);
  event.media_file_path = text::from_utf8_lossy(run.media_path.native());
  event.model_file = std::string(model_file);
  event.message = locales::message_with_args(message_key, {{"model_filename", std::string(model_file)}});
  kOptionalStagesLog.warn("Skipped the {} stage of {}: {} ({})", stage, event.media_file_path, event.message,
                          found.error());
  if (run.app) run.app->emit_record(kStageSkippedEvent, event);
  return false;
}

}  // namespace

bool speaker_stage_ready(const StageRun& run) {
  if (!run.app) return true;
  auto settings = commands::transcription::load_speaker_recognition_settings(*run.app);
  if (!settings) return true;
  const std::string file = speakers::speaker_model_file_name(
      settings->speaker_model.value_or(std::string(speakers::kWespeakerModelFile)));
  return model_present(run, kSpeakersStage, file,
                       speakers::resolve_speaker_embedder_model_path(run.app, settings->speaker_model),
                       "transcript.warning.speaker_model_missing");
}

Status run_subtitle_vector_stage(const StageRun& run, SubtitleTextEncoder* encoder,
                                 std::span<const StoredTranscriptSegment> segments, const PercentCallback& progress) {
  if (!model_present(run, kSubtitleVectorsStage, kSubtitleEmbeddingModelFile,
                     worker::find_model_file(run.app, kSubtitleEmbeddingModelFile, "[subtitle embedding]"),
                     "transcript.warning.embedding_model_missing")) {
    if (progress) progress(100);
    return ok_status();
  }
  return vectorize_transcript_subtitles(run.app, encoder, run.app_database, run.workspace_id, segments, progress,
                                        run.pause);
}

Status run_audio_analysis_stage(const StageRun& run, const AudioAnalysis& analyze, AudioAnalysisRequest request) {
  if (request.sound_events) {
    request.sound_events = model_present(run, kAudioAnalysisStage, kSoundEventModelFile,
                                         soundevents_to_vec::find_soundevents_model(run.app),
                                         "transcript.warning.audio_analysis_model_missing");
  }
  if (request.emotions) {
    request.emotions = model_present(run, kAudioAnalysisStage, kEmotionModelFile,
                                     emotion_to_vec::find_emotion_model(run.app),
                                     "transcript.warning.audio_analysis_model_missing");
  }
  if (!request.sound_events && !request.emotions) {
    if (request.progress) request.progress("emotions", 100);  // the stage's end, whichever kinds it had
    return ok_status();
  }
  if (!analyze) return err(std::string(kAudioAnalysisUnavailable));
  // The transcript is stored by now: an analysis that cannot read the file
  // (or fails otherwise) is a step skipped and named, not a failed task.
  Status analysed = analyze(request);
  if (analysed) return analysed;
  StageSkippedEvent event;
  event.task_id = run.task_id;
  event.stage = std::string(kAudioAnalysisStage);
  event.media_file_path = text::from_utf8_lossy(run.media_path.native());
  event.message = locales::message_with_args("transcript.warning.audio_analysis_failed", {{"error", analysed.error()}});
  kOptionalStagesLog.warn("Skipped the {} stage of {}: {}", kAudioAnalysisStage, event.media_file_path, analysed.error());
  if (run.app) run.app->emit_record(kStageSkippedEvent, event);
  if (request.progress) request.progress("emotions", 100);
  return ok_status();
}

}  // namespace brelvo::transcription
