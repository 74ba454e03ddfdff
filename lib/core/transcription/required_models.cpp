/*
 * Builds the list of model files the app's features use, with where each was found, where it
 * belongs and which folders were searched. Each entry starts as a `Wanted` and becomes a
 * `RequiredModelStatus` in `status_of`. Features with a resolver of their own are looked up
 * through it, so the answer matches what the feature will load, and the others go through
 * `searched`. A file that is not found is an entry without a path, not an error. Being listed with
 * a path means found, not that the file opens.
 */
#include "core/transcription/required_models.hpp"

#include "common/text.hpp"
#include "core/embed/face_vec.hpp"
#include "core/embed/search_subtitle.hpp"
#include "core/model_files/model_probe.hpp"
#include "core/speakers/embedder.hpp"
#include "core/transcription/optional_stages.hpp"
#include "core/transcripts/transcription_settings.hpp"
#include "core/video/video_to_vec.hpp"
#include "core/worker/local_transcribe.hpp"
#include "core/worker/model_resolution.hpp"
#include "core/worker/vad_blocks.hpp"

namespace brelvo::transcription {
namespace fs = std::filesystem;
namespace mf = model_files;
namespace {

// Normalises the text of the path alone, without touching the disk: "/m/a/../b" is shown as
// "/m/b".
std::string shown(const fs::path& p) { return text::from_utf8_lossy(p.lexically_normal().native()); }

// Filled by position in the list below, so the order of the members must not change without
// changing every entry. Members left off keep their defaults: an entry of three values is a
// required model with no environment variables and no extra folders.
struct Wanted {
  std::string feature;
  // A view, so it must point at text that outlives the entry; `status_of` copies it into the
  // result.
  std::string_view kind;
  std::string file;
  bool required = true;
  std::vector<std::string> env_vars;
  std::vector<fs::path> extra_roots;
};

// Does not look for the file. `found` is the caller's answer, and the request built here serves to
// list the folders, so `w` should carry the same variables and folders as the lookup that gave
// `found`.
RequiredModelStatus status_of(const AppContext& app, const Wanted& w, const std::optional<fs::path>& found) {
  worker::ModelPathRequest request = worker::model_file_request(&app, w.file, "[models]", w.env_vars);
  // Put in front of the folders already in the request, so a feature's own folders take precedence
  // over the general ones.
  request.extra_roots.insert(request.extra_roots.begin(), w.extra_roots.begin(), w.extra_roots.end());
  RequiredModelStatus s;
  s.feature = w.feature;
  s.kind = std::string(w.kind);
  s.file_name = w.file;
  s.required = w.required;
  if (found) s.path = shown(*found);
  // The folder offered for a missing model is the configured one, or the app's own when none is
  // configured. With neither, it is an empty string.
  const auto home = worker::configured_model_directory(&app) ? worker::configured_model_directory(&app)
                                                             : worker::app_local_model_directory(&app);
  s.folder = home ? shown(*home) : std::string();
  for (const auto& f : worker::model_search_folders(request)) s.searched.push_back(shown(f));
  return s;
}

// Drops the error text, so a model that is missing and a search that failed look the same in the
// list.
std::optional<fs::path> found_by(const Result<fs::path>& r) { return r ? std::optional<fs::path>(*r) : std::nullopt; }

// A feature's file through the one model search, with the feature's own
// environment variables and extra folders.
RequiredModelStatus searched(const AppContext& app, Wanted w) {
  // Built in the same way as in `status_of`, so the folders reported are those of the search made
  // here.
  worker::ModelPathRequest request = worker::model_file_request(&app, w.file, "[models]", w.env_vars);
  request.extra_roots.insert(request.extra_roots.begin(), w.extra_roots.begin(), w.extra_roots.end());
  return status_of(app, w, found_by(worker::find_model_path(request)));
}

}  // namespace

std::vector<RequiredModelStatus> list_required_models(const AppContext& app) {
  std::vector<RequiredModelStatus> out;
  auto local = transcripts::load_local_transcription_settings(app);
  std::string model(transcripts::kDefaultTranscriptionModel);
  // Settings that cannot be read and a blank model name both leave the default. The list is still
  // produced in the first case, where a transcription run would stop with the error.
  if (local && local->model && !text::trim(*local->model).empty()) model = *local->model;
  // This is the name to show. The lookup below is given the model setting itself, as a
  // transcription run gives it.
  const std::string model_file = worker::model_file_stem(model) + ".gguf";
  out.push_back(status_of(app, {"transcription", mf::kRecognizer, model_file},
                          found_by(worker::local_transcribe::find_model_path(&app, model))));
  constexpr std::string_view kAlignment = "wav2vec2-large-xlsr-53-chinese-zh-cn-q8_0.gguf";
  // Passed without `found_by`, unlike the results around it, as this lookup's answer is handed
  // over directly as the optional path.
  out.push_back(status_of(app, {"alignment", mf::kAlignment, std::string(kAlignment)},
                          worker::find_alignment_model_path(&app, kAlignment)));
  // The variables named here do not steer the lookup, which is given just the app; they feed the
  // request from which the searched folders are listed.
  out.push_back(status_of(app,
                          {"voice_activity",
                           mf::kVoiceActivity,
                           std::string(worker::kFireRedVadModelFile),
                           true,
                           {std::string(worker::kFireRedVadModelEnv), "ZEBONE_VAD_MODEL_PATH", "VAD_MODEL_PATH"}},
                          found_by(worker::find_firered_vad_model_file(&app))));
  auto speaker_settings = transcripts::load_speaker_recognition_settings(app);
  // Unreadable settings are treated as no choice. The default name is then shown, while the
  // resolver receives the empty choice and applies its own rule.
  const std::optional<std::string> speaker_model = speaker_settings ? speaker_settings->speaker_model : std::nullopt;
  out.push_back(status_of(
      app,
      {"speakers",
       mf::kSpeakerEmbedding,
       speakers::speaker_model_file_name(speaker_model.value_or(std::string(speakers::kWespeakerModelFile))),
       true,
       {"BRELVO_SPEAKER_MODEL_PATH", "ZEBONE_SPEAKER_MODEL_PATH", "TITANET_MODEL_PATH"}},
      found_by(speakers::resolve_speaker_embedder_model_path(&app, speaker_model))));
  // The vision-language model of video understanding: the language model and
  // its projector, which is looked for beside the model first.
  RequiredModelStatus vl = searched(app, {"video_understanding", mf::kVisionLanguage, "LFM2.5-VL-3B-Q4_K_M.gguf", false,
                                          {"BRELVO_LFM25VL_MODEL", "LFM25VL_MODEL"}});
  std::vector<fs::path> beside;
  // Must be read before `vl` is moved into the list. A model found as "/m/vl/a.gguf" makes "/m/vl"
  // the first extra folder for its projector; with no model found the list stays empty and the
  // projector gets the ordinary search.
  if (vl.path) beside.push_back(fs::path(*vl.path).parent_path());
  out.push_back(std::move(vl));
  out.push_back(searched(app, {"video_understanding", mf::kVisionProjector, "mmproj-LFM2.5-VL-3B-Q8_0.gguf", false,
                               {"BRELVO_LFM25VL_MMPROJ", "LFM25VL_MMPROJ"}, beside}));
  // The two face models are separate entries under one feature, so one can be reported found while
  // the other is missing.
  out.push_back(searched(app, {"faces", mf::kFaceDetector, std::string(face_vec::kScrfdModelFile), false,
                               {std::string(face_vec::kScrfdModelEnv)}}));
  out.push_back(searched(app, {"faces", mf::kFaceRecognizer, std::string(face_vec::kAuraFaceModelFile), false,
                               {std::string(face_vec::kAuraFaceModelEnv)}}));
  out.push_back(searched(app, {"emotions", mf::kEmotions, std::string(kEmotionModelFile), false,
                               {"BRELVO_WAV2VEC2_SUPERB_ER_MODEL", "WAV2VEC2_SUPERB_ER_MODEL_PATH"}}));
  out.push_back(searched(app, {"sound_events", mf::kSoundEvents, std::string(kSoundEventModelFile), false,
                               {"BRELVO_SOUNDEVENTS_MODEL", "SOUNDEVENTS_MODEL_PATH"}}));
  // No variables are given, so this file and the reranker below are looked for in the model
  // folders alone.
  out.push_back(searched(app, {"semantic_search", mf::kTextEmbedding, std::string(kSubtitleEmbeddingModelFile), false}));
  out.push_back(searched(app, {"search_rerank", mf::kReranker, std::string(search_subtitle::kRerankerModelFile), false}));
  // A video's key frames and the shot search's queries: CLIP's two towers.
  out.push_back(searched(app, {"video_scenes", mf::kClipImage, "clip-vit-large-patch14.gguf", false,
                               {"BRELVO_CLIP_IMAGE_MODEL"}}));
  out.push_back(searched(app, {"shot_search", mf::kClipText, "clip-text-large-q8_0.gguf", false,
                               {"BRELVO_CLIP_TEXT_MODEL"}}));
  // The multimodal embedder, which serves the key frames and the shot
  // search's queries in CLIP's place when both its files are found (its
  // vision tower beside the model first), as the index and the search look
  // for them.
  const auto wemm = video_to_vec::resolve_video_embedding_model_path(&app, video_to_vec::kWemmModelFile);
  // Shares the "video_scenes" feature with the CLIP image model above. Both are marked not
  // required, and the list does not say which of them will be used.
  out.push_back(status_of(app, {"video_scenes", mf::kMultimodalEmbedding, std::string(video_to_vec::kWemmModelFile),
                                false, {"BRELVO_WEMM_MODEL"}},
                          found_by(wemm)));
  // The tower is looked for only once the embedder is found, since its search starts from the
  // embedder's path. Without the embedder it is listed as not found, even if the file is on the
  // disk.
  std::optional<fs::path> tower;
  if (wemm) tower = found_by(video_to_vec::resolve_wemm_projector_path(&app, *wemm));
  out.push_back(status_of(app, {"video_scenes", mf::kMultimodalProjector, std::string(video_to_vec::kWemmProjectorFile),
                                false, {"BRELVO_WEMM_MMPROJ"}},
                          tower));
  // The order is fixed by the code above, and a feature with several files appears several times,
  // so a reader has to tell entries apart by kind or file name and not by feature.
  return out;
}

}  // namespace brelvo::transcription
