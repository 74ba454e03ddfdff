// A media file of a workspace, checked once where a path from outside (a
// command's or a task's parameter) enters: no NUL, the root and the file
// canonicalised (links and ".." resolved, the file must exist), the file at
// or below the root, compared segment by segment, and not in a folder the
// workspace keeps out of its tree (its own data folder ".brelvo", a ".git"
// folder: `file_tree::is_ignored_workspace_entry`), whichever name led there.
// Made only by `WorkspaceFile::inside`; the layers below the commands and
// task handlers take this type instead of a plain path and never resolve the
// file again.
//
// Errors: the NUL text of `refuse_nul_in_path`, "Failed to resolve workspace
// root: <e>", "Failed to resolve media file path: <e>", "Media file <media>
// is outside workspace <root>", "Media file <media> is in the hidden folder
// <folder> of workspace <root>". A boundary whose users read texts of its
// own (the index and export commands) passes `Refusals` for the first three.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "common/result.hpp"

namespace brelvo::workspace {

class WorkspaceFile {
 public:
  // The texts of a boundary's own refusals; an empty one keeps the default.
  struct Refusals {
    // (the root as given, the system's text)
    std::function<std::string(const std::filesystem::path&, const std::string&)> root_unresolved;
    // (the file as given, the system's text)
    std::function<std::string(const std::filesystem::path&, const std::string&)> file_unresolved;
    // (the canonical file, the canonical root)
    std::function<std::string(const std::filesystem::path&, const std::filesystem::path&)> outside;
  };

  static Result<WorkspaceFile> inside(const std::filesystem::path& root, const std::filesystem::path& media);
  static Result<WorkspaceFile> inside(const std::filesystem::path& root, const std::filesystem::path& media,
                                      const Refusals& refusals);

  // The canonical workspace root and the canonical absolute file path.
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& path() const { return path_; }
  // The text of the canonical path (invalid UTF-8 as U+FFFD): the file's
  // `media_files.file_path` key.
  const std::string& key() const { return key_; }
  // The path as the caller named it, unresolved: a title shows its file name.
  const std::filesystem::path& given() const { return given_; }
  // The path relative to the root with "/" separators ("" for the root
  // itself); "Failed to convert media path to workspace-relative path:
  // <media>" when the remainder is not UTF-8.
  Result<std::string> relative_path() const;

 private:
  WorkspaceFile() = default;
  std::filesystem::path root_;
  std::filesystem::path path_;
  std::string key_;
  std::filesystem::path given_;
};

}  // namespace brelvo::workspace
