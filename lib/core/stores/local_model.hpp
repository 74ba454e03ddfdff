// The folders where the user keeps speech-model files: the configured one
// ("settings.local_model_directory" in the config store) and the default one
// ("models" in the application data folder), and the operations behind the
// front end's commands that prepare such a folder, show it, and delete single
// model files.
//
// The shell's side of these operations sits behind two narrow interfaces: the
// file-system scope that the front end's own file calls are checked against
// (`FileScope`; `AllowListFileScope` is the in-process list of allowed
// folders), the opener that shows a path in the system's default
// application (`PathOpener`), and the file chooser through which the user
// picks a model file to add (`FileChooser`).
//
// Paths are canonicalised before use. A model folder may not be the
// file-system root, the home folder itself or a system folder, and a file is
// deleted only when it lies inside a model folder; a link is removed as the
// link, never through to its target.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_context.hpp"
#include "common/result.hpp"

namespace brelvo::local_model {

inline constexpr std::string_view kDefaultModelDirName = "models";

// Where the front end's file-system calls may reach.
class FileScope {
 public:
  virtual ~FileScope() = default;
  // Allows `dir` (canonical), and everything below it when `recursive`, for
  // the rest of the run.
  virtual Status allow_directory(const std::filesystem::path& dir, bool recursive) = 0;
};

// Shows a path with the system's default application.
class PathOpener {
 public:
  virtual ~PathOpener() = default;
  virtual Status open_path(std::string_view path) = 0;
};

// The system's file chooser, as the shell shows it over the main window:
// one file to open, or none when the user cancelled. Blocks until the user
// has chosen, so it is called off the shell's main thread.
class FileChooser {
 public:
  struct Choice {
    std::string title;
    std::string filter_name;              // e.g. "GGUF"
    std::vector<std::string> extensions;  // without the dot
  };
  virtual ~FileChooser() = default;
  virtual Result<std::optional<std::filesystem::path>> choose_file(const Choice& choice) = 0;
};

// The scope as an in-process allow list. Thread-safe.
class AllowListFileScope final : public FileScope {
 public:
  struct Entry {
    std::filesystem::path dir;
    bool recursive = false;
  };
  Status allow_directory(const std::filesystem::path& dir, bool recursive) override;
  // Whether `path` (canonical) is an allowed folder or, for a recursive
  // entry, lies below one.
  bool allows(const std::filesystem::path& path) const;
  std::vector<Entry> entries() const;

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// The application data folder joined with "models" (not created); none when
// the data folder is unknown.
std::optional<std::filesystem::path> default_model_directory(const AppContext& ctx);
// The configured folder: the trimmed text of "settings.local_model_directory"
// when it is a string that is not blank; none otherwise (store errors too).
std::optional<std::filesystem::path> configured_model_directory(const AppContext& ctx);

// Whether a canonical folder is the root, the home folder itself, a folder
// that holds other users' or mounted file systems ("/home", "/mnt", ...),
// or lies in a system tree ("/etc", "/usr", "/proc", ...).
bool is_protected_directory(const std::filesystem::path& canonical);

// Creates the folder (with missing parents) and allows it, recursively, in
// the scope. A path that does not exist yet is fine; a file is refused.
Status allow_local_model_directory_path(const AppContext& ctx, FileScope& scope, std::string_view path);

// Allows the folder as above, then opens its canonical path.
Status open_local_model_directory_path(const AppContext& ctx, FileScope& scope, PathOpener& opener,
                                       std::string_view path);

// Deletes one model file (.bin, .zip, .gguf or .onnx, any case) that lies in
// the configured or the default model folder.
Status delete_local_model_file_at_path(const AppContext& ctx, std::string_view path);

}  // namespace brelvo::local_model
