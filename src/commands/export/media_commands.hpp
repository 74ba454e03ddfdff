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
// Where an export may read and write: the source must lie inside the folder
// of a workspace, and the output (or its folder) inside a workspace folder
// or where the user chose in a dialog (the shell's file-system scope, lent
// as `ExportScope`). The export tasks check the same before they render.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "core/export/export_requests.hpp"
#include "types/named_types.hpp"

namespace brelvo::bindings {
class Registry;
}
namespace brelvo::local_model {
class AllowListFileScope;
}

namespace brelvo::export_media {
types::TypeDescription describe_export_media_result(types::NamedTypeCollection& c);
types::TypeDescription describe_export_video_frame_request(types::NamedTypeCollection& c);
types::TypeDescription describe_export_shots_result(types::NamedTypeCollection& c);
BRELVO_NAMED_TYPE(ExportMediaResult, describe_export_media_result);
BRELVO_NAMED_TYPE(ExportVideoFrameRequest, describe_export_video_frame_request);
BRELVO_NAMED_TYPE(ExportShotsResult, describe_export_shots_result);
}  // namespace brelvo::export_media

namespace brelvo::commands::media_export {

// What the shell lends: the pages' file-system scope (workspace folders and
// the paths picked in dialogs).
struct ExportScope {
  std::shared_ptr<::brelvo::local_model::AllowListFileScope> fs_scope;
};

// The source inside the folder of the workspace `workspace_id` (any
// workspace when none). A path that does not resolve passes: the export
// reports it in its own words.
Status check_export_source(const std::filesystem::path& app_database, std::string_view media_file_path,
                           std::optional<std::int32_t> workspace_id);
// `target` (a file to write, or a folder to write into) inside a workspace
// folder or the scope; `is_directory` says which.
Status check_export_target(const std::filesystem::path& app_database, const ExportScope* scope,
                           const std::filesystem::path& target, bool is_directory);

void register_media_export_commands(bindings::Registry& registry);

}  // namespace brelvo::commands::media_export
