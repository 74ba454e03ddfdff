// The explorer tree of a workspace: its media files and the folders that
// hold them, scanned from disk on every call (nothing is cached), the name
// search over it, and the three changing operations (rename, move, delete)
// with their path-safety rules.
//
// A scan reads the metadata only of entries it can keep (folders with media
// below them, files with a media name), and leaves out an entry that goes
// away between the folder listing and that read, as another program's
// temporary file does; any other failure ends the scan.
//
// Paths named by the front end are relative to the canonical root with "/"
// separators. Every one is checked before use: no NUL, no ".." (or leading
// ".") segment, no segment that could name two entries (a name that is not
// valid UTF-8 is shown with U+FFFD), joined to the root, its parent folder
// canonicalised and required to lie inside the root. The entry itself is not
// followed: renaming, moving or deleting a symbolic link acts on the link,
// never on what it points to. Operations that change the tree refuse the
// root itself and never replace an existing entry. The entries the tree
// hides (`is_ignored_workspace_entry`: the workspace's ".brelvo" data, a
// ".git" history) and everything below them are refused as source and as
// destination ("workspace.error.hidden_entry"), judged on the resolved
// paths, so a link leading there is refused too.
//
// The change itself is made inside handles on the checked folders (opened
// from the root with no symbolic link allowed on the way, then renameat2 /
// unlinkat on the entry's name), so a folder swapped for a link between the
// check and the change cannot send it outside the workspace.
//
// Everything here is synchronous file-system work; errors are English texts
// with the paths inserted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace brelvo::file_tree {

struct WorkspaceTreeNode {
  std::string id;  // same as relative_path
  std::string name;
  std::string relative_path;
  std::string absolute_path;
  bool is_directory = false;
  std::optional<std::uint64_t> size;  // files only
  std::optional<double> created_at;   // ms; left out when unknown
  std::optional<double> modified_at;  // ms; null when unknown
  std::vector<WorkspaceTreeNode> children;
};
BRELVO_JSON_RECORD(WorkspaceTreeNode, json::field<&Self::id>("id"), json::field<&Self::name>("name"),
                   json::field<&Self::relative_path>("relativePath"), json::field<&Self::absolute_path>("absolutePath"),
                   json::field<&Self::is_directory>("isDirectory"), json::field<&Self::size>("size"),
                   json::field<&Self::created_at>("createdAt").skip_if_none(),
                   json::field<&Self::modified_at>("modifiedAt"), json::field<&Self::children>("children"));

struct WorkspaceTreeSnapshot {
  std::string root_name;
  std::string root_path;
  double generated_at = 0.0;  // the root folder's modification time, ms
  std::vector<WorkspaceTreeNode> nodes;
};
BRELVO_JSON_RECORD(WorkspaceTreeSnapshot, json::field<&Self::root_name>("rootName"),
                   json::field<&Self::root_path>("rootPath"), json::field<&Self::generated_at>("generatedAt"),
                   json::field<&Self::nodes>("nodes"));

struct WorkspaceTreeSearchResult {
  std::string query;
  WorkspaceTreeSnapshot snapshot;
  std::int32_t match_count = 0;
  std::vector<std::string> matched_ids;
  std::vector<std::string> expanded_ids;
};
BRELVO_JSON_RECORD(WorkspaceTreeSearchResult, json::field<&Self::query>("query"),
                   json::field<&Self::snapshot>("snapshot"), json::field<&Self::match_count>("matchCount"),
                   json::field<&Self::matched_ids>("matchedIds"), json::field<&Self::expanded_ids>("expandedIds"));

// ".git", ".brelvo" and ".DS_Store": never listed, nor anything below them.
// Letter case does not count, since on a case-insensitive volume ".BRELVO"
// is the same folder as ".brelvo".
bool is_ignored_workspace_entry(std::string_view name);
// ".git" or ".brelvo" in any letter case: the folders that hold data of the
// application or of a repository.
bool is_data_folder_name(std::string_view name);
// By lower-cased extension: the video and audio kinds the indexer takes.
bool is_supported_media_path(const std::filesystem::path& path);
bool is_supported_video_path(const std::filesystem::path& path);

// Directories first, then lower-cased name, exact name, relative path.
bool compare_workspace_tree_nodes(const WorkspaceTreeNode& a, const WorkspaceTreeNode& b);

Result<std::filesystem::path> resolve_workspace_root(const std::filesystem::path& root);

// `path` (canonical) starts with `root`, segment by segment.
Status ensure_inside_workspace_root(const std::filesystem::path& root, const std::filesystem::path& path);

// The entry named by `relative_path`: its parent canonicalised, its own
// name kept (a link stays the link). It must exist and must not be the root.
Result<std::filesystem::path> resolve_workspace_entry_path(const std::filesystem::path& root,
                                                           std::string_view relative_path);

Status validate_entry_name(std::string_view name);
Status validate_workspace_target_path(const std::filesystem::path& root, std::string_view source_relative_path,
                                      const std::filesystem::path& source, const std::filesystem::path& target);

Result<WorkspaceTreeSnapshot> scan_workspace_tree(const std::filesystem::path& root);
Result<WorkspaceTreeSearchResult> search_workspace_tree(const std::filesystem::path& root, std::string_view query);
Result<WorkspaceTreeSnapshot> rename_workspace_tree_entry(const std::filesystem::path& root,
                                                          std::string_view relative_path, std::string_view next_name);
Result<WorkspaceTreeSnapshot> move_workspace_tree_entry(const std::filesystem::path& root,
                                                        std::string_view source_relative_path,
                                                        std::string_view target_directory_relative_path,
                                                        std::optional<std::string_view> target_name);
Result<WorkspaceTreeSnapshot> delete_workspace_tree_entry(const std::filesystem::path& root,
                                                          std::string_view relative_path);

// The node of one path (with its kept subtree), for the directory watcher.
// None for an ignored entry, a file that is not media, or a folder without
// media below it.
Result<std::optional<WorkspaceTreeNode>> build_workspace_tree_node_for_path(const std::filesystem::path& root,
                                                                            const std::filesystem::path& path);

// "/"-separated text of `path` relative to `root`; none when not below it.
std::optional<std::string> relative_path_text(const std::filesystem::path& root, const std::filesystem::path& path);

namespace detail {
// Called with the path of every entry a scan lists, after the folder named
// it and before its metadata is read: lets a test change the tree at that
// moment. Empty by default; set only while no scan runs.
void set_entry_listed_hook(std::function<void(const std::filesystem::path&)> hook);
}  // namespace detail

}  // namespace brelvo::file_tree
