// The speech recognisers the user has installed: the ".gguf" files of the
// folders the transcription's model search looks in whose architecture the
// engine opens as a recogniser (alignment-only CTC models, the emotion
// classifier and every other kind are left out). Read from the files'
// metadata alone, so listing costs no model load. The setting's model name
// is the file name without ".gguf", which the model search finds again.
#pragma once

#include <string>
#include <vector>

#include "common/app_context.hpp"
#include "common/json.hpp"

namespace brelvo::model_files {

struct LocalSpeechModel {
  std::string name;       // the setting's value: the file name without ".gguf"
  std::string file_name;
  std::string path;
  std::string family;     // the engine's backend name
};
BRELVO_JSON_RECORD(LocalSpeechModel, json::field<&Self::name>("name"), json::field<&Self::file_name>("fileName"),
                   json::field<&Self::path>("path"), json::field<&Self::family>("family"));

// By name; a name found in several folders is listed once, from the folder
// the search tries first.
std::vector<LocalSpeechModel> list_local_speech_models(const AppContext& app);

}  // namespace brelvo::model_files
