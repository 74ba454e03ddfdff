/*
 * Applies workspace commands in a fixed order: the folder is judged first, the record layer
 * changes the application database next, and the web view gets its scopes last. The two folder
 * rules meet in resolve_allowed_folder for paths typed by the user and in
 * ensure_registered_root_allowed for paths read back from a row, so a refused folder stops a
 * command before it registers or activates anything. Completing a selection goes further: it
 * prepares both workspace databases, starts the watcher, loads search models in the background and
 * then swaps the windows. The search models are state shared between commands, so archiving a
 * workspace or returning to the selector also releases them.
 */
#include "commands/workspace/lifecycle.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include "commands/workspace/path_text.hpp"
#include "commands/workspace/workspace_shell.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "core/embed/search_models.hpp"
#include "core/embed/search_subtitle.hpp"
#include "core/embed/subtitle_to_vec.hpp"
#include "core/indexing/workspace_record.hpp"
#include "core/worker/model_resolution.hpp"
#include "core/workspace/workspace_paths.hpp"
#include "core/workspace_tree/workspace_tree.hpp"
#include "locales/locales.hpp"
#include "models/db/database.hpp"
#include "models/db/schemas.hpp"
#include "models/db/vec_db.hpp"

namespace fs = std::filesystem;
namespace mw = brelvo::models::workspace;

namespace brelvo::commands::workspace {
namespace {

constexpr std::string_view kLabel = "Workspace path";

// HOME wins, and the password database is asked when it is unset or empty. The result is canonical
// because it is compared with a canonical folder: if HOME is /home/ana and that links to
// /data/ana, the value must be /data/ana to match. With neither source there is no value, and the
// caller skips its home check.
std::optional<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  std::string text = home ? home : "";
  if (text.empty()) {
    // getpwuid returns storage that a later call may overwrite, so the directory is copied into
    // `text` at once.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) text = pw->pw_dir;
  }
  if (text.empty()) return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::canonical(text, ec);
  if (ec) return fs::path(text).lexically_normal();
  return canonical;
}

// The canonical form where the folder exists, so that a link to the data
// folder is the data folder; the lexical form otherwise.
fs::path comparable_path(const fs::path& path) {
  std::error_code ec;
  // weakly_canonical resolves links in the leading part that exists and appends the rest as
  // written, so a data folder not yet created below a linked parent still compares by its real
  // location.
  fs::path canonical = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : canonical.lexically_normal();
}

// The folders that hold the application's own data: the data folder and the
// folder of the application database (the same one, unless a caller keeps
// the database elsewhere).
std::vector<fs::path> application_data_folders(const WorkspaceCommandContext& ctx) {
  std::vector<fs::path> folders;
  if (!ctx.app.app_data_dir.empty()) folders.push_back(comparable_path(ctx.app.app_data_dir));
  // A bare database file name has no parent and adds no folder. When both entries name the same
  // folder it is simply compared twice.
  if (ctx.app_database.has_parent_path()) folders.push_back(comparable_path(ctx.app_database.parent_path()));
  return folders;
}

// Resolves the folder text as the record layer will, then applies the
// folder policy, so a refused folder never gets a hidden ".brelvo".
Result<fs::path> resolve_allowed_folder(const WorkspaceCommandContext& ctx, std::string_view folder) {
  BRELVO_TRY(fs::path root, mw::resolve_existing_directory(folder, kLabel));
  // The order decides the message: "/" breaks both rules as soon as a data folder is known, and
  // the caller gets the text of the rule that fails first.
  BRELVO_CHECK(ensure_allowed_workspace_folder(root));
  BRELVO_CHECK(ensure_root_holds_no_application_data(root, application_data_folders(ctx)));
  return root;
}

// A folder that arrives with the ".brelvo" of another place (copied, moved,
// restored from a backup) opens with its own transcripts, marks and speakers.
Status carry_records_to_workspace(const mw::WorkspaceRecord& record) {
  // Takes the id and name from the row, so it can run only after registration has produced the
  // record.
  return indexing::carry_workspace_records_to(fs::path(record.local_path), record.id, record.name);
}

}  // namespace

// Two kinds of rule apply. Exact matches refuse only the folder itself: /mnt is refused, /mnt/disk
// passes, and so does a folder inside the home folder. Tree matches refuse everything below as
// well, so /usr/share/clips fails because it lies within /usr.
Status ensure_allowed_workspace_folder(const fs::path& canonical) {
  const std::string refused =
      "Workspace path cannot be the file-system root, the home folder or a system folder: " + shown(canonical);
  const fs::path normal = canonical.lexically_normal();
  if (normal == normal.root_path()) return err(refused);
  if (auto home = home_folder(); home && normal == *home) return err(refused);
  // Folders that are never a workspace themselves.
  static const char* const kExact[] = {"/home", "/media", "/mnt", "/opt", "/root",
                                       "/run",  "/srv",   "/tmp", "/var", "/var/tmp"};
  for (const char* exact : kExact) {
    if (normal == fs::path(exact)) return err(refused);
  }
  // Trees that belong to the system as a whole, with everything below them.
  static const char* const kTrees[] = {"/bin",   "/boot",   "/dev",  "/etc",  "/lib", "/lib32",
                                       "/lib64", "/libx32", "/proc", "/sbin", "/sys", "/usr"};
  for (const char* tree : kTrees) {
    if (brelvo::workspace::path_is_within(fs::path(tree), normal)) return err(refused);
  }
  return ok_status();
}

