// The front-end commands over a workspace's file tree. Each loads the active
// workspace by id and works on its stored folder; the changing commands emit
// nothing themselves (the directory watcher reports what they did).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>

#include "commands/workspace/lifecycle.hpp"
#include "core/workspace_tree/workspace_tree.hpp"

namespace brelvo::commands::workspace {

struct OpenDirectoryTarget {
  std::filesystem::path path;
};
struct RevealItemTarget {
  std::filesystem::path path;
};
using FileManagerTarget = std::variant<OpenDirectoryTarget, RevealItemTarget>;

// No relative path: the root itself; a directory is opened, anything else
// revealed. The entry must lie inside the root.
Result<FileManagerTarget> resolve_workspace_file_manager_target(const std::filesystem::path& root,
                                                                std::optional<std::string_view> relative_path);

// Starts the workspace's directory watcher, then scans.
Result<file_tree::WorkspaceTreeSnapshot> list_workspace_tree(const WorkspaceCommandContext& ctx,
                                                             std::int32_t workspace_id);
Result<file_tree::WorkspaceTreeSearchResult> search_workspace_tree(const WorkspaceCommandContext& ctx,
                                                                   std::int32_t workspace_id, std::string_view query);
Result<file_tree::WorkspaceTreeSnapshot> rename_workspace_tree_entry(const WorkspaceCommandContext& ctx,
                                                                     std::int32_t workspace_id,
                                                                     std::string_view relative_path,
                                                                     std::string_view next_name);
Result<file_tree::WorkspaceTreeSnapshot> move_workspace_tree_entry(const WorkspaceCommandContext& ctx,
                                                                   std::int32_t workspace_id,
                                                                   std::string_view source_relative_path,
                                                                   std::string_view target_directory_relative_path,
                                                                   std::optional<std::string_view> target_name);
Result<file_tree::WorkspaceTreeSnapshot> delete_workspace_tree_entry(const WorkspaceCommandContext& ctx,
                                                                     std::int32_t workspace_id,
                                                                     std::string_view relative_path);
Status open_workspace_in_file_manager(const WorkspaceCommandContext& ctx, std::int32_t workspace_id,
                                      std::optional<std::string_view> relative_path);

}  // namespace brelvo::commands::workspace
