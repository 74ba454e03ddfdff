// What the workspace commands need of the desktop shell: the web view's
// file-system and asset scopes, and the two windows ("main" and
// "workspace-selector"). The shell implements it; tests record the calls.
// Calls may come from any thread; the shell moves window work to the main
// thread itself.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace brelvo::commands::workspace {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kWorkspaceSelectorWindowLabel = "workspace-selector";

class WorkspaceShell {
 public:
  virtual ~WorkspaceShell() = default;
  // Each grants `directory` and everything below it.
  virtual Status allow_fs_scope_directory(const std::filesystem::path& directory) = 0;
  virtual Status allow_asset_scope_directory(const std::filesystem::path& directory) = 0;
  virtual Status show_main_window() = 0;
  virtual Status hide_main_window() = 0;
  // Builds the selector window unless one exists already.
  virtual Status create_workspace_selector_window() = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual Status close_window(std::string_view label) = 0;
};

}  // namespace brelvo::commands::workspace
