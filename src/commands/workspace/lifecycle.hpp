// The front-end commands that create, open, list, rename, archive and
// activate workspaces, and switch between the selector and main windows.
//
// Each command opens its own pool on the application database and closes it
// before returning; nothing is held between calls. They block: run them off
// the desktop main thread. Errors are texts for the front end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "common/app_context.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "models/workspace/workspace.hpp"

namespace brelvo::commands::workspace {

class WorkspaceShell;
class FileManager;

// What the workspace commands run against. `shell` must be set for the
// commands that grant scopes or change windows; `ensure_watcher` starts the
// directory watcher of a workspace (none: no watcher is started);
// `file_manager` opens and reveals items for the file-tree commands.
struct WorkspaceCommandContext {
  AppContext app;
  std::filesystem::path app_database;  // usually db::workspace_database_path()
  WorkspaceShell* shell = nullptr;
  FileManager* file_manager = nullptr;
  std::function<Status(std::int32_t workspace_id, const std::filesystem::path& root)> ensure_watcher;
};

struct CreateWorkspaceResult {
  models::workspace::WorkspaceRecord workspace;
  bool opened_existing = false;
};
BRELVO_JSON_RECORD(CreateWorkspaceResult, json::field<&Self::workspace>("workspace"),
                   json::field<&Self::opened_existing>("openedExisting"));

// The payload of "workspace-selection-completed".
struct WorkspaceSelectionCompletedEvent {
  std::int32_t workspace_id = 0;
  bool open_first_media = false;
};
BRELVO_JSON_RECORD(WorkspaceSelectionCompletedEvent, json::field<&Self::workspace_id>("workspaceId"),
                   json::field<&Self::open_first_media>("openFirstMedia"));

// Refuses folders that must never become a workspace: the file-system root,
// the user's home folder itself and the system's own folders. `canonical`
// is an already resolved directory.
Status ensure_allowed_workspace_folder(const std::filesystem::path& canonical);

// Refuses a folder that holds the application's own data, where the tree's
// delete would reach it: a ".brelvo" or ".git" folder (any letter case) or
// anything inside one, and any of `data_folders` (canonical), a folder
// inside one or a folder above one. `canonical` is an already resolved
// directory. The error is the catalogue's "workspace.error.holds_app_data".
Status ensure_root_holds_no_application_data(const std::filesystem::path& canonical,
                                             const std::vector<std::filesystem::path>& data_folders);

// Both rules above for the stored root of a registered workspace, which an
// older version may have accepted: the commands that act in its folder
// check it before they touch anything there.
Status ensure_registered_root_allowed(const WorkspaceCommandContext& ctx, const std::filesystem::path& root);

Result<CreateWorkspaceResult> create_workspace(const WorkspaceCommandContext& ctx, std::string_view name,
                                               std::string_view parent_path);
Result<models::workspace::WorkspaceRecord> open_workspace(const WorkspaceCommandContext& ctx,
                                                          std::string_view local_path);
Result<std::vector<models::workspace::WorkspaceRecord>> list_workspaces(const WorkspaceCommandContext& ctx);
Result<models::workspace::WorkspaceRecord> rename_workspace(const WorkspaceCommandContext& ctx,
                                                            std::int32_t workspace_id, std::string_view next_name);
// Archives the row; the folder and any running watcher are left alone.
Status delete_workspace(const WorkspaceCommandContext& ctx, std::int32_t workspace_id);
Result<models::workspace::WorkspaceRecord> activate_workspace(const WorkspaceCommandContext& ctx,
                                                              std::int32_t workspace_id);
// Prepares the workspace's databases, starts its watcher, emits
// "workspace-selection-completed", shows the main window and closes the
// selector when it exists.
Status complete_workspace_selection(const WorkspaceCommandContext& ctx, std::int32_t workspace_id,
                                    bool open_first_media);
Status show_workspace_selector(const WorkspaceCommandContext& ctx);

// Grants the web view the canonical root and its ".brelvo" folder, each in
// the file-system scope and then the asset scope; the first failure ends it.
Status allow_workspace_directory(const WorkspaceCommandContext& ctx, const std::filesystem::path& directory);

}  // namespace brelvo::commands::workspace
