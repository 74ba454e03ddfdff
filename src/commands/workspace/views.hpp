// The workspace views: what the front end reads about the media of a
// workspace and the index runs it starts directly.
//
//   - playback (playback.cpp): the file the player opens for a video, with
//     proxy videos for heavy material and compatible previews for material
//     the player decodes badly, both cached under ".brelvo";
//   - index assets (media_views.cpp): the index record, waveform peaks,
//     voice-activity ranges, probed duration and indexed paths of a file;
//   - analysis lists (media_views.cpp): sound events, emotion clips and the
//     fully indexed videos with their categories;
//   - shots and highlights (shots_highlights.cpp): list, search by meaning,
//     mark, and the machine highlights of a video or of the workspace;
//   - index commands (index_commands.cpp): the full index of one file or of
//     every video not yet indexed, and the lightweight index of a list.
//
// Every body loads the active workspace by id from the application database
// and works inside its canonical root; a path from the front end never
// reaches outside it. A file that is not indexed (yet) is no error for the
// read views: single records answer none, lists answer empty. Bodies block
// (databases, ffmpeg) and run on the command workers. Errors are texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/workspace/path_text.hpp"
#include "commands/workspace/view_types.hpp"
#include "common/app_context.hpp"
#include "common/result.hpp"
#include "core/indexing/analysis/analyzers.hpp"
#include "core/transcription/services.hpp"
#include "models/workspace/workspace.hpp"

namespace brelvo::indexing {
class IndexProgressSink;
}
namespace brelvo::indexing::analysis {
class TextEmbedder;
}

