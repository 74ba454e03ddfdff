/*
 * Puts the local model operations behind the command registry. Most functions here hand their
 * arguments on to the local model layer; adding a model file has steps of its own, from the name
 * check through the file dialog to the install. Commands that need the file scope, the path opener
 * or the file chooser take them from the LocalModelShell state and answer an error when it is not
 * there. Work that waits for the user, or for a model listing or a download URL, runs on the
 * blocking pool while the handler waits for it.
 */
#include "commands/local_model/local_model_commands.hpp"

#include "bindings/registry.hpp"
#include "common/runtime.hpp"
#include "core/model_download/model_download.hpp"
#include "common/text.hpp"
#include "core/embed/search_models.hpp"
#include "core/stores/cuda_engine.hpp"
#include "locales/locales.hpp"

namespace brelvo::commands::local_model {

namespace models = ::brelvo::local_model;

Status allow_local_model_directory(const AppContext& ctx, models::FileScope& scope, const std::string& path) {
  return models::allow_local_model_directory_path(ctx, scope, path);
}

Status open_local_model_directory(const AppContext& ctx, models::FileScope& scope, models::PathOpener& opener,
                                  const std::string& path) {
  return models::open_local_model_directory_path(ctx, scope, opener, path);
}

Status delete_local_model_file(const AppContext& ctx, const std::string& path) {
  return models::delete_local_model_file_at_path(ctx, path);
}

// The `models::` prefix matters in this function and the ones like it: without it the call would
// name the function itself and recurse.
Status install_zebasr_cuda_engine_zip(const AppContext& ctx, const std::string& zip_path) {
  return models::install_zebasr_cuda_engine_zip(ctx, zip_path);
}

Result<bool> is_zebasr_cuda_engine_installed(const AppContext& ctx) {
  return models::is_zebasr_cuda_engine_installed(ctx);
}

Status delete_zebasr_cuda_engine(const AppContext& ctx) { return models::delete_zebasr_cuda_engine(ctx); }

// Has three outcomes: the added file, an empty optional when the user cancels the dialog, or an
// error. The name is checked before the dialog opens, so nobody is asked to pick a file for a name
// that is then refused.
Result<std::optional<model_files::AddedModelFile>> add_local_model_file(const AppContext& ctx,
                                                                        models::FileChooser& chooser,
                                                                        const std::optional<std::string>& file_name,
                                                                        const std::optional<std::string>& title,
                                                                        const model_files::ModelProber& probe) {
  // `file_name` and `kind` stay unset when no name is given or the name is blank, such as "  ";
  // the install then gets only the source path and is not tied to a needed file.
  model_files::ModelInstall install;
  // A file a feature needs goes in under that name, and must be that kind.
  if (file_name && !text::trim(*file_name).empty()) {
    for (const auto& wanted : transcription::list_required_models(ctx)) {
      // The comparison is exact, because trimming serves only the blank test: "a.gguf " with a
      // trailing space does not match a needed "a.gguf".
      if (wanted.file_name != *file_name) continue;
      install.file_name = wanted.file_name;
      install.kind = wanted.kind;
    }
    // `install.file_name` also tells whether the loop found a match. A name that is not in the
    // list of required models is an error and does not fall back to the file's own name.
    if (!install.file_name) {
      return err(locales::message_with_args("model_files.error.invalid_name", {{"name", *file_name}}));
    }
  }
  models::FileChooser::Choice choice;
  // A blank title counts as none and gives way to the localized default.
  choice.title = title && !text::trim(*title).empty() ? *title : locales::message("model_files.common.choose_title");
  choice.filter_name = "GGUF";
  choice.extensions = {"gguf"};
  BRELVO_TRY(std::optional<std::filesystem::path> chosen, chooser.choose_file(choice));
  // Cancelling is a normal outcome, so it returns success with nothing in it; a failure of the
  // chooser has already returned on the line above.
  if (!chosen) return std::optional<model_files::AddedModelFile>();
  install.source = *chosen;
  // The prober comes from the caller, so this function does not fix how a model file is examined;
  // the registered command lends probe_model_file.
  BRELVO_TRY(model_files::AddedModelFile added, model_files::install_model_file(ctx, install, probe));
  return std::optional<model_files::AddedModelFile>(std::move(added));
}

}  // namespace brelvo::commands::local_model

