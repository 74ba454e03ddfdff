// The front end's media, frame and shot exports and the reveal of an
// exported file:
//   export_media(request: ExportMediaRequest) -> ExportMediaResult, with
//     "media-export-progress" events;
//   export_video_frame(request: ExportVideoFrameRequest) -> the PNG's path;
//   export_shots(request: ExportShotsRequest) -> ExportShotsResult, with
//     "shot-export-progress" events;
//   reveal_exported_file_in_file_manager(path) -> null.
// The renders run on the blocking pool.
//
// Where an export may read and write is one rule for every export, the
// timeline export and the export tasks included (core/export/export_guard.hpp):
// the source inside the folder of a workspace, the output inside a workspace
// folder or where the user chose in a dialog (the shell's file-system scope,
// lent as `ExportScope`), never onto the source, into a ".brelvo" folder or
// over a file no export wrote; an earlier export only with the request's
// "replaceExisting".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "core/export/export_guard.hpp"
#include "core/export/export_requests.hpp"
#include "types/named_types.hpp"

namespace brelvo {
struct AppContext;
}
namespace brelvo::bindings {
class Registry;
}
namespace brelvo::local_model {
class AllowListFileScope;
}

namespace brelvo::export_media {
BRELVO_NAMED_TYPE(ExportMediaResult, types::describe_record<ExportMediaResult>);
BRELVO_NAMED_TYPE(ExportVideoFrameRequest, types::describe_record<ExportVideoFrameRequest>);
BRELVO_NAMED_TYPE(ExportShotsResult, types::describe_record<ExportShotsResult>);
}  // namespace brelvo::export_media

namespace brelvo::commands::media_export {

// What the shell lends: the pages' file-system scope (workspace folders and
// the paths picked in dialogs).
struct ExportScope {
  std::shared_ptr<::brelvo::local_model::AllowListFileScope> fs_scope;
};

// The rule for one export: sources inside the workspace `workspace_id` (any
// workspace when none), outputs inside any workspace or where the scope
// allows, the record of earlier exports in the application data folder.
export_guard::ExportGuard export_guard_for(const AppContext& app, const std::filesystem::path& app_database,
                                           const ExportScope* scope, std::optional<std::int32_t> workspace_id,
                                           std::optional<bool> replace_existing);

void register_media_export_commands(bindings::Registry& registry);

}  // namespace brelvo::commands::media_export