// Compares by location in both directions. With data in /home/ana/.local/share/app, the root
// /home/ana/.local is refused because it lies above the data, and /home/ana/.local/share/app/x
// because it lies inside; /home/ana/Videos passes.
Status ensure_root_holds_no_application_data(const fs::path& canonical, const std::vector<fs::path>& data_folders) {
  const fs::path normal = canonical.lexically_normal();
  auto refused = [&] {
    return err(locales::message_with_args("workspace.error.holds_app_data", {{"path", shown(normal)}}));
  };
  // Looks only at the names in the path itself: /v/.git/hooks is refused at ".git". A folder that
  // merely contains a ".brelvo" child passes, which create_workspace and open_workspace rely on to
  // reopen existing workspaces.
  for (const fs::path& segment : normal) {
    if (file_tree::is_data_folder_name(segment.native())) return refused();
  }
  for (const fs::path& data : data_folders) {
    if (data.empty()) continue;
    // The data folder itself, a folder inside it, or one that holds it.
    if (brelvo::workspace::path_is_within(normal, data) || brelvo::workspace::path_is_within(data, normal)) return refused();
  }
  return ok_status();
}

// Resolves the stored path again, so a root that now leads elsewhere through a link is judged by
// where it leads today.
Status ensure_registered_root_allowed(const WorkspaceCommandContext& ctx, const fs::path& root) {
  BRELVO_TRY(fs::path canonical, mw::resolve_existing_directory(root.native(), kLabel));
  BRELVO_CHECK(ensure_allowed_workspace_folder(canonical));
  return ensure_root_holds_no_application_data(canonical, application_data_folders(ctx));
}

Status allow_workspace_directory(const WorkspaceCommandContext& ctx, const fs::path& directory) {
  std::error_code ec;
  fs::path root = fs::canonical(directory, ec);
  if (ec) {
    return err(fmt::format("Failed to resolve workspace directory {} for scope permissions: {}", shown(directory),
                           ec.message()));
  }
  if (!ctx.shell) return err("Workspace shell is not available");
  // Up to four grants are made, two for each folder. Those made before a failure are not withdrawn
  // here.
  for (const fs::path& dir : {root, root / mw::kMetadataDirName}) {
    if (auto s = ctx.shell->allow_fs_scope_directory(dir); !s) {
      return err(fmt::format("Failed to allow directory {} in fs scope: {}", shown(dir), s.error()));
    }
    if (auto s = ctx.shell->allow_asset_scope_directory(dir); !s) {
      return err(fmt::format("Failed to allow directory {} in asset scope: {}", shown(dir), s.error()));
    }
  }
  return ok_status();
}

// The presence of the metadata folder chooses the branch. `name` counts only for a new workspace,
// and records are carried over only for an existing one, since a new folder has none to carry.
Result<CreateWorkspaceResult> create_workspace(const WorkspaceCommandContext& ctx, std::string_view name,
                                               std::string_view parent_path) {
  BRELVO_TRY(fs::path root, resolve_allowed_folder(ctx, parent_path));
  CreateWorkspaceResult result;
  std::error_code ec;
  // The error_code form does not throw: a failed lookup counts as "no metadata folder" and leads
  // to the create branch.
  if (fs::is_directory(root / mw::kMetadataDirName, ec)) {
    // An existing workspace folder keeps its own (or its earlier row's) name.
    BRELVO_TRY(result.workspace, mw::register_workspace(ctx.app_database, parent_path));
    BRELVO_CHECK(carry_records_to_workspace(result.workspace));
    result.opened_existing = true;
  } else {
    BRELVO_TRY(result.workspace, mw::create_workspace(ctx.app_database, name, parent_path));
  }
  BRELVO_CHECK(allow_workspace_directory(ctx, fs::path(result.workspace.local_path)));
  return result;
}

Result<mw::WorkspaceRecord> open_workspace(const WorkspaceCommandContext& ctx, std::string_view local_path) {
  // Only the verdict is wanted here. The record layer is given the original text and resolves it
  // itself.
  BRELVO_TRY(fs::path root, resolve_allowed_folder(ctx, local_path));
  (void)root;
  BRELVO_TRY(mw::WorkspaceRecord record, mw::register_workspace(ctx.app_database, local_path));
  BRELVO_CHECK(carry_records_to_workspace(record));
  BRELVO_CHECK(allow_workspace_directory(ctx, fs::path(record.local_path)));
  return record;
}

