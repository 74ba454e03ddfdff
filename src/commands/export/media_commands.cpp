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

namespace brelvo::export_media {

types::TypeDescription describe_export_media_result(types::NamedTypeCollection& c) {
  using T = ExportMediaResult;
  return types::RecordDescriber<T>(c).field<&T::output_file_path>("outputFilePath").field<&T::format>("format").done();
}

types::TypeDescription describe_export_video_frame_request(types::NamedTypeCollection& c) {
  using T = ExportVideoFrameRequest;
  return types::RecordDescriber<T>(c)
      .field<&T::media_file_path>("mediaFilePath")
      .field<&T::output_directory>("outputDirectory")
      .field<&T::timestamp_seconds>("timestampSeconds")
      .done();
}

types::TypeDescription describe_export_shots_result(types::NamedTypeCollection& c) {
  using T = ExportShotsResult;
  return types::RecordDescriber<T>(c).field<&T::output_file_paths>("outputFilePaths").done();
}

}  // namespace brelvo::export_media

namespace brelvo::commands::media_export {

namespace fs = std::filesystem;
namespace em = ::brelvo::export_media;

namespace {

std::string shown(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

// The canonical roots of the workspaces (all of them, or the one asked for).
std::vector<fs::path> workspace_roots(const fs::path& app_database, std::optional<std::int32_t> workspace_id) {
  std::vector<fs::path> roots;
  auto list = models::workspace::list_workspaces(app_database);
  if (!list) return roots;
  for (const auto& w : *list) {
    if (workspace_id && w.id != *workspace_id) continue;
    std::error_code ec;
    fs::path root = fs::canonical(fs::path(w.local_path), ec);
    if (!ec) roots.push_back(std::move(root));
  }
  return roots;
}

bool inside_any(const std::vector<fs::path>& roots, const fs::path& path) {
  for (const auto& r : roots) {
    if (workspace::path_is_within(r, path)) return true;
  }
  return false;
}

// The canonical form of a path that may not exist yet: its deepest existing
// ancestor resolved, the missing names appended ("." and ".." refused).
std::optional<fs::path> resolved_target(const fs::path& target) {
  std::error_code ec;
  fs::path at = target.is_absolute() ? target : fs::absolute(target, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> missing;
  while (fs::symlink_status(at, ec).type() == fs::file_type::not_found) {
    const fs::path name = at.filename();
    if (name.empty() || at == at.parent_path()) return std::nullopt;
    if (name == "." || name == "..") return std::nullopt;
    missing.push_back(name);
    at = at.parent_path();
  }
  fs::path out = fs::canonical(at, ec);
  if (ec) return std::nullopt;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
  return out;
}

template <class F>
auto on_blocking_pool(F f, std::string_view join_text) -> decltype(f()) {
  try {
    return runtime().spawn_blocking_future(std::move(f)).get();
  } catch (const std::exception& e) {
    return err(fmt::format(fmt::runtime(join_text), e.what()));
  }
}

}  // namespace

Status check_export_source(const fs::path& app_database, std::string_view media_file_path,
                           std::optional<std::int32_t> workspace_id) {
  std::error_code ec;
  const fs::path source = fs::canonical(fs::path(media_file_path), ec);
  if (ec) return ok_status();
  if (inside_any(workspace_roots(app_database, workspace_id), source)) return ok_status();
  return err(locales::message_with_args("export.error.media_outside_workspace", {{"path", shown(source)}}));
}

Status check_export_target(const fs::path& app_database, const ExportScope* scope, const fs::path& target,
                           bool is_directory) {
  const auto refused = [&](const fs::path& p) {
    return err(locales::message_with_args("export.error.output_outside_scope", {{"path", shown(p)}}));
  };
  const auto resolved = resolved_target(target);
  if (!resolved) return refused(target);
  const fs::path folder = is_directory ? *resolved : resolved->parent_path();
  if (inside_any(workspace_roots(app_database, std::nullopt), folder)) return ok_status();
  if (scope && scope->fs_scope && (scope->fs_scope->allows(folder) || scope->fs_scope->allows(*resolved))) {
    return ok_status();
  }
  return refused(*resolved);
}

void register_media_export_commands(bindings::Registry& registry) {
  registry.add(
      "export_media",
      [](const bindings::CommandContext& cx, em::ExportMediaRequest request) -> Result<em::ExportMediaResult> {
        const fs::path db = db::workspace_database_path();
        BRELVO_CHECK(check_export_source(db, request.media_file_path, std::nullopt));
        if (request.output_file_path) {
          BRELVO_CHECK(check_export_target(db, cx.state<ExportScope>(), *request.output_file_path, false));
        }
        const AppContext app = cx.app();
        return on_blocking_pool(
            [request = std::move(request), app] {
              return em::export_media_with_progress(request, [&app](const em::ExportProgressEvent& e) -> Status {
                app.emit_record("media-export-progress", e);
                return ok_status();
              });
            },
            "Media export task failed to join: {}");
      });
  registry.add(
      "export_video_frame",
      [](const bindings::CommandContext& cx, em::ExportVideoFrameRequest request) -> Result<std::string> {
        const fs::path db = db::workspace_database_path();
        BRELVO_CHECK(check_export_source(db, request.media_file_path, std::nullopt));
        const std::string folder(text::trim(request.output_directory));
        if (!folder.empty()) BRELVO_CHECK(check_export_target(db, cx.state<ExportScope>(), folder, true));
        return on_blocking_pool([request = std::move(request)] { return export_frame::export_video_frame(request); },
                                locales::message_with_args("export_frame.error.task_join_failed", {{"error", "{}"}}));
      });
  registry.add(
      "export_shots",
      [](const bindings::CommandContext& cx, em::ExportShotsRequest request) -> Result<em::ExportShotsResult> {
        const fs::path db = db::workspace_database_path();
        BRELVO_CHECK(check_export_source(db, request.media_file_path, std::nullopt));
        const std::string folder(text::trim(request.output_directory));
        if (!folder.empty()) BRELVO_CHECK(check_export_target(db, cx.state<ExportScope>(), folder, true));
        const AppContext app = cx.app();
        return on_blocking_pool(
            [request = std::move(request), app] {
              return export_shots::export_shots_with_progress(
                  request, [&app](const em::ExportShotsProgressEvent& e) -> Status {
                    app.emit_record("shot-export-progress", e);
                    return ok_status();
                  });
            },
            "Shot export task failed to join: {}");
      });
  registry.add(
      "reveal_exported_file_in_file_manager",
      [](const bindings::CommandContext& cx, std::string path) -> Status {
        std::error_code ec;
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
