/*
 * Carries out the front end's file-tree commands by turning a workspace id into a folder and
 * passing the work to the tree code. Every command goes through `workspace_root` first, so an
 * unknown workspace or a folder that is not allowed ends it before the tree is touched. Opening in
 * the file manager has a second stage, which resolves an optional relative path to a typed target
 * and then picks the matching desktop action.
 */
#include "commands/workspace/file_tree_commands.hpp"

#include <system_error>

#include <fmt/format.h>

#include "commands/workspace/file_manager.hpp"
#include "commands/workspace/path_text.hpp"
#include "common/text.hpp"
#include "core/workspace/workspace_paths.hpp"

namespace fs = std::filesystem;
namespace mw = brelvo::models::workspace;

namespace brelvo::commands::workspace {
namespace {

// Loads the record and checks its folder against the allowed roots before handing it out. The path
// is returned as stored, with links unresolved; callers that compare paths must resolve it
// themselves, as `resolve_workspace_file_manager_target` does.
Result<fs::path> workspace_root(const WorkspaceCommandContext& ctx, std::int32_t workspace_id) {
  BRELVO_TRY(mw::WorkspaceRecord record, mw::load_workspace(ctx.app_database, workspace_id));
  BRELVO_CHECK(ensure_registered_root_allowed(ctx, fs::path(record.local_path)));
  return fs::path(record.local_path);
}

}  // namespace

Result<FileManagerTarget> resolve_workspace_file_manager_target(const fs::path& root_path,
                                                                std::optional<std::string_view> relative_path) {
  BRELVO_TRY(fs::path root, brelvo::workspace::resolve_workspace_root_path(root_path));
  if (!relative_path) return FileManagerTarget(OpenDirectoryTarget{root});
  // The text is normalised and checked for ambiguity before it is joined to the root, so the file
  // system is asked about one well-defined entry.
  BRELVO_TRY(std::string normalized, brelvo::workspace::normalize_workspace_relative_path(*relative_path));
  BRELVO_CHECK(brelvo::workspace::ensure_unambiguous_relative_path(root, normalized));
  const fs::path joined = root / fs::path(normalized);
  std::error_code ec;
  // Follows symbolic links and needs the entry to exist, so a missing file already fails here,
  // with the joined path in the message.
  fs::path canonical = fs::canonical(joined, ec);
  if (ec) return err(fmt::format("Failed to resolve workspace entry {}: {}", shown(joined), ec.message()));
  // The check has to use the resolved path. With root /w and a link /w/a that points to /etc, the
  // joined path /w/a looks as if it were inside, while the canonical one, /etc, is not.
  if (!brelvo::workspace::path_is_within(root, canonical)) return err("Workspace path escapes the workspace root: " + shown(canonical));
  // Links are already resolved, so the kind found here is that of the real entry: a link to a
  // folder inside the root is opened as a folder.
  auto status = fs::status(canonical, ec);
  if (ec) return err(fmt::format("Failed to inspect workspace entry {}: {}", shown(canonical), ec.message()));
  if (fs::is_directory(status)) return FileManagerTarget(OpenDirectoryTarget{canonical});
  return FileManagerTarget(RevealItemTarget{canonical});
}

Result<file_tree::WorkspaceTreeSnapshot> list_workspace_tree(const WorkspaceCommandContext& ctx,
                                                             std::int32_t workspace_id) {
  BRELVO_TRY(fs::path root, workspace_root(ctx, workspace_id));
  // The watcher callback is optional and skipped when unset. When it is set, it runs before the
  // scan, so changes made while scanning can still be noticed, and its failure ends the listing.
  if (ctx.ensure_watcher) BRELVO_CHECK(ctx.ensure_watcher(workspace_id, root));
  return file_tree::scan_workspace_tree(root);
}

Result<file_tree::WorkspaceTreeSearchResult> search_workspace_tree(const WorkspaceCommandContext& ctx,
                                                                   std::int32_t workspace_id, std::string_view query) {
  BRELVO_TRY(fs::path root, workspace_root(ctx, workspace_id));
  // Searches the folder directly; unlike listing, this starts no watcher.
  return file_tree::search_workspace_tree(root, query);
}

Result<file_tree::WorkspaceTreeSnapshot> rename_workspace_tree_entry(const WorkspaceCommandContext& ctx,
                                                                     std::int32_t workspace_id,
                                                                     std::string_view relative_path,
                                                                     std::string_view next_name) {
  BRELVO_TRY(fs::path root, workspace_root(ctx, workspace_id));
  // The path and new name are passed on unchecked by this function; the tree code's result, a new
  // snapshot or an error, is the command's answer.
  return file_tree::rename_workspace_tree_entry(root, relative_path, next_name);
}

Result<file_tree::WorkspaceTreeSnapshot> move_workspace_tree_entry(const WorkspaceCommandContext& ctx,
                                                                   std::int32_t workspace_id,
                                                                   std::string_view source_relative_path,
                                                                   std::string_view target_directory_relative_path,
                                                                   std::optional<std::string_view> target_name) {
  BRELVO_TRY(fs::path root, workspace_root(ctx, workspace_id));
  // An absent `target_name` is passed on as absent, not as an empty name, so the tree code can
  // tell the two apart.
  return file_tree::move_workspace_tree_entry(root, source_relative_path, target_directory_relative_path, target_name);
}

Result<file_tree::WorkspaceTreeSnapshot> delete_workspace_tree_entry(const WorkspaceCommandContext& ctx,
                                                                     std::int32_t workspace_id,
                                                                     std::string_view relative_path) {
  BRELVO_TRY(fs::path root, workspace_root(ctx, workspace_id));
  return file_tree::delete_workspace_tree_entry(root, relative_path);
}

Status open_workspace_in_file_manager(const WorkspaceCommandContext& ctx, std::int32_t workspace_id,
                                      std::optional<std::string_view> relative_path) {
  BRELVO_TRY(fs::path root, workspace_root(ctx, workspace_id));
  // The target is resolved before the file manager is looked for, so a bad path is reported as
  // such even where no file manager was supplied.
  BRELVO_TRY(FileManagerTarget target, resolve_workspace_file_manager_target(root, relative_path));
  if (!ctx.file_manager) return err("File manager is not available");
  if (const auto* open = std::get_if<OpenDirectoryTarget>(&target)) {
    if (auto s = ctx.file_manager->open_directory(open->path); !s) {
      return err("Failed to open workspace directory: " + s.error());
    }
    return ok_status();
  }
  // The variant has two alternatives and the first was ruled out above, so this `get` cannot
  // throw. A third kind of target would need its own branch before this line.
  const auto& reveal = std::get<RevealItemTarget>(target);
  if (auto s = ctx.file_manager->reveal_item(reveal.path); !s)
    return err("Failed to reveal workspace item: " + s.error());
  return ok_status();
}

}  // namespace brelvo::commands::workspace
