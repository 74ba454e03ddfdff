// The workspace and file-tree commands as the front end reaches them, and the
// descriptions of the records they exchange (`WorkspaceRecord`,
// `CreateWorkspaceResult`, `WorkspaceTreeNode`, `WorkspaceTreeSnapshot`,
// `WorkspaceTreeSearchResult`).
//
// The bodies (lifecycle.hpp, file_tree_commands.hpp) run against a
// `WorkspaceCommandContext` made per call from the command's app context,
// the application database and the shell's `WorkspaceServices` (managed
// state): the window and scope side, the file manager and the directory
// watchers. A command that needs a part the shell did not lend answers an
// error ("Workspace shell is not available", "File manager is not
// available"); without watchers no watcher is started.
#pragma once

#include <memory>

#include "commands/workspace/lifecycle.hpp"
#include "core/workspace_tree/workspace_tree.hpp"
#include "models/workspace/workspace.hpp"
#include "types/named_types.hpp"

namespace brelvo::bindings {
class Registry;
}
namespace brelvo::directory_watcher {
class DirectoryWatcherState;
}

namespace brelvo::models::workspace {
BRELVO_NAMED_TYPE(WorkspaceRecord, types::describe_record<WorkspaceRecord>);
}  // namespace brelvo::models::workspace

namespace brelvo::file_tree {
BRELVO_NAMED_TYPE(WorkspaceTreeNode, types::describe_record<WorkspaceTreeNode>);
BRELVO_NAMED_TYPE(WorkspaceTreeSnapshot, types::describe_record<WorkspaceTreeSnapshot>);
BRELVO_NAMED_TYPE(WorkspaceTreeSearchResult, types::describe_record<WorkspaceTreeSearchResult>);
}  // namespace brelvo::file_tree

namespace brelvo::commands::workspace {

BRELVO_NAMED_TYPE(CreateWorkspaceResult, types::describe_record<CreateWorkspaceResult>);

class WorkspaceShell;
class FileManager;

// What the shell lends the workspace commands; any part may be null.
struct WorkspaceServices {
  std::shared_ptr<WorkspaceShell> shell;
  std::shared_ptr<FileManager> file_manager;
  std::shared_ptr<directory_watcher::DirectoryWatcherState> watchers;
};

// The 15 workspace lifecycle and file-tree commands.
void register_workspace_commands(bindings::Registry& registry);

// The 19 workspace view commands: playback path, index assets, analysis
// lists, shots and highlights, index runs (views.hpp).
void register_workspace_view_commands(bindings::Registry& registry);

}  // namespace brelvo::commands::workspace
