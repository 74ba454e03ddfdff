// The front end's commands on local model folders and on the CUDA engine
// package (bodies in core/stores/local_model and core/stores/cuda_engine),
// and on the model files themselves: the files the features need, the
// installed speech recognisers, and adding a model file the user has
// (core/model_files). Argument keys: `path`, `zipPath`, `fileName`,
// `title`. The file-system scope, the opener and the file chooser are the
// shell's (managed state `LocalModelShell`), not sent by the front end.
#pragma once

#include <memory>
#include <string>

#include "common/app_context.hpp"
#include "common/result.hpp"
#include "core/stores/local_model.hpp"

#include "core/model_files/model_install.hpp"
#include "core/model_files/speech_models.hpp"
#include "core/transcription/required_models.hpp"
#include "types/named_types.hpp"

namespace brelvo::bindings {
class Registry;
}

namespace brelvo::transcription {
BRELVO_NAMED_TYPE(RequiredModelStatus, types::describe_record<RequiredModelStatus>);
}  // namespace brelvo::transcription

namespace brelvo::model_files {
BRELVO_NAMED_TYPE(AddedModelFile, types::describe_record<AddedModelFile>);
BRELVO_NAMED_TYPE(LocalSpeechModel, types::describe_record<LocalSpeechModel>);
}  // namespace brelvo::model_files

namespace brelvo::commands::local_model {

// What the shell lends the local model commands: the scope the front end's
// own file calls are checked against, the system opener and the file
// chooser. A command whose part is missing answers an error.
struct LocalModelShell {
  std::shared_ptr<::brelvo::local_model::FileScope> scope;
  std::shared_ptr<::brelvo::local_model::PathOpener> opener;
  std::shared_ptr<::brelvo::local_model::FileChooser> chooser;
};

// Asks the user for a model file (the chooser), checks it and installs it
// into the models folder (model_files/model_install.hpp): under `file_name`
// and as the kind that file must be when it is one the features need, else
// under its own name. None when the user cancelled.
Result<std::optional<model_files::AddedModelFile>> add_local_model_file(
    const AppContext& ctx, ::brelvo::local_model::FileChooser& chooser, const std::optional<std::string>& file_name,
    const std::optional<std::string>& title, const model_files::ModelProber& probe);

Status allow_local_model_directory(const AppContext& ctx, ::brelvo::local_model::FileScope& scope,
                                   const std::string& path);
Status open_local_model_directory(const AppContext& ctx, ::brelvo::local_model::FileScope& scope,
                                  ::brelvo::local_model::PathOpener& opener, const std::string& path);
Status delete_local_model_file(const AppContext& ctx, const std::string& path);

Status install_zebasr_cuda_engine_zip(const AppContext& ctx, const std::string& zip_path);
Result<bool> is_zebasr_cuda_engine_installed(const AppContext& ctx);
// Removes a folder tree: the dispatcher runs it off the event loop.
Status delete_zebasr_cuda_engine(const AppContext& ctx);

// The three local model folder commands, the three CUDA engine commands,
// `list_required_models` (the model files the features need, whether the
// model search finds them and the folder where they belong),
// `list_local_speech_models` and `add_local_model_file`.
void register_local_model_commands(bindings::Registry& registry);

}  // namespace brelvo::commands::local_model
