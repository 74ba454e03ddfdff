// Workspace records: the `project_spaces` rows of the application database
// and the hidden ".brelvo" folder inside each workspace folder.
//
// A workspace is a folder the user opened. Its row is keyed by the folder's
// canonical path (links resolved), so one folder is always one row; archiving
// hides the row from every read here, and registering or creating the folder
// again revives it under its old id. `created_at` and `updated_at` of these
// rows are Unix MILLISECONDS (`unix_timestamp_now`), unlike the seconds of
// every other table; the most recently used workspace has the largest
// `updated_at`.
//
// The operations that take the application database's path open their own
// one-connection pool (`open_workspace_database`) and close it before they
// return. All of them block; call them off the desktop main thread. Errors
// are texts; only the hidden-folder probe's comes from the message catalogue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "models/db/database.hpp"

namespace brelvo::models::workspace {

// The hidden folder of a workspace, inside its root.
inline constexpr std::string_view kMetadataDirName = ".brelvo";

// One active workspace row. In JSON the id is an integer and the two times
// are numbers with a fraction part (whole milliseconds end in ".0").
struct WorkspaceRecord {
  std::int32_t id = 0;
  std::string name;
  std::string local_path;  // canonical absolute path, lossily made UTF-8
  std::optional<std::string> description;
  double created_at = 0.0;  // Unix milliseconds
  double updated_at = 0.0;  // Unix milliseconds
};
BRELVO_JSON_RECORD(WorkspaceRecord, json::field<&Self::id>("id"), json::field<&Self::name>("name"),
                   json::field<&Self::local_path>("localPath"), json::field<&Self::description>("description"),
                   json::field<&Self::created_at>("createdAt"), json::field<&Self::updated_at>("updatedAt"));

// Milliseconds since the Unix epoch (whole seconds * 1000 + truncated
// sub-second milliseconds); 0 when the clock reads before the epoch.
std::int64_t unix_timestamp_now();

// The name trimmed of Unicode white space. Fails when empty, longer than 120
// characters (Unicode scalar values) or holding "/" or "\".
Result<std::string> normalize_workspace_name(std::string_view name);

// The folder's last component (a trailing separator ignored) as a normalised
// name; a path ending in ".." or the root has none.
Result<std::string> workspace_name_from_path(const std::filesystem::path& folder);

// The canonical form of an existing directory given as absolute path text
// (trimmed first). `label` names the value in the error texts
// ("<label> must be an absolute path", ...).
Result<std::filesystem::path> resolve_existing_directory(std::string_view path, std::string_view label);

// Creates `folder`/.brelvo when missing and proves it writable with a probe
// file of a fresh random name, created exclusively and removed again. True
// when this call created the hidden folder. On failure a hidden folder this
// call created is removed again if empty, and the error is the catalogue
// message `workspace.error.metadata_not_writable`.
Result<bool> ensure_workspace_metadata_writable(const std::filesystem::path& folder);

// A row of "id, name, local_path, description, created_at, updated_at", in
// that order. Fails for a row without those columns or an id beyond 32 bits.
Result<WorkspaceRecord> map_workspace_row(const db::Row& row);

// The active row with that id / that exact local path. No such row fails as
// a query does, "Failed to load workspace <id>: " (or "... for path <path>: ")
// and "no rows returned by a query that expected to return at least one row".
Result<WorkspaceRecord> find_workspace_by_id(const db::Pool& pool, std::int32_t id);
Result<WorkspaceRecord> find_workspace_by_path(const db::Pool& pool, std::string_view local_path);

Result<WorkspaceRecord> load_workspace(const std::filesystem::path& database, std::int32_t id);

// Active workspaces, most recently used first (ties: larger id first). A
// missing application database gives an empty list and is not created.
Result<std::vector<WorkspaceRecord>> list_workspaces(const std::filesystem::path& database);

// Makes `folder` (absolute path text) a workspace named after its last
// component, or revives/refreshes its row, keeping its name.
Result<WorkspaceRecord> register_workspace(const std::filesystem::path& database, std::string_view folder);

// As register, under the given name; an existing row takes the new name.
Result<WorkspaceRecord> create_workspace(const std::filesystem::path& database, std::string_view name,
                                         std::string_view folder);

// Makes the workspace the most recent: its `updated_at` becomes the larger of
// now and its previous value plus 1.
Result<WorkspaceRecord> activate_workspace(const std::filesystem::path& database, std::int32_t id);

Result<WorkspaceRecord> rename_workspace(const std::filesystem::path& database, std::int32_t id,
                                         std::string_view new_name);

// Hides the row; the folder and its databases are left as they are.
Status archive_workspace(const std::filesystem::path& database, std::int32_t id);

}  // namespace brelvo::models::workspace
