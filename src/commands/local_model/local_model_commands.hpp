// The front end's commands on local model folders and on the CUDA engine
// package (bodies in core/stores/local_model and core/stores/cuda_engine).
// Argument keys: `path`, `zipPath`. The file-system scope and the opener are
// the shell's (managed state `LocalModelShell`), not sent by the front end.
// Every command answers null, apart from `is_zebasr_cuda_engine_installed`
// (a boolean).
#pragma once

#include <memory>
#include <string>

#include "common/app_context.hpp"
#include "common/result.hpp"
#include "core/stores/local_model.hpp"

#include "core/transcription/required_models.hpp"
#include "types/named_types.hpp"

namespace brelvo::bindings {
class Registry;
}

namespace brelvo::transcription {
types::TypeDescription describe_required_model_status(types::NamedTypeCollection& c);
BRELVO_NAMED_TYPE(RequiredModelStatus, describe_required_model_status);
}  // namespace brelvo::transcription

namespace brelvo::commands::local_model {

// What the shell lends the local model commands: the scope the front end's
// own file calls are checked against and the system opener. A command whose
// part is missing answers an error.
struct LocalModelShell {
  std::shared_ptr<::brelvo::local_model::FileScope> scope;
  std::shared_ptr<::brelvo::local_model::PathOpener> opener;
};

Status allow_local_model_directory(const AppContext& ctx, ::brelvo::local_model::FileScope& scope,
                                   const std::string& path);
Status open_local_model_directory(const AppContext& ctx, ::brelvo::local_model::FileScope& scope,
                                  ::brelvo::local_model::PathOpener& opener, const std::string& path);
Status delete_local_model_file(const AppContext& ctx, const std::string& path);

Status install_zebasr_cuda_engine_zip(const AppContext& ctx, const std::string& zip_path);
Result<bool> is_zebasr_cuda_engine_installed(const AppContext& ctx);
// Removes a folder tree: the dispatcher runs it off the event loop.
Status delete_zebasr_cuda_engine(const AppContext& ctx);

// The three local model folder commands, the three CUDA engine commands and
// `list_required_models` (the model files the features need, whether the
// model search finds them and the folder where they belong).
void register_local_model_commands(bindings::Registry& registry);

}  // namespace brelvo::commands::local_model