namespace brelvo::commands::local_model {

void register_local_model_commands(bindings::Registry& registry) {
  registry.add(
      "allow_local_model_directory",
      [](const bindings::CommandContext& cx, std::string path) -> Status {
        const auto* shell = cx.state<LocalModelShell>();
        // Both tests are needed: the state may not be registered at all, or it may be there
        // without a scope, and the next line dereferences both.
        if (shell == nullptr || !shell->scope) return err("File-system scope is not available");
        return allow_local_model_directory(cx.app(), *shell->scope, path);
      },
      "Allows a local model directory in the current file-system scope, so that the frontend's\n"
      "file-system calls can reach external disks and other folders the user chose.");
  registry.add(
      "open_local_model_directory",
      [](const bindings::CommandContext& cx, std::string path) -> Status {
        const auto* shell = cx.state<LocalModelShell>();
        if (shell == nullptr || !shell->scope) return err("File-system scope is not available");
        // Checked before the call, so a shell without an opener gets an error and the directory is
        // not touched.
        if (!shell->opener) return err("Path opener is not available");
        return open_local_model_directory(cx.app(), *shell->scope, *shell->opener, path);
      },
      "Opens a local model directory through the native side, so that preparing the directory,\n"
      "updating the file-system scope and revealing it use the same path handling.");
  registry.add(
      "delete_local_model_file",
      [](const bindings::CommandContext& cx, std::string path) { return delete_local_model_file(cx.app(), path); },
      "Deletes a local model file through the native side, so that external model directories\n"
      "do not depend on the frontend's file-system permissions.");
  registry.add("is_zebasr_cuda_engine_installed",
               [](const bindings::CommandContext& cx) { return is_zebasr_cuda_engine_installed(cx.app()); });
  registry.add("install_zebasr_cuda_engine_zip", [](const bindings::CommandContext& cx, std::string zip_path) {
    return install_zebasr_cuda_engine_zip(cx.app(), zip_path);
  });
  registry.add("delete_zebasr_cuda_engine",
               [](const bindings::CommandContext& cx) { return delete_zebasr_cuda_engine(cx.app()); });
  registry.add(
      "list_required_models",
      [](const bindings::CommandContext& cx) -> Result<std::vector<transcription::RequiredModelStatus>> {
        return transcription::list_required_models(cx.app());
      },
      "Lists the model files the features need: whether each is found, where it belongs and the folders searched.");
  registry.add(
      "list_local_speech_models",
      [](const bindings::CommandContext& cx) -> Result<std::vector<model_files::LocalSpeechModel>> {
        const AppContext& app = cx.app();
        // The job borrows `app` by reference, which holds only because get() keeps this handler
        // waiting until the job is done.
        return runtime().spawn_blocking_future([&app] { return model_files::list_local_speech_models(app); }).get();
      },
      "Lists the installed speech recognition models the transcription can be set to, by name.");
  registry.add(
      "add_local_model_file",
      [](const bindings::CommandContext& cx, std::optional<std::string> file_name,
         std::optional<std::string> title) -> Result<std::optional<model_files::AddedModelFile>> {
        const auto* shell = cx.state<LocalModelShell>();
        if (shell == nullptr || !shell->chooser) return err(locales::message("model_files.error.chooser_unavailable"));
        // The dialog waits for the user and the check and the copy block:
        // off the run time's workers.
        auto chooser = shell->chooser;
        const AppContext& app = cx.app();
        // The arguments are captured by reference and stay valid because the handler waits in
        // get(). Dropping that wait would mean capturing them by value.
        auto added = runtime()
                         .spawn_blocking_future([&app, chooser, &file_name, &title] {
                           return add_local_model_file(app, *chooser, file_name, title,
                                                       [](const std::filesystem::path& p, const std::string& shown) {
                                                         return model_files::probe_model_file(p, shown);
                                                       });
                         })
                         .get();
        // A search model added while a workspace is open loads now, not in
        // its first search.
        if (added && *added) runtime().spawn_blocking([app] { search_models::preload_found(app); });
        // The answer does not wait for the preload. That job may outlive this handler, so it has
        // its own copy of the context, unlike the job above. It starts only when a file was really
        // added: an error fails the first half of the condition and a cancelled dialog the second.
        return added;
      },
      "Asks for a GGUF model file, checks that it is a model the application runs and adds it to the models\n"
      "folder (under the name of the needed file `fileName` names, else its own); null when cancelled.");
  // Requests a signed download URL for a model file path.
  registry.add(
      "get_signed_model_download_url",
      [](const bindings::CommandContext&, std::string file_path, std::string api_token) -> Result<std::string> {
        // Both strings are borrowed by reference from the handler's parameters, so the wait in
        // get() is what keeps them alive for the request.
        return runtime()
            .spawn_blocking_future([&] { return model_download::get_signed_model_download_url(file_path, api_token); })
            .get();
      });
}

}  // namespace brelvo::commands::local_model
