// Paths and settings shared by the workspace commands and the task handlers:
// the workspace root and its two databases, workspace-relative paths, the
// duration of a media file of the active workspace, the indexing settings
// and the local model folder. Nothing here keeps state; every call reads
// what it needs. Errors are fixed English texts with the path inserted.
//
// Relative paths use "/" separators, have no leading or trailing "/" and
// never hold a ".." (or a leading ".") segment. Every join of such a path
// onto a root is canonicalised (links resolved) and must stay inside the
// canonical root, compared segment by segment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace brelvo {
struct AppContext;
}

namespace brelvo::workspace {

class WorkspaceFile;

// True when `path` equals `root` or lies below it, segment by segment. Both
// should be canonical (or at least lexically normal) for this to mean much.
bool path_is_within(const std::filesystem::path& root, const std::filesystem::path& path);

// The canonical form of an existing directory.
Result<std::filesystem::path> resolve_workspace_root_path(const std::filesystem::path& path);

// <root>/.brelvo/db.sqlite and <root>/.brelvo/vec.sqlite of a resolved root.
Result<std::filesystem::path> workspace_content_database_path(const std::filesystem::path& workspace_path);
Result<std::filesystem::path> workspace_vector_database_path(const std::filesystem::path& workspace_path);

// Trimmed of white space and of every leading and trailing "/"; refused when
// empty, when it holds a NUL (the system calls would stop there), or when a
// segment is not a plain name. Inner "//" and "." segments are left as they
// are.
Result<std::string> normalize_workspace_relative_path(std::string_view relative_path);

// A NUL ends a path for the system calls ("a.mp4\0x" would act on "a.mp4"):
// every command that takes a path from the front end refuses one with this.
inline constexpr std::string_view kRelativePathNulError = "Workspace relative path cannot contain NUL characters";
Status refuse_nul_in_path(std::string_view path);

// An entry whose name is not valid UTF-8 is shown (and named by the front
// end) with U+FFFD in place of the bad bytes, so its text can equal the real
// name of another entry. Refuses a normalised relative path when any of its
// segments holding U+FFFD matches such a lossy name in its folder: the
// caller cannot tell which entry is meant, and acting on the other one would
// change the wrong file.
Status ensure_unambiguous_relative_path(const std::filesystem::path& root, std::string_view normalized);

// The canonical path of a regular file named relative to `root` (itself
// canonical). A link that leads out of the root is refused.
Result<std::filesystem::path> resolve_workspace_media_file_path(const std::filesystem::path& root,
                                                                std::string_view relative_path);

// The duration in seconds of a media file that lies inside the active
// workspace `workspace_id` of the application database `app_database`
// (the file need not be indexed). The two-argument form uses the
// configured application database.
Result<double> probe_workspace_media_duration_seconds(const std::filesystem::path& app_database,
                                                      std::int32_t workspace_id,
                                                      const std::filesystem::path& media_path);
Result<double> probe_workspace_media_duration_seconds(std::int32_t workspace_id,
                                                      const std::filesystem::path& media_path);
// The same for a file already checked against its workspace.
Result<double> probe_workspace_media_duration_seconds(const WorkspaceFile& media);

// Readers of "settings.indexing". An unreadable value, one that is not an
// object, or a member of the wrong kind counts as absent.
bool configured_auto_recognize_faces(const AppContext& ctx);  // always false
bool configured_auto_video_understanding(const AppContext& ctx);
bool configured_auto_analyze_sound_events(const AppContext& ctx);
bool configured_auto_recognize_speaker_emotions(const AppContext& ctx);
// None means no cap ("sceneDetectionMode" exactly "precise"); otherwise 10.
std::optional<std::uint32_t> configured_scene_detection_sample_fps(const AppContext& ctx);
std::string configured_video_vectorization_model(const AppContext& ctx);

// The model folder the setting "settings.local_model_directory" asks for: its
// trimmed text when it is a non-blank string, else "models" in the
// application data folder, else none (no data folder known).
std::optional<std::filesystem::path> configured_local_model_directory(const AppContext& ctx);

// Hands `configured_local_model_directory` to the process-wide model folder
// setter of the transcription and analysis pipelines.
void synchronize_local_model_directory(
    const AppContext& ctx, const std::function<void(const std::optional<std::filesystem::path>&)>& set_directory);

// On-screen text of a shot as the views show it: cleaned like every model
// text field; none stays none and a text that cleans to nothing becomes none.
std::optional<std::string> normalized_ocr_text(const std::optional<std::string>& text);

}  // namespace brelvo::workspace
