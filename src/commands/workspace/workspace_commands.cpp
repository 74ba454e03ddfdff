/*
 * Binds the workspace and file-tree command names to the functions that carry them out. When a
 * command runs, its handler turns the generic command context into a WorkspaceCommandContext,
 * passes that and the decoded arguments on, and returns the result unchanged. The handlers capture
 * nothing and hold no state: what they need comes from the call's context and from the managed
 * WorkspaceServices, if present. Registration runs no command; it only stores name, handler and
 * help text.
 */
#include "commands/workspace/workspace_commands.hpp"

#include "bindings/registry.hpp"
#include "commands/workspace/file_manager.hpp"
#include "commands/workspace/file_tree_commands.hpp"
#include "commands/workspace/workspace_shell.hpp"
#include "core/directory_watcher/directory_watcher.hpp"
#include "models/db/database.hpp"

namespace brelvo::commands::workspace {

namespace {

// Builds a new context for one command call. With no WorkspaceServices in the managed state, the
// shell, file manager and watcher members keep their defaults, so the command functions must cope
// with those being unset.
WorkspaceCommandContext context_of(const bindings::CommandContext& cx) {
  WorkspaceCommandContext ctx;
  ctx.app = cx.app();
  // Asked for on each call rather than cached, so a command uses the path that is current when it
  // runs.
  ctx.app_database = db::workspace_database_path();
  if (const auto* services = cx.state<WorkspaceServices>()) {
    // The context only borrows the shell and the file manager; services keeps ownership and must
    // outlive the call.
    ctx.shell = services->shell.get();
    ctx.file_manager = services->file_manager.get();
    // ensure_watcher is set only if there is a watcher object, so an empty function means that no
    // directory can be watched.
    if (auto watchers = services->watchers) {
      // Captures its own copy of the watchers handle, not a reference to the local variable, which
      // is gone once this block ends.
      ctx.ensure_watcher = [watchers](std::int32_t id, const std::filesystem::path& root) {
        return watchers->ensure_watcher(id, root);
      };
    }
  }
  return ctx;
}

// Turns an optional string into an optional view without copying, and keeps "not given" apart from
// "given but empty": nullopt stays nullopt, while "" becomes a view of length 0. The view points
// into the caller's string, so it must not outlive it; passing a temporary and keeping the result
// would leave it dangling.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  // Must come first, since dereferencing an empty optional is undefined.
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

// Parameters after the context are the command's own arguments, in the order the lambda lists
// them. They are taken by value, so each handler owns its strings until the call returns.
void register_workspace_commands(bindings::Registry& registry) {
  using Cx = const bindings::CommandContext&;
  registry.add(
      "list_workspaces", [](Cx cx) { return list_workspaces(context_of(cx)); },
      "Lists all registered workspaces ordered by most recently opened.");
  registry.add(
      "create_workspace",
      [](Cx cx, std::string name, std::string parent_path) {
        // Both arguments are strings, so swapping them would still compile; the name goes first,
        // then the parent directory.
        return create_workspace(context_of(cx), name, parent_path);
      },
      "Creates a workspace, or opens it when the selected directory already contains `.brelvo`.");
  registry.add(
      "open_workspace", [](Cx cx, std::string local_path) { return open_workspace(context_of(cx), local_path); },
      "Registers an existing local directory as a workspace and marks it as recently opened.");
  registry.add(
      "activate_workspace",
      [](Cx cx, std::int32_t workspace_id) { return activate_workspace(context_of(cx), workspace_id); },
      "Marks a workspace as the current active workspace by refreshing its last-opened timestamp.");
  registry.add(
      "rename_workspace",
      [](Cx cx, std::int32_t workspace_id, std::string next_name) {
        return rename_workspace(context_of(cx), workspace_id, next_name);
      },
      "Renames a workspace display name without changing its underlying local directory.");
  registry.add(
      "delete_workspace",
      [](Cx cx, std::int32_t workspace_id) { return delete_workspace(context_of(cx), workspace_id); },
      "Archives a workspace record so it no longer appears in the workspace list.");
  registry.add(
      "show_workspace_selector", [](Cx cx) { return show_workspace_selector(context_of(cx)); },
      "Shows the workspace selector window and hides the main editor window.");
  registry.add(
      "list_workspace_tree",
      [](Cx cx, std::int32_t workspace_id) { return list_workspace_tree(context_of(cx), workspace_id); },
      "Returns the current workspace file tree snapshot for explorer rendering.");
  registry.add(
      "search_workspace_tree",
      [](Cx cx, std::int32_t workspace_id, std::string query) {
        return search_workspace_tree(context_of(cx), workspace_id, query);
      },
      "Searches the current workspace file tree and returns a filtered snapshot with matching paths.");
  registry.add(
      "rename_workspace_tree_entry",
      [](Cx cx, std::int32_t workspace_id, std::string relative_path, std::string next_name) {
        return rename_workspace_tree_entry(context_of(cx), workspace_id, relative_path, next_name);
      },
      "Renames a file or directory inside the current workspace and returns the refreshed tree.");
  registry.add(
      "delete_workspace_tree_entry",
      [](Cx cx, std::int32_t workspace_id, std::string relative_path) {
        return delete_workspace_tree_entry(context_of(cx), workspace_id, relative_path);
      },
      "Deletes a file or directory inside the current workspace and returns the refreshed tree.");
  registry.add(
      "move_workspace_tree_entry",
      [](Cx cx, std::int32_t workspace_id, std::string source_relative_path, std::string target_directory_relative_path,
         std::optional<std::string> target_name) {
        // target_name is a parameter of the handler and lives until this call returns, which keeps
        // the view from view_of valid throughout.
        return move_workspace_tree_entry(context_of(cx), workspace_id, source_relative_path,
                                         target_directory_relative_path, view_of(target_name));
      },
      "Moves a file or directory into another workspace directory and returns the refreshed tree.");
  registry.add(
      "open_workspace_in_file_manager",
      [](Cx cx, std::int32_t workspace_id, std::optional<std::string> relative_path) {
        // A missing relative_path reaches the function as nullopt, which lets it tell a request
        // for the root from one for an item.
        return open_workspace_in_file_manager(context_of(cx), workspace_id, view_of(relative_path));
      },
      "Opens the workspace root directory or reveals a workspace item in the system file manager.");
  registry.add(
      "complete_workspace_selection",
      [](Cx cx, std::int32_t workspace_id, bool open_first_media) {
        return complete_workspace_selection(context_of(cx), workspace_id, open_first_media);
      },
      "Closes the selector window and reveals the main editor window.");
}

}  // namespace brelvo::commands::workspace
