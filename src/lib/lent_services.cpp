/*
 * Builds the two bundles of model-backed services that transcription and workspace analysis work
 * with, by calling the factories of the core modules and wiring their results together. The
 * transcription bundle also gets two callbacks, one that tests whether a model opens and one that
 * runs audio analysis. The analysis bundle hands out plain pointers and keeps the matching owners
 * beside them. Both builders pass on the application context pointer without owning it.
 */
#include "lib/lent_services.hpp"

#include "core/audio_analysis/media_audio_analysis.hpp"
#include "core/embed/clip_text_embedder.hpp"
#include "core/embed/face_vec.hpp"
#include "core/embed/subtitle_to_vec.hpp"
#include "core/indexing/analysis/firered_detector.hpp"
#include "core/indexing/analysis/video_understanding.hpp"
#include "core/model_files/model_probe.hpp"
#include "core/shot_comprehend/file_understander.hpp"
#include "core/speakers/embedder.hpp"
#include "core/speakers/recognition_run.hpp"
#include "core/transcription/optional_stages.hpp"
#include "core/video/video_to_vec.hpp"
#include "models/db/database.hpp"

namespace brelvo::shell {

// The audio callback below captures `app` as a plain pointer, so the context must outlive the
// returned services.
std::shared_ptr<transcription::TranscriptionServices> make_transcription_services(const AppContext* app) {
  auto services = std::make_shared<transcription::TranscriptionServices>();
  services->recognize_speakers = speakers::make_speaker_recognizer();
  // The speaker model opens here, as its run opens it; the analysis helper's
  // models open in a child, as the model check opens them.
  services->open_model = [](std::string_view stage, const std::filesystem::path& model) -> Status {
    // The opened embedder is only a test: it is dropped on return and just success or the error
    // text goes back to the caller.
    if (stage == transcription::kSpeakersStage) {
      auto opened = speakers::SpeakerEmbedder::create(model, 1);
      return opened ? ok_status() : Status(err(opened.error()));
    }
    auto probed = model_files::probe_model_file(model);
    return probed ? ok_status() : Status(err(probed.error()));
  };
  services->subtitle_encoder = subtitle_to_vec::make_subtitle_text_encoder(app);
  // Translates the transcription request into the audio analysis one, adding the context and the
  // database path. The path is looked up on each call, not when the services are built.
  services->analyze_audio = [app](const transcription::AudioAnalysisRequest& request) -> Status {
    audio_analysis::MediaAudioAnalysisRequest run;
    run.app = app;
    run.app_database = db::workspace_database_path();
    run.workspace_id = request.workspace_id;
    run.relative_path = request.relative_path;
    run.emotions = request.emotions;
    run.sound_events = request.sound_events;
    run.progress = request.progress;
    BRELVO_CHECK(audio_analysis::analyze_media_audio(run));
    return ok_status();
  };
  return services;
}

// Each service follows one pattern: a shared pointer is made, its raw pointer goes into the slot
// the analysis reads, and the owner moves into `owned`. The raw pointers are therefore valid only
// while `owned` keeps its entries, so whoever copies one out must keep the whole bundle alive.
std::shared_ptr<commands::workspace::WorkspaceAnalysis> make_workspace_analysis(const AppContext* app) {
  auto analysis = std::make_shared<commands::workspace::WorkspaceAnalysis>();
  std::shared_ptr<indexing::analysis::VoiceActivityDetector> vad =
      indexing::analysis::make_firered_voice_activity_detector(app);
  // get() has to come before the move: a moved-from shared pointer is null, and the slot would
  // then be null too.
  analysis->analyzers.voice_activity = vad.get();
  analysis->owned.push_back(std::move(vad));
  std::shared_ptr<indexing::analysis::FaceModels> faces = face_vec::make_face_models(app);
  analysis->analyzers.faces = faces.get();
  analysis->owned.push_back(std::move(faces));
  std::shared_ptr<indexing::analysis::SceneVectorizer> scenes = video_to_vec::make_scene_vectorizer(app);
  analysis->analyzers.scene_vectors = scenes.get();
  analysis->owned.push_back(std::move(scenes));
  std::shared_ptr<indexing::analysis::SoundEventAnalyzer> sound_events =
      audio_analysis::make_sidecar_sound_event_analyzer(app);
  analysis->analyzers.sound_events = sound_events.get();
  analysis->owned.push_back(std::move(sound_events));
  std::shared_ptr<indexing::analysis::EmotionAnalyzer> emotions = audio_analysis::make_sidecar_emotion_analyzer(app);
  analysis->analyzers.emotions = emotions.get();
  analysis->owned.push_back(std::move(emotions));
  std::shared_ptr<indexing::analysis::VideoUnderstander> understanding = shot_comprehend::make_video_understander(app);
  analysis->analyzers.understanding = understanding.get();
  analysis->owned.push_back(std::move(understanding));
  std::shared_ptr<transcription::SubtitleTextEncoder> subtitles = subtitle_to_vec::make_subtitle_text_encoder(app);
  // This encoder and the text embedder below sit directly on the bundle rather than among its
  // analyzers, but are owned in the same way.
  analysis->subtitle_encoder = subtitles.get();
  analysis->owned.push_back(std::move(subtitles));
  // The clip text embedder is handed straight to the shot text embedder, so only the outer object
  // gets an entry in `owned`.
  auto text = video_to_vec::make_shot_text_embedder(app, embed::make_clip_text_embedder(app));
  analysis->text_embedder = text.get();
  analysis->owned.push_back(std::move(text));
  return analysis;
}

}  // namespace brelvo::shell
