// The model files the features need, as the user is shown them: for each,
// the feature, the kind of model it must be (model_files/model_probe.hpp,
// which an added file is checked against), the file, whether the model
// search finds it (and where), the folder where it belongs (the configured
// model folder, else the application's own "models" folder) and every
// folder the search looks in. The search is the one each feature uses, with
// its own environment variables.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/app_context.hpp"
#include "common/json.hpp"

namespace brelvo::transcription {

struct RequiredModelStatus {
  std::string feature;  // "transcription", "alignment", "voice_activity", "speakers",
                        // "video_understanding", "faces", "emotions", "sound_events",
                        // "semantic_search", "search_rerank", "video_scenes", "shot_search"
  std::string kind;     // the kind of model the file must be ("recognizer", ...)
  std::string file_name;
  bool required = true;               // false: the feature's stage is skipped without it
  std::optional<std::string> path;    // where it was found
  std::string folder;                 // where it belongs
  std::vector<std::string> searched;  // the folders searched, in order
};
BRELVO_JSON_RECORD(RequiredModelStatus, json::field<&Self::feature>("feature"), json::field<&Self::kind>("kind"),
                   json::field<&Self::file_name>("fileName"), json::field<&Self::required>("required"),
                   json::field<&Self::path>("path"), json::field<&Self::folder>("folder"),
                   json::field<&Self::searched>("searched"));

std::vector<RequiredModelStatus> list_required_models(const AppContext& app);

}  // namespace brelvo::transcription
