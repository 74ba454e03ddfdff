// Adding a model file the user has (downloaded elsewhere, copied from
// another computer) to the application's models folder, offline.
//
// The file is copied into a temporary file of that folder
// ("<stem>.<uuid>.tmp", locked while it is written, the atomic writer's
// pattern, so an interrupted copy is cleared as a stale temporary), the copy
// is checked by opening it as the features would (`model_probe.hpp`), and
// only a copy that opens is renamed to its name, with a rename that never
// replaces: a different file of that name already there is refused, the
// same file again is reported as installed already. The copy is checked,
// not the source, so what lands in the folder is what was checked.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/app_context.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "core/model_files/model_probe.hpp"

namespace brelvo::model_files {

struct AddedModelFile {
  std::string file_name;
  std::string path;
  std::string kind;
  std::string family;
  bool already_installed = false;  // the same file was there
};
BRELVO_JSON_RECORD(AddedModelFile, json::field<&Self::file_name>("fileName"), json::field<&Self::path>("path"),
                   json::field<&Self::kind>("kind"), json::field<&Self::family>("family"),
                   json::field<&Self::already_installed>("alreadyInstalled"));

// Where added files go: the configured model folder, else the application's
// own "models" folder (the folders the model search looks in first).
Result<std::filesystem::path> model_install_folder(const AppContext& app);

// Checks a file; its messages name it by the second argument.
using ModelProber = std::function<Result<ModelProbe>(const std::filesystem::path&, const std::string&)>;

struct ModelInstall {
  std::filesystem::path source;
  // The name it gets in the folder; none: the source's own name. Must be a
  // plain ".gguf" name.
  std::optional<std::string> file_name;
  // The kind the file must be (the model a feature needs); none: any.
  std::optional<std::string> kind;
};

Result<AddedModelFile> install_model_file(const AppContext& app, const ModelInstall& install, const ModelProber& probe);

}  // namespace brelvo::model_files
