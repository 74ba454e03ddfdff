#include "core/transcription/required_models.hpp"

#include <tuple>

#include "common/text.hpp"
#include "core/speakers/embedder.hpp"
#include "core/transcription/optional_stages.hpp"
#include "core/transcripts/transcription_settings.hpp"
#include "core/worker/local_transcribe.hpp"
#include "core/worker/model_resolution.hpp"
#include "core/worker/vad_blocks.hpp"

namespace brelvo::transcription {
namespace fs = std::filesystem;
namespace {

std::string shown(const fs::path& p) { return text::from_utf8_lossy(p.lexically_normal().native()); }

RequiredModelStatus status_of(const AppContext& app, std::string feature, std::string_view file, bool required,
                              std::vector<std::string> env_vars, const std::optional<fs::path>& found) {
  const worker::ModelPathRequest request = worker::model_file_request(&app, file, "[models]", std::move(env_vars));
  RequiredModelStatus s;
  s.feature = std::move(feature);
  s.file_name = std::string(file);
  s.required = required;
  if (found) s.path = shown(*found);
  const auto home = worker::configured_model_directory(&app) ? worker::configured_model_directory(&app)
                                                             : worker::app_local_model_directory(&app);
  s.folder = home ? shown(*home) : std::string();
  for (const auto& f : worker::model_search_folders(request)) s.searched.push_back(shown(f));
  return s;
}

std::optional<fs::path> found_by(const Result<fs::path>& r) { return r ? std::optional<fs::path>(*r) : std::nullopt; }

}  // namespace

std::vector<RequiredModelStatus> list_required_models(const AppContext& app) {
  std::vector<RequiredModelStatus> out;
  auto local = commands::transcription::load_local_transcription_settings(app);
  std::string model(commands::transcription::kDefaultTranscriptionModel);
  if (local && local->model && !text::trim(*local->model).empty()) model = *local->model;
  const std::string model_file = worker::model_file_stem(model) + ".gguf";
  out.push_back(status_of(app, "transcription", model_file, true, {},
                          found_by(worker::local_transcribe::find_model_path(&app, model))));
  constexpr std::string_view kAlignment = "wav2vec2-large-xlsr-53-chinese-zh-cn-q8_0.gguf";
  out.push_back(status_of(app, "alignment", kAlignment, true, {}, worker::find_alignment_model_path(&app, kAlignment)));
  out.push_back(status_of(app, "voice_activity", worker::kFireRedVadModelFile, true,
                          {std::string(worker::kFireRedVadModelEnv), "ZEBONE_VAD_MODEL_PATH", "VAD_MODEL_PATH"},
                          found_by(worker::find_firered_vad_model_file(&app))));
  auto speaker_settings = commands::transcription::load_speaker_recognition_settings(app);
  const std::optional<std::string> speaker_model = speaker_settings ? speaker_settings->speaker_model : std::nullopt;
  out.push_back(
      status_of(app, "speakers",
                speakers::speaker_model_file_name(speaker_model.value_or(std::string(speakers::kWespeakerModelFile))),
                true, {"BRELVO_SPEAKER_MODEL_PATH", "ZEBONE_SPEAKER_MODEL_PATH", "TITANET_MODEL_PATH"},
                found_by(speakers::resolve_speaker_embedder_model_path(&app, speaker_model))));
  for (const auto& [feature, file] :
       {std::pair{"semantic_search", kSubtitleEmbeddingModelFile}, std::pair{"sound_events", kSoundEventModelFile},
        std::pair{"emotions", kEmotionModelFile}}) {
    out.push_back(status_of(app, feature, file, false, {}, found_by(worker::find_model_file(&app, file, "[models]"))));
  }
  // A video's key frames and the shot search's queries: CLIP's two towers.
  for (const auto& [feature, file, env] :
       {std::tuple{"video_scenes", std::string_view("clip-vit-large-patch14.gguf"), "BRELVO_CLIP_IMAGE_MODEL"},
        std::tuple{"shot_search", std::string_view("clip-text-large-q8_0.gguf"), "BRELVO_CLIP_TEXT_MODEL"}}) {
    out.push_back(status_of(app, feature, file, false, {env},
                            found_by(worker::find_model_file(&app, file, "[models]", {env}))));
  }
  return out;
}

}  // namespace brelvo::transcription