namespace brelvo::commands::workspace {

// The analysis parts the shell lends the views (managed state): those of
// the index run, and the text encoder of the shot search. Null members are
// parts this process does not have; the commands that need one fail with a
// message naming it. `owned` keeps the objects alive.
struct WorkspaceAnalysis {
  indexing::analysis::Analyzers analyzers;
  indexing::analysis::TextEmbedder* text_embedder = nullptr;
  // Embeds again, in an index run, subtitles whose vectors another model made.
  ::brelvo::transcription::SubtitleTextEncoder* subtitle_encoder = nullptr;
  std::vector<std::shared_ptr<void>> owned;
};

struct ViewContext {
  AppContext app;
  std::filesystem::path app_database;
  const WorkspaceAnalysis* analysis = nullptr;  // none: no analysis parts
};

// The active workspace with its canonical root and database paths.
struct ActiveWorkspace {
  models::workspace::WorkspaceRecord record;
  std::filesystem::path root;
  std::filesystem::path content_db;
  std::filesystem::path vector_db;
};
Result<ActiveWorkspace> load_active_workspace(const ViewContext& ctx, std::int32_t workspace_id);

// ---- playback ----

inline constexpr std::string_view kProxyVideoProgressEvent = "workspace-proxy-video-progress";

// Pure decisions on the metadata of an indexed file (none: false).
bool should_use_proxy_video(const std::optional<indexing::IndexedMediaAsset>& asset);
bool should_use_compatible_video_preview(const std::optional<indexing::IndexedMediaAsset>& asset);

// <root>/.brelvo/proxy/v2/<relative path>.mp4: the whole normalised name
// keeps its extension, so "a.mov" and "a.mp4" of one folder get
// "a.mov.mp4" and "a.mp4.mp4" and never share a proxy.
Result<std::filesystem::path> proxy_video_output_path(const std::filesystem::path& root,
                                                      std::string_view relative_path);
// <root>/.brelvo/previews/video-preview-<16 hex digits>.mp4, from a
// SipHash-1-3 of the relative path as received.
std::filesystem::path video_preview_output_path(const std::filesystem::path& root, std::string_view relative_path);
// The proxy when it is an existing regular file not older than the source.
Result<std::optional<std::filesystem::path>> existing_proxy_video_path(const std::filesystem::path& source,
                                                                       const std::filesystem::path& proxy);
Result<bool> should_regenerate_video_preview(const std::filesystem::path& source, const std::filesystem::path& derived);
// Transcodes `source` into `preview` unless a fresh one is there; a failed
// transcode leaves no file behind.
Status create_compatible_video_preview(const std::filesystem::path& source, const std::filesystem::path& preview);

Result<std::string> get_workspace_video_playback_path(const ViewContext& ctx, std::int32_t workspace_id,
                                                      std::string_view relative_path);

// ---- index assets ----

Result<WaveformPeaksPayload> load_waveform_peaks_payload_from_path(const std::filesystem::path& root,
                                                                   const std::filesystem::path& peaks);

Result<std::optional<indexing::IndexedMediaAsset>> get_workspace_media_index_asset(const ViewContext& ctx,
                                                                                   std::int32_t workspace_id,
                                                                                   std::string_view relative_path);
Result<std::optional<WaveformPeaksPayload>> get_workspace_media_waveform(const ViewContext& ctx,
                                                                         std::int32_t workspace_id,
                                                                         std::string_view relative_path);
Result<std::vector<std::pair<double, double>>> get_workspace_media_vad_ranges(const ViewContext& ctx,
                                                                              std::int32_t workspace_id,
                                                                              std::string_view relative_path);
Result<std::vector<std::string>> list_indexed_workspace_media_paths(const ViewContext& ctx, std::int32_t workspace_id);

// ---- analysis lists ----

Result<std::vector<WorkspaceSoundEvent>> list_workspace_sound_events(const ViewContext& ctx, std::int32_t workspace_id,
                                                                     std::string_view relative_path);
Result<std::vector<WorkspaceEmotionClip>> list_workspace_emotion_clips(const ViewContext& ctx,
                                                                       std::int32_t workspace_id,
                                                                       std::string_view relative_path);
// Most recently updated first. `media_files.updated_at` is Unix seconds; a
// row written in milliseconds by an earlier version is read as seconds.
Result<std::vector<WorkspaceCategoryVideo>> list_workspace_category_videos(const ViewContext& ctx,
                                                                           std::int32_t workspace_id);

// ---- shots and highlights ----

Result<std::vector<WorkspaceVideoShot>> list_workspace_video_shots(const ViewContext& ctx, std::int32_t workspace_id,
                                                                   std::string_view relative_path);
Result<std::vector<WorkspaceVideoShot>> search_workspace_video_shots(const ViewContext& ctx, std::int32_t workspace_id,
                                                                     std::string_view relative_path,
                                                                     std::string_view query);
Result<std::int32_t> set_workspace_video_shots_highlighted(const ViewContext& ctx, std::int32_t workspace_id,
                                                           std::string_view relative_path,
                                                           const std::vector<std::int32_t>& shot_ids, bool highlighted);
Result<std::vector<WorkspaceVideoHighlight>> list_workspace_video_highlights(const ViewContext& ctx,
                                                                             std::int32_t workspace_id,
                                                                             std::string_view relative_path);
Result<std::int32_t> delete_workspace_video_highlights(const ViewContext& ctx, std::int32_t workspace_id,
                                                       std::string_view relative_path,
                                                       const std::vector<std::int32_t>& highlight_ids);
Result<std::vector<WorkspaceHighlightFile>> list_workspace_highlight_files(const ViewContext& ctx,
                                                                           std::int32_t workspace_id);

// ---- index commands ----

Result<indexing::BatchIndexResult> create_workspace_file_index(const ViewContext& ctx, std::int32_t workspace_id,
                                                               std::string_view relative_path);
Result<indexing::BatchIndexResult> create_workspace_indexes(const ViewContext& ctx, std::int32_t workspace_id);
Result<indexing::BatchIndexResult> create_workspace_lightweight_indexes(const ViewContext& ctx,
                                                                        std::int32_t workspace_id,
                                                                        const std::vector<std::string>& relative_paths);

// The routines behind the index commands, shared with the workspace-index
// task: each reports every event to `sink` and stops with the sink's text
// when it answers one (the task's abort sentinel among them).
struct IndexRunSettings {
  std::string scene_vector_model;
  bool faces = false;
  bool understanding = false;
  bool sound_events = false;
  bool emotions = false;
  std::optional<std::uint32_t> sample_fps;
};
// The settings the index commands read from "settings.indexing".
IndexRunSettings configured_index_run_settings(const AppContext& app);

// The canonical root of the workspace, which must be a directory.
Result<std::filesystem::path> canonical_workspace_root(const ActiveWorkspace& ws);
// The full index of one file; a file that fails makes the run fail with its
// message, after the "completed" event.
Result<indexing::BatchIndexResult> index_workspace_file(const ViewContext& ctx, const ActiveWorkspace& ws,
                                                        std::string_view relative_path,
                                                        const IndexRunSettings& settings,
                                                        indexing::IndexProgressSink& sink);
// The batch over `folder` (canonical, the root or a folder under it).
Result<indexing::BatchIndexResult> index_workspace_folder(const ViewContext& ctx, const ActiveWorkspace& ws,
                                                          const std::filesystem::path& root,
                                                          const std::filesystem::path& folder,
                                                          const IndexRunSettings& settings,
                                                          indexing::IndexProgressSink& sink);
// The lightweight index of each path joined to the root as stored; a failed
// entry (its sink's error among them) is counted in the result.
Result<indexing::BatchIndexResult> lightweight_index_workspace_files(const ActiveWorkspace& ws,
                                                                     const std::vector<std::string>& relative_paths,
                                                                     indexing::IndexProgressSink& sink);

}  // namespace brelvo::commands::workspace
