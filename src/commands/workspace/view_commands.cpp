// Registration of the workspace view commands (views.hpp).
#include "bindings/registry.hpp"
#include "commands/workspace/views.hpp"
#include "commands/workspace/workspace_commands.hpp"
#include "core/workspace/workspace_paths.hpp"
#include "models/db/database.hpp"

namespace brelvo::commands::workspace {
namespace {

// Built anew for each command call, so handlers take the database path and analysis state as they
// are at that moment. The fields are filled by position and must keep the order ViewContext
// declares. In the lambdas below the temporary lives until the handler returns, so passing it by
// reference is fine.
ViewContext view_context(const bindings::CommandContext& cx) {
  return ViewContext{cx.app(), db::workspace_database_path(), cx.state<WorkspaceAnalysis>()};
}

}  // namespace

// Each entry pairs a command name with a thin lambda that builds the context and forwards its
// arguments, so behaviour and error handling stay in the view functions. The name string is what a
// command is registered under, so renaming one breaks callers that use it. The optional last
// argument is descriptive text.
void register_workspace_view_commands(bindings::Registry& registry) {
  using Cx = const bindings::CommandContext&;
  using Text = std::string;
  using Ids = std::vector<std::int32_t>;
  registry.add(
      "create_workspace_indexes", [](Cx cx, std::int32_t id) { return create_workspace_indexes(view_context(cx), id); },
      "Creates media indexes for supported workspace files that are not indexed yet.");
  // The path arrives as an owned string and is passed on to the handler. It stays alive for the
  // whole call, so handlers that take a string_view can use it until they return, but must copy it
  // to keep it longer.
  registry.add(
      "create_workspace_file_index",
      [](Cx cx, std::int32_t id, Text path) { return create_workspace_file_index(view_context(cx), id, path); },
      "Creates or refreshes media index data for a single supported workspace file.");
  // Takes a list of paths, unlike its neighbours, so one call can prepare a whole selection.
  registry.add(
      "create_workspace_lightweight_indexes",
      [](Cx cx, std::int32_t id, std::vector<Text> paths) {
        return create_workspace_lightweight_indexes(view_context(cx), id, paths);
      },
      "Quickly prepares selected media files for playback without enqueueing a task.\n"
      "\n"
      "This records media information, derived video audio, and waveform peaks only.");
  registry.add(
      "list_indexed_workspace_media_paths",
      [](Cx cx, std::int32_t id) { return list_indexed_workspace_media_paths(view_context(cx), id); },
      "Returns the relative paths of media files that already have index rows.");
  registry.add(
      "get_workspace_media_index_asset",
      [](Cx cx, std::int32_t id, Text path) { return get_workspace_media_index_asset(view_context(cx), id, path); },
      "Returns indexed asset paths for a specific workspace media file.");
  registry.add(
      "get_workspace_media_vad_ranges",
      [](Cx cx, std::int32_t id, Text path) { return get_workspace_media_vad_ranges(view_context(cx), id, path); },
      "Speech intervals for pre-export clip preparation, in source-media seconds.");
  registry.add("list_workspace_category_videos",
               [](Cx cx, std::int32_t id) { return list_workspace_category_videos(view_context(cx), id); });
  // An unindexed path gives an empty list here, while the highlight list registered next reports
  // an error for the same path. A caller showing both has to handle the two outcomes.
  registry.add(
      "list_workspace_video_shots",
      [](Cx cx, std::int32_t id, Text path) { return list_workspace_video_shots(view_context(cx), id, path); },
      "Returns analyzed shots for a specific indexed workspace video.");
  registry.add("list_workspace_video_highlights", [](Cx cx, std::int32_t id, Text path) {
    return list_workspace_video_highlights(view_context(cx), id, path);
  });
  // Covers the whole workspace and so takes no path; the highlights come back grouped by file.
  registry.add("list_workspace_highlight_files",
               [](Cx cx, std::int32_t id) { return list_workspace_highlight_files(view_context(cx), id); });
  // The first id is the workspace and the list holds highlight ids. The result is the number
  // deleted, which is 0 for an empty list.
  registry.add("delete_workspace_video_highlights", [](Cx cx, std::int32_t id, Text path, Ids ids) {
    return delete_workspace_video_highlights(view_context(cx), id, path, ids);
  });
  // Shares one handler with the unmark command near the end of this function; only the final true
  // or false differs, so a change to the handler affects both. The result is a count, not the
  // updated shots.
  registry.add(
      "mark_workspace_video_shots_highlighted",
      [](Cx cx, std::int32_t id, Text path, Ids ids) {
        return set_workspace_video_shots_highlighted(view_context(cx), id, path, ids, true);
      },
      "Marks selected shots as highlights in a specific indexed workspace video.");
  // Returns at most 50 shots, and waits for the query to be embedded before it answers.
  registry.add(
      "search_workspace_video_shots",
      [](Cx cx, std::int32_t id, Text path, Text query) {
        return search_workspace_video_shots(view_context(cx), id, path, query);
      },
      "Searches indexed shots by visual and spoken-content similarity.");
  registry.add(
      "unmark_workspace_video_shots_highlighted",
      [](Cx cx, std::int32_t id, Text path, Ids ids) {
        return set_workspace_video_shots_highlighted(view_context(cx), id, path, ids, false);
      },
      "Removes the highlight mark from selected shots in a specific indexed workspace video.");
  registry.add(
      "list_workspace_sound_events",
      [](Cx cx, std::int32_t id, Text path) { return list_workspace_sound_events(view_context(cx), id, path); },
      "Returns detected sound-event time ranges for a specific indexed media file.");
  registry.add(
      "list_workspace_emotion_clips",
      [](Cx cx, std::int32_t id, Text path) { return list_workspace_emotion_clips(view_context(cx), id, path); },
      "Returns voice segments with recognized emotions for a specific indexed media file.");
  registry.add(
      "get_workspace_media_waveform",
      [](Cx cx, std::int32_t id, Text path) { return get_workspace_media_waveform(view_context(cx), id, path); },
      "Returns the normalized waveform payload for a specific indexed workspace media file.");
  // Goes straight to the workspace core instead of a view function. It needs just the application
  // database path from the context, and the core finds the file from the workspace id and relative
  // path.
  registry.add("get_workspace_media_duration_seconds", [](Cx cx, std::int32_t id, Text path) {
    return brelvo::workspace::probe_workspace_media_duration_seconds(view_context(cx).app_database, id, path);
  });
  // More than a lookup: for some videos the first call renders a proxy or a preview before it
  // returns, and later calls reuse that file while it is not older than the source. Progress
  // events are sent for the proxy case only.
  registry.add(
      "get_workspace_video_playback_path",
      [](Cx cx, std::int32_t id, Text path) { return get_workspace_video_playback_path(view_context(cx), id, path); },
      "Returns the most compatible local playback path for a workspace video file.");
}

}  // namespace brelvo::commands::workspace
