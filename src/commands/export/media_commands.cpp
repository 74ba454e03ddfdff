/*
 * Registers the media, frame and shot exports and the reveal of an exported file. An export builds
 * its guard from the command context, moves the request and the guard into a job on the blocking
 * pool, and waits for that job. Inside the job the guard checks the source path first, and the
 * path it returns is the one the renderer gets, along with the guard itself. The function that
 * builds the guard is also open to other exports, so that they keep the same rule about folders.
 */
#include "commands/export/media_commands.hpp"

#include <exception>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "bindings/registry.hpp"
#include "commands/task_queue/enqueue_commands.hpp"
#include "commands/workspace/file_manager.hpp"
#include "commands/workspace/workspace_commands.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "core/export/frame_export.hpp"
#include "core/export/media_export.hpp"
#include "core/export/shot_export.hpp"
#include "core/stores/local_model.hpp"
#include "core/workspace/workspace_paths.hpp"
#include "locales/locales.hpp"
#include "models/db/database.hpp"
#include "models/workspace/workspace.hpp"

namespace brelvo::commands::media_export {

namespace fs = std::filesystem;
namespace em = ::brelvo::export_media;

namespace {

// The canonical roots of the workspaces (all of them, or the one asked for).
std::vector<fs::path> workspace_roots(const fs::path& app_database, std::optional<std::int32_t> workspace_id) {
  std::vector<fs::path> roots;
  // A workspace list that cannot be read gives no roots, not an error, so the caller cannot tell
  // it from having no workspaces.
  auto list = models::workspace::list_workspaces(app_database);
  if (!list) return roots;
  for (const auto& w : *list) {
    // With workspaces 1, 3 and 7, asking for 3 keeps one root, asking for none keeps three, and
    // asking for 5 gives an empty list.
    if (workspace_id && w.id != *workspace_id) continue;
    std::error_code ec;
    // The canonical form has links and ".." resolved, and it exists only for a path that exists. A
    // workspace whose folder is gone is left out, while the others still count.
    fs::path root = fs::canonical(fs::path(w.local_path), ec);
    if (!ec) roots.push_back(std::move(root));
  }
  return roots;
}

// The rule for an export command (any workspace's source).
export_guard::ExportGuard command_guard(const bindings::CommandContext& cx, std::optional<bool> replace_existing) {
  return export_guard_for(cx.app(), db::workspace_database_path(), cx.state<ExportScope>(), std::nullopt,
                          replace_existing);
}

// Runs `f` on the pool and blocks until it is done. An error that `f` returns passes through
// unchanged; an exception it throws comes out of get() and is put into `join_text`, which
// therefore needs one "{}" placeholder. The return type of `f` must be constructible from err().
template <class F>
auto on_blocking_pool(F f, std::string_view join_text) -> decltype(f()) {
  try {
    return runtime().spawn_blocking_future(std::move(f)).get();
  } catch (const std::exception& e) {
    return err(fmt::format(fmt::runtime(join_text), e.what()));
  }
}

}  // namespace

export_guard::ExportGuard export_guard_for(const AppContext& app, const fs::path& app_database,
                                           const ExportScope* scope, std::optional<std::int32_t> workspace_id,
                                           std::optional<bool> replace_existing) {
  export_guard::Scope rule;
  rule.source_roots = workspace_roots(app_database, workspace_id);
  // The output roots ignore `workspace_id` on purpose: for workspace 3 the source must lie in that
  // workspace's folder, yet the result may go to the folder of another one.
  rule.output_roots = workspace_roots(app_database, std::nullopt);
  if (scope && scope->fs_scope) {
    // The callback holds its own shared pointer, because the guard moves to a pool thread and the
    // scope must live as long as the guard does. Without a scope, `picked` stays unset.
    rule.picked = [fs_scope = scope->fs_scope](const fs::path& p) { return fs_scope->allows(p); };
  }
  // The ledger is left unset without a data folder; joining the name to an empty path would give a
  // file relative to the working directory.
  if (!app.app_data_dir.empty()) rule.ledger = app.app_data_dir / export_guard::kLedgerFileName;
  return export_guard::ExportGuard::scoped(std::move(rule), replace_existing.value_or(false));
}

void register_media_export_commands(bindings::Registry& registry) {
  registry.add(
      "export_media",
      [](const bindings::CommandContext& cx, em::ExportMediaRequest request) -> Result<em::ExportMediaResult> {
        const AppContext app = cx.app();
        // Must come before the job is created, since that moves `request` away and
        // `replace_existing` is still read here.
        auto guard = command_guard(cx, request.replace_existing);
        return on_blocking_pool(
            [request = std::move(request), app, guard = std::move(guard)]() -> Result<em::ExportMediaResult> {
              // A refused source ends the job here, before anything is rendered.
              BRELVO_TRY(const auto source, guard.source_file(request.media_file_path, em::kMediaSourceTexts));
              return em::export_media_with_progress(
                  source, request,
                  [&app](const em::ExportProgressEvent& e) -> Status {
                    // The event goes out through the job's own copy of the application context.
                    // The callback answers ok each time, so progress reporting does not stop an
                    // export.
                    app.emit_record("media-export-progress", e);
                    return ok_status();
                  },
                  guard);
            },
            "Media export task failed to join: {}");
      });
  registry.add(
      "export_video_frame",
      [](const bindings::CommandContext& cx, em::ExportVideoFrameRequest request) -> Result<std::string> {
        auto guard = command_guard(cx, request.replace_existing);
        // The "{}" given as the message's error argument leaves a placeholder in the localized
        // text, which on_blocking_pool then fills with the exception's words.
        return on_blocking_pool(
            [request = std::move(request), guard = std::move(guard)]() -> Result<std::string> {
              BRELVO_TRY(const auto source,
                         guard.source_file(request.media_file_path, export_frame::kFrameSourceTexts));
              return export_frame::export_video_frame(source, request, guard);
            },
            locales::message_with_args("export_frame.error.task_join_failed", {{"error", "{}"}}));
      });
  registry.add(
      "export_shots",
      [](const bindings::CommandContext& cx, em::ExportShotsRequest request) -> Result<em::ExportShotsResult> {
        const AppContext app = cx.app();
        auto guard = command_guard(cx, request.replace_existing);
        return on_blocking_pool(
            [request = std::move(request), app, guard = std::move(guard)]() -> Result<em::ExportShotsResult> {
              BRELVO_TRY(const auto source, guard.source_file(request.media_file_path, em::kMediaSourceTexts));
              return export_shots::export_shots_with_progress(
                  source, request,
                  [&app](const em::ExportShotsProgressEvent& e) -> Status {
                    app.emit_record("shot-export-progress", e);
                    return ok_status();
                  },
                  guard);
            },
            "Shot export task failed to join: {}");
      });
  registry.add(
      "reveal_exported_file_in_file_manager",
      [](const bindings::CommandContext& cx, std::string path) -> Status {
        std::error_code ec;
        // Fails when the file no longer exists, for example after it was moved, so the user gets
        // the system's reason and the file manager is not called.
        const fs::path canonical = fs::canonical(fs::path(path), ec);
        if (ec) return err(fmt::format("Failed to resolve exported file path {}: {}", path, ec.message()));
        const auto* services = cx.state<workspace::WorkspaceServices>();
        if (!services || !services->file_manager) return err(std::string("File manager is not available"));
        if (Status s = services->file_manager->reveal_item(canonical); !s) {
          return err(fmt::format("Failed to reveal exported file: {}", s.error()));
        }
        return ok_status();
      });
}

}  // namespace brelvo::commands::media_export