Result<std::vector<mw::WorkspaceRecord>> list_workspaces(const WorkspaceCommandContext& ctx) {
  return mw::list_workspaces(ctx.app_database);
}

Result<mw::WorkspaceRecord> rename_workspace(const WorkspaceCommandContext& ctx, std::int32_t workspace_id,
                                             std::string_view next_name) {
  return mw::rename_workspace(ctx.app_database, workspace_id, next_name);
}

Status delete_workspace(const WorkspaceCommandContext& ctx, std::int32_t workspace_id) {
  // Archiving comes first, so a failed archive leaves the workspace's search models loaded.
  BRELVO_CHECK(mw::archive_workspace(ctx.app_database, workspace_id));
  search_models::release_for_workspace(workspace_id);
  return ok_status();
}

Result<mw::WorkspaceRecord> activate_workspace(const WorkspaceCommandContext& ctx, std::int32_t workspace_id) {
  // The row is loaded once just to learn its root, which must pass the folder rules before the
  // activation below changes anything. The record returned is the one read after activation.
  BRELVO_TRY(mw::WorkspaceRecord loaded, mw::load_workspace(ctx.app_database, workspace_id));
  BRELVO_CHECK(ensure_registered_root_allowed(ctx, fs::path(loaded.local_path)));
  BRELVO_TRY(mw::WorkspaceRecord record, mw::activate_workspace(ctx.app_database, workspace_id));
  BRELVO_CHECK(allow_workspace_directory(ctx, fs::path(record.local_path)));
  return record;
}

Status complete_workspace_selection(const WorkspaceCommandContext& ctx, std::int32_t workspace_id,
                                    bool open_first_media) {
  BRELVO_TRY(mw::WorkspaceRecord record, mw::load_workspace(ctx.app_database, workspace_id));
  const fs::path root(record.local_path);
  BRELVO_CHECK(ensure_registered_root_allowed(ctx, root));

  BRELVO_TRY(fs::path content_db, brelvo::workspace::workspace_content_database_path(root));
  // Opened for the effect of applying the schema before anything uses the database; the returned
  // URL is not needed.
  BRELVO_TRY(std::string content_url, db::open_database_with_schema(content_db, db::content_schema_sql()));
  (void)content_url;
  BRELVO_TRY(fs::path vector_db, brelvo::workspace::workspace_vector_database_path(root));
  // Takes no connection, so it registers for the whole process. SQLite gives such an extension
  // only to connections opened afterwards, hence its place before the vector database is opened.
  BRELVO_CHECK(vec_db::ensure_sqlite_vec_extension_registered());
  BRELVO_TRY(std::string vector_url, db::open_database_with_schema(vector_db, vec_db::vector_schema_sql()));
  (void)vector_url;

  if (ctx.ensure_watcher) BRELVO_CHECK(ctx.ensure_watcher(workspace_id, root));
  // Another workspace's search models and vectors go; this one's load now,
  // beside the window's opening, so that its first search finds them ready.
  search_models::hold_for_workspace(workspace_id);
  // The task can outlive this command, so it captures copies; capturing `ctx` by reference would
  // leave it dangling.
  runtime().spawn_blocking([app = ctx.app, workspace_id, vector_db] {
    // Comes before both model lookups, so they run with the model directory already set.
    brelvo::workspace::synchronize_local_model_directory(
        app, [](const std::optional<fs::path>& dir) { worker::set_runtime_model_directory(dir); });
    std::optional<fs::path> embedder;
    // Without an embedding model `embedder` stays empty, and the preload is still called.
    if (auto found = subtitle_to_vec::resolve_subtitle_embedding_model_path(&app)) embedder = *found;
    search_models::preload(workspace_id, vector_db, embedder, search_subtitle::find_reranker_model(&app));
  });

  ctx.app.emit_record("workspace-selection-completed",
                      WorkspaceSelectionCompletedEvent{workspace_id, open_first_media});

  if (!ctx.shell) return err("Workspace shell is not available");
  // The main window appears before the selector closes, so a failed show leaves the selector open
  // for another try.
  BRELVO_CHECK(ctx.shell->show_main_window());
  if (ctx.shell->has_window(kWorkspaceSelectorWindowLabel)) {
    if (auto s = ctx.shell->close_window(kWorkspaceSelectorWindowLabel); !s) {
      return err("Failed to close workspace selector window: " + s.error());
    }
  }
  return ok_status();
}

Status show_workspace_selector(const WorkspaceCommandContext& ctx) {
  // Checked before anything is released, so without a shell the search models stay loaded.
  if (!ctx.shell) return err("Workspace shell is not available");
  // The editor closes with its workspace, and the search models with it.
  search_models::release_all();
  BRELVO_CHECK(ctx.shell->hide_main_window());
  return ctx.shell->create_workspace_selector_window();
}

}  // namespace brelvo::commands::workspace
