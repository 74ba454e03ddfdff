// Registration of the workspace view commands (views.hpp).
#include "bindings/registry.hpp"
#include "commands/workspace/views.hpp"
#include "commands/workspace/workspace_commands.hpp"
#include "core/workspace/workspace_paths.hpp"
#include "models/db/database.hpp"

namespace brelvo::commands::workspace {
namespace {

ViewContext view_context(const bindings::CommandContext& cx) {
  return ViewContext{cx.app(), db::workspace_database_path(), cx.state<WorkspaceAnalysis>()};
}

}  // namespace

void register_workspace_view_commands(bindings::Registry& registry) {
  using Cx = const bindings::CommandContext&;
  using Text = std::string;
  using Ids = std::vector<std::int32_t>;
  registry.add(
      "create_workspace_indexes", [](Cx cx, std::int32_t id) { return create_workspace_indexes(view_context(cx), id); },
      "Indexes every video of the workspace that is not completely indexed yet and reports progress events.");
  registry.add(
      "create_workspace_file_index",
      [](Cx cx, std::int32_t id, Text path) { return create_workspace_file_index(view_context(cx), id, path); },
      "Runs the full index of one workspace media file and reports progress events.");
  registry.add(
      "create_workspace_lightweight_indexes",
      [](Cx cx, std::int32_t id, std::vector<Text> paths) {
        return create_workspace_lightweight_indexes(view_context(cx), id, paths);
      },
      "Probes workspace media files, extracts their audio and waveform peaks and stores their media records.");
  registry.add(
      "list_indexed_workspace_media_paths",
      [](Cx cx, std::int32_t id) { return list_indexed_workspace_media_paths(view_context(cx), id); },
      "Lists the workspace-relative paths of the indexed media files.");
  registry.add(
      "get_workspace_media_index_asset",
      [](Cx cx, std::int32_t id, Text path) { return get_workspace_media_index_asset(view_context(cx), id, path); },
      "Returns the index record of a workspace media file, or null when it is not indexed.");
  registry.add(
      "get_workspace_media_vad_ranges",
      [](Cx cx, std::int32_t id, Text path) { return get_workspace_media_vad_ranges(view_context(cx), id, path); },
      "Returns the voice-activity ranges of a workspace media file in seconds.");
  registry.add(
      "list_workspace_category_videos",
      [](Cx cx, std::int32_t id) { return list_workspace_category_videos(view_context(cx), id); },
      "Lists the fully indexed videos of the workspace with their content type, categories, scenes and thumbnail.");
  registry.add(
      "list_workspace_video_shots",
      [](Cx cx, std::int32_t id, Text path) { return list_workspace_video_shots(view_context(cx), id, path); },
      "Lists the shots of an indexed workspace video in shot order.");
  registry.add(
      "list_workspace_video_highlights",
      [](Cx cx, std::int32_t id, Text path) { return list_workspace_video_highlights(view_context(cx), id, path); },
      "Lists the selected machine highlights of an indexed workspace video.");
  registry.add(
      "list_workspace_highlight_files",
      [](Cx cx, std::int32_t id) { return list_workspace_highlight_files(view_context(cx), id); },
      "Lists the workspace media files that have selected machine highlights, with their highlights.");
  registry.add(
      "delete_workspace_video_highlights",
      [](Cx cx, std::int32_t id, Text path, Ids ids) {
        return delete_workspace_video_highlights(view_context(cx), id, path, ids);
      },
      "Deletes machine highlights of an indexed workspace video and returns how many were deleted.");
  registry.add(
      "mark_workspace_video_shots_highlighted",
      [](Cx cx, std::int32_t id, Text path, Ids ids) {
        return set_workspace_video_shots_highlighted(view_context(cx), id, path, ids, true);
      },
      "Marks shots of an indexed workspace video as highlighted and returns how many were marked.");
  registry.add(
      "search_workspace_video_shots",
      [](Cx cx, std::int32_t id, Text path, Text query) {
        return search_workspace_video_shots(view_context(cx), id, path, query);
      },
      "Searches the shots of an indexed workspace video by meaning, best match first.");
  registry.add(
      "unmark_workspace_video_shots_highlighted",
      [](Cx cx, std::int32_t id, Text path, Ids ids) {
        return set_workspace_video_shots_highlighted(view_context(cx), id, path, ids, false);
      },
      "Clears the highlight mark of shots of an indexed workspace video and returns how many were cleared.");
  registry.add(
      "list_workspace_sound_events",
      [](Cx cx, std::int32_t id, Text path) { return list_workspace_sound_events(view_context(cx), id, path); },
      "Lists the sound events recognised in a workspace media file.");
  registry.add(
      "list_workspace_emotion_clips",
      [](Cx cx, std::int32_t id, Text path) { return list_workspace_emotion_clips(view_context(cx), id, path); },
      "Lists the voice segments of a workspace media file that carry a recognised speaker emotion.");
  registry.add(
      "get_workspace_media_waveform",
      [](Cx cx, std::int32_t id, Text path) { return get_workspace_media_waveform(view_context(cx), id, path); },
      "Returns the waveform peaks of a workspace media file, or null when it has none.");
  registry.add(
      "get_workspace_media_duration_seconds",
      [](Cx cx, std::int32_t id, Text path) {
        return probe_workspace_media_duration_seconds(view_context(cx).app_database, id, path);
      },
      "Returns the probed duration in seconds of a media file inside the workspace.");
  registry.add(
      "get_workspace_video_playback_path",
      [](Cx cx, std::int32_t id, Text path) { return get_workspace_video_playback_path(view_context(cx), id, path); },
      "Returns the file the player should open for a workspace video: a proxy, a compatible preview or the source.");
}

}  // namespace brelvo::commands::workspace
