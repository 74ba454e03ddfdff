/*
 * Holds the fixed list of commands the front end can call: for each its name, its mode, the
 * managed state it needs and its argument keys. The kArgs_ lists come first because the rows of
 * kCommands refer to them by name; a command without arguments has {} in place of a list.
 * command_table hands out all rows, find_command looks one up by name through an index built at
 * its first use, and command_position turns a row back into its place in the table. The data is
 * constant, so pointers to rows stay valid.
 */
#include "bindings/command_table.hpp"

#include <iterator>
#include <string_view>
#include <unordered_map>

namespace brelvo::bindings {
namespace {

// Argument keys, one list per command that takes arguments from the front
// end, in the order of its body's parameters (which give their types).
constexpr ArgSpec kArgs_greet[] = {"name"};
// One key stands for one parameter, however much its value holds. load_preferences, the
// counterpart, takes nothing, so its row has {} and there is no list for it here.
constexpr ArgSpec kArgs_save_preferences[] = {"preferences"};
// The value arrives under the single key request, as it does for the exports and
// send_clips_to_davinci below; whatever it contains belongs to the body's parameter type and can't
// be checked or renamed from this table.
constexpr ArgSpec kArgs_identify_duplicate_segments[] = {
    "request"};
// The three prepare_agent_ commands open with workspaceId and mediaFilePath and differ in the
// third key: manuscript here, customHighlightRules for highlights, customRules for duplicates. The
// last two are easy to mix up, and a wrong key still compiles.
constexpr ArgSpec kArgs_prepare_agent_correction[] = {
    "workspaceId", "mediaFilePath", "manuscript"};
// The file is named by filePath alone here, without a workspaceId. Read, cancel and import of a
// correction run as Mode::kSync, while prepare_agent_correction is kAsync.
constexpr ArgSpec kArgs_read_agent_correction[] = {"filePath"};
constexpr ArgSpec kArgs_cancel_agent_correction[] = {"filePath"};
// The second key is content here, but resultContent in the two apply_agent_ lists. The mode
// differs too: this command is kSync, those are kAsync.
constexpr ArgSpec kArgs_import_agent_correction[] = {"filePath", "content"};
// The longest list in the table, seven keys. Its first two match prepare_agent_correction, but
// manuscript is last instead of third, so the order of one can't be carried over to the other. The
// task queue that the command also needs is not a key: its row asks for it with
// StateKind::kTaskQueue.
constexpr ArgSpec kArgs_enqueue_ai_correction_task[] = {
    "workspaceId", "mediaFilePath", "authToken",
    "model",        "language",      "supplierId",
    "manuscript"};
// taskId is also the key of the delete, abort, pause and resume commands, but this command's row
// has StateKind::kNone: it does not ask for the task queue.
constexpr ArgSpec kArgs_apply_ai_correction[] = {"taskId", "selectedKeys"};
constexpr ArgSpec kArgs_prepare_agent_highlights[] = {
    "workspaceId", "mediaFilePath", "customHighlightRules"};
constexpr ArgSpec kArgs_prepare_agent_duplicates[] = {
    "workspaceId", "mediaFilePath", "customRules"};
constexpr ArgSpec kArgs_apply_agent_duplicates[] = {"filePath", "resultContent"};
constexpr ArgSpec kArgs_read_agent_highlights[] = {"filePath"};
constexpr ArgSpec kArgs_apply_agent_highlights[] = {"filePath", "resultContent"};
constexpr ArgSpec kArgs_cancel_agent_highlights[] = {"filePath"};
constexpr ArgSpec kArgs_get_config_value[] = {"key"};
constexpr ArgSpec kArgs_set_config_value[] = {"key", "value"};
// send_clips_to_davinci and create_davinci_timeline have equal lists but not equal rows: the
// second asks for StateKind::kSocketServer, the first for kNone. Copying one row to make the other
// would drop or add that state.
constexpr ArgSpec kArgs_send_clips_to_davinci[] = {"request"};
constexpr ArgSpec kArgs_create_davinci_timeline[] = {"request"};
// Each of the av_player commands carries windowLabel among its keys, and each has StateKind::kNone
// in its row, so no player object is declared as managed state here.
constexpr ArgSpec kArgs_init_av_player[] = {"windowLabel"};
// The one player list where windowLabel is not first. Since key order is parameter order, tidying
// it to match its neighbours without changing the body would give each parameter the other's key.
constexpr ArgSpec kArgs_load_av_player_media[] = {"filePath", "windowLabel"};
constexpr ArgSpec kArgs_destroy_av_player[] = {"windowLabel"};
constexpr ArgSpec kArgs_set_av_player_playing[] = {"windowLabel", "playing"};
constexpr ArgSpec kArgs_seek_av_player[] = {"windowLabel", "seconds"};
// Both bounds are plain keys with the unit in their names, like seconds in seek_av_player;
// set_av_player_ranges instead takes its spans under the one key ranges.
constexpr ArgSpec kArgs_play_av_player_range[] = {
    "windowLabel", "startSeconds", "endSeconds"};
constexpr ArgSpec kArgs_set_av_player_ranges[] = {"windowLabel",
                                                  "ranges"};
constexpr ArgSpec kArgs_set_av_player_volume[] = {"windowLabel", "volume"};
constexpr ArgSpec kArgs_set_av_player_rate[] = {"windowLabel", "rate"};
constexpr ArgSpec kArgs_set_av_player_margin_ratio[] = {"windowLabel",
                                                        "ratio"};
constexpr ArgSpec kArgs_get_av_player_state[] = {"windowLabel"};
constexpr ArgSpec kArgs_get_public_env_value[] = {"key"};
// The four export_ commands share this one-key shape, and their rows ask for no state. The
// enqueued exports further down differ in both: they take workspaceId beside request and need the
// task queue.
constexpr ArgSpec kArgs_export_media[] = {"request"};
constexpr ArgSpec kArgs_export_video_frame[] = {"request"};
constexpr ArgSpec kArgs_export_timeline[] = {"request"};
constexpr ArgSpec kArgs_export_shots[] = {"request"};
// path is the key here and in the allow, open and delete commands for local models, whereas
// get_signed_model_download_url uses filePath and install_zebasr_cuda_engine_zip uses zipPath.
constexpr ArgSpec kArgs_reveal_exported_file_in_file_manager[] = {"path"};
constexpr ArgSpec kArgs_allow_local_model_directory[] = {"path"};
// The credential key is apiToken here, authToken in the four enqueue lists that have one, and
// apiKey in save_llm_endpoint_settings. The three names are not interchangeable.
constexpr ArgSpec kArgs_get_signed_model_download_url[] = {"filePath", "apiToken"};
constexpr ArgSpec kArgs_open_local_model_directory[] = {"path"};
constexpr ArgSpec kArgs_delete_local_model_file[] = {"path"};
// Declared among the other model lists, though its row stands near the end of kCommands. The order
// of the lists has no effect; the order of the rows does, through command_position.
constexpr ArgSpec kArgs_add_local_model_file[] = {"fileName",
                                                  "title"};
constexpr ArgSpec kArgs_install_zebasr_cuda_engine_zip[] = {"zipPath"};
// vaultPassword leads in all three sensitive value lists. Leaving it out would shift key and value
// by one parameter and give the shape of set_config_value.
constexpr ArgSpec kArgs_set_sensitive_value[] = {
    "vaultPassword", "key", "value"};
constexpr ArgSpec kArgs_get_sensitive_value[] = {"vaultPassword", "key"};
constexpr ArgSpec kArgs_delete_sensitive_value[] = {"vaultPassword", "key"};
// A workspace is pointed at in three ways: create_workspace takes name and parentPath,
// open_workspace takes localPath, and activate, rename and delete take workspaceId.
constexpr ArgSpec kArgs_create_workspace[] = {"name", "parentPath"};
constexpr ArgSpec kArgs_open_workspace[] = {"localPath"};
constexpr ArgSpec kArgs_activate_workspace[] = {"workspaceId"};
// nextName is the key for the new name in the workspace, tree entry and workspace speaker renames;
// rename_registered_speaker breaks the pattern with oldName and newName.
constexpr ArgSpec kArgs_rename_workspace[] = {"workspaceId", "nextName"};
constexpr ArgSpec kArgs_delete_workspace[] = {"workspaceId"};
constexpr ArgSpec kArgs_list_workspace_tree[] = {"workspaceId"};
constexpr ArgSpec kArgs_search_workspace_tree[] = {"workspaceId", "query"};
constexpr ArgSpec kArgs_rename_workspace_tree_entry[] = {
    "workspaceId", "relativePath", "nextName"};
constexpr ArgSpec kArgs_delete_workspace_tree_entry[] = {"workspaceId",
                                                         "relativePath"};
// The target is split into folder and name, and the source is sourceRelativePath rather than the
// relativePath that rename and delete of a tree entry use. With four keys of similar look, check
// the order against the body after a change.
constexpr ArgSpec kArgs_move_workspace_tree_entry[] = {"workspaceId",
                                                       "sourceRelativePath",
                                                       "targetDirectoryRelativePath",
                                                       "targetName"};
// This and the next two index commands differ by scope: the workspace alone, one relativePath, or
// several under the plural relativePaths. One letter tells the last two keys apart, so check it
// when copying a list. enqueue_workspace_index_task is the form that goes through the task queue.
constexpr ArgSpec kArgs_create_workspace_indexes[] = {"workspaceId"};
constexpr ArgSpec kArgs_create_workspace_file_index[] = {"workspaceId",
                                                         "relativePath"};
constexpr ArgSpec kArgs_create_workspace_lightweight_indexes[] = {"workspaceId",
                                                                  "relativePaths"};
constexpr ArgSpec kArgs_list_indexed_workspace_media_paths[] = {"workspaceId"};
constexpr ArgSpec kArgs_get_workspace_media_index_asset[] = {"workspaceId",
                                                             "relativePath"};
constexpr ArgSpec kArgs_get_workspace_media_vad_ranges[] = {"workspaceId",
                                                            "relativePath"};
constexpr ArgSpec kArgs_list_workspace_category_videos[] = {"workspaceId"};
constexpr ArgSpec kArgs_list_workspace_video_shots[] = {"workspaceId",
                                                        "relativePath"};
constexpr ArgSpec kArgs_list_workspace_video_highlights[] = {"workspaceId",
                                                             "relativePath"};
constexpr ArgSpec kArgs_list_workspace_highlight_files[] = {"workspaceId"};
// Highlights are removed by highlightIds, whereas the mark and unmark commands below work on
// shotIds. A list copied from there without changing the last key would not match what this
// command is called with.
constexpr ArgSpec kArgs_delete_workspace_video_highlights[] = {
    "workspaceId", "relativePath", "highlightIds"};
constexpr ArgSpec kArgs_mark_workspace_video_shots_highlighted[] = {
    "workspaceId", "relativePath", "shotIds"};
constexpr ArgSpec kArgs_search_workspace_video_shots[] = {
    "workspaceId", "relativePath", "query"};
constexpr ArgSpec kArgs_unmark_workspace_video_shots_highlighted[] = {
    "workspaceId", "relativePath", "shotIds"};
constexpr ArgSpec kArgs_list_workspace_sound_events[] = {"workspaceId",
                                                         "relativePath"};
constexpr ArgSpec kArgs_list_workspace_emotion_clips[] = {"workspaceId",
                                                          "relativePath"};
constexpr ArgSpec kArgs_get_workspace_media_waveform[] = {"workspaceId",
                                                          "relativePath"};
// The file key is mediaFilePath here, while the waveform list above and the playback path list
// below use relativePath. The transcript commands further down use mediaFilePath too.
constexpr ArgSpec kArgs_get_workspace_media_duration_seconds[] = {"workspaceId",
                                                                  "mediaFilePath"};
constexpr ArgSpec kArgs_get_workspace_video_playback_path[] = {"workspaceId",
                                                               "relativePath"};
constexpr ArgSpec kArgs_open_workspace_in_file_manager[] = {"workspaceId",
                                                            "relativePath"};
constexpr ArgSpec kArgs_complete_workspace_selection[] = {"workspaceId",
                                                          "openFirstMedia"};
constexpr ArgSpec kArgs_get_transcript_speaker_recognition_context[] = {"workspaceId",
                                                                        "mediaFilePath"};
constexpr ArgSpec kArgs_get_media_transcript[] = {"workspaceId", "mediaFilePath"};
constexpr ArgSpec kArgs_vectorize_subtitle_texts[] = {"subtitleTexts"};
// Keys run from the widest scope to the narrowest: workspace, file, query, then limit. A new key
// belongs where its parameter stands in the body, not where it reads best.
constexpr ArgSpec kArgs_search_subtitle_segments_by_embedding[] = {"workspaceId",
                                                                   "mediaFilePath",
                                                                   "query",
                                                                   "limit"};
constexpr ArgSpec kArgs_list_workspace_speakers[] = {"workspaceId"};
constexpr ArgSpec kArgs_list_workspace_face_clusters[] = {"workspaceId"};
// The cluster is given by videoId and clusterId together, so the video goes by its id and not by
// relativePath as in the video lists above.
constexpr ArgSpec kArgs_assign_face_cluster_speaker[] = {"workspaceId",
                                                         "videoId",
                                                         "clusterId",
                                                         "speakerId"};
// Registered speakers are looked up by speakerModel and workspace speakers by workspaceId;
// list_workspace_registered_speaker_profiles takes both. Rename and delete of a registered speaker
// use the name itself, with no speakerId.
constexpr ArgSpec kArgs_list_registered_speaker_profiles[] = {"speakerModel"};
constexpr ArgSpec kArgs_list_workspace_registered_speaker_profiles[] = {"workspaceId",
                                                                        "speakerModel"};
// The model is last here and in delete_registered_speaker. Swapping the first two keys would
// exchange the old and the new name, and nothing in the table would notice it.
constexpr ArgSpec kArgs_rename_registered_speaker[] = {
    "oldName", "newName", "speakerModel"};
constexpr ArgSpec kArgs_delete_registered_speaker[] = {"speakerName",
                                                       "speakerModel"};
constexpr ArgSpec kArgs_create_workspace_speaker[] = {"workspaceId",
                                                      "displayName"};
constexpr ArgSpec kArgs_create_workspace_speaker_from_segment[] = {"workspaceId",
                                                                   "mediaFilePath",
                                                                   "segmentId",
                                                                   "displayName"};
constexpr ArgSpec kArgs_rename_workspace_speaker[] = {
    "workspaceId", "speakerId", "nextName"};
constexpr ArgSpec kArgs_delete_workspace_speaker[] = {"workspaceId", "speakerId"};
// The only list with setByHand; assign_transcript_speaker_from_segment below has the same first
// four keys without it. The close names make it easy to put the wrong list in a row, which would
// then be one key short or one too long.
constexpr ArgSpec kArgs_assign_transcript_segment_speaker[] = {"workspaceId", "mediaFilePath", "segmentId",
                                                               "speakerName", "setByHand"};
constexpr ArgSpec kArgs_assign_transcript_speaker_from_segment[] = {"workspaceId",
                                                                    "mediaFilePath",
                                                                    "segmentId",
                                                                    "speakerName"};
// The split point is a wordId and needs no segmentId, whereas the merge below names its two
// segments by side, left before right.
constexpr ArgSpec kArgs_split_transcript_segment_at_word[] = {
    "workspaceId", "mediaFilePath", "wordId"};
constexpr ArgSpec kArgs_merge_transcript_segments[] = {"workspaceId",
                                                       "mediaFilePath",
                                                       "leftSegmentId",
                                                       "rightSegmentId"};
// This list and the next serve two reads with just the workspaceId and mediaFilePath pair. The
// commands that change the same data add a third key: gapKeys for the gaps, regions for the region
// times.
constexpr ArgSpec kArgs_get_transcript_deleted_gap_keys[] = {"workspaceId",
                                                             "mediaFilePath"};
constexpr ArgSpec kArgs_get_transcript_timeline_region_times[] = {"workspaceId",
                                                                  "mediaFilePath"};
// Text goes under ranges and gaps under gapKeys, so the two kinds of deletion have separate
// commands. The four text range commands, mark and unmark for deleted and highlighted, have equal
// lists; a row given a sibling's list would work the same until one of the lists changes.
constexpr ArgSpec kArgs_mark_transcript_text_ranges_deleted[] = {
    "workspaceId",
    "mediaFilePath",
    "ranges"};
constexpr ArgSpec kArgs_unmark_transcript_text_ranges_deleted[] = {
    "workspaceId",
    "mediaFilePath",
    "ranges"};
constexpr ArgSpec kArgs_mark_transcript_gaps_deleted[] = {
    "workspaceId", "mediaFilePath", "gapKeys"};
constexpr ArgSpec kArgs_unmark_transcript_gaps_deleted[] = {
    "workspaceId", "mediaFilePath", "gapKeys"};
constexpr ArgSpec kArgs_mark_transcript_text_ranges_highlighted[] = {
    "workspaceId",
    "mediaFilePath",
    "ranges"};
constexpr ArgSpec kArgs_unmark_transcript_text_ranges_highlighted[] = {
    "workspaceId",
    "mediaFilePath",
    "ranges"};
constexpr ArgSpec kArgs_update_transcript_timeline_region_times[] = {
    "workspaceId",
    "mediaFilePath",
    "regions"};
constexpr ArgSpec kArgs_smart_remove_transcript_words[] = {"workspaceId",
                                                           "mediaFilePath"};
// transcribe_media_file is the direct form, with StateKind::kNone;
// enqueue_local_transcription_task and its remote sibling ask for the task queue and take further
// keys.
constexpr ArgSpec kArgs_transcribe_media_file[] = {"workspaceId", "mediaFilePath"};
// Besides the media file it takes audioPath and segments, so the caller hands these over itself.
// enqueue_speaker_recognition_task has just the workspace and the file.
constexpr ArgSpec kArgs_recognize_transcript_speakers[] = {
    "workspaceId",
    "mediaFilePath",
    "audioPath",
    "segments"};
// Each of the enqueue_ commands has workspaceId as its first key and StateKind::kTaskQueue in its
// row. A new one needs both the list and that state; with kNone the table would not declare that
// its body uses the queue.
constexpr ArgSpec kArgs_enqueue_local_transcription_task[] = {"workspaceId",
                                                              "mediaFilePath",
                                                              "replaceExisting",
                                                              "runPostTranscriptionAudioAnalysis"};
// authToken is last here, after options, but third in the duplicate and highlight detection lists
// below, where the custom rules follow it.
constexpr ArgSpec kArgs_enqueue_remote_transcription_task[] = {
    "workspaceId",
    "mediaFilePath",
    "options",
    "authToken"};
constexpr ArgSpec kArgs_enqueue_speaker_recognition_task[] = {"workspaceId",
                                                              "mediaFilePath"};
constexpr ArgSpec kArgs_enqueue_ai_duplicate_detection_task[] = {"workspaceId",
                                                                 "mediaFilePath",
                                                                 "authToken",
                                                                 "customRules"};
constexpr ArgSpec kArgs_enqueue_ai_highlight_detection_task[] = {"workspaceId",
                                                                 "mediaFilePath",
                                                                 "authToken",
                                                                 "customHighlightRules"};
// One command covers both kinds of index, with lightweight as a key; the direct commands have a
// separate name for each kind.
constexpr ArgSpec kArgs_enqueue_workspace_index_task[] = {
    "workspaceId", "relativePath", "lightweight"};
// The one list with both mediaFilePath and relativePath. Both keys name a path, so a swap against
// the body's order would be hard to spot.
constexpr ArgSpec kArgs_enqueue_speaker_emotion_recognition_task[] = {
    "workspaceId", "mediaFilePath", "relativePath"};
constexpr ArgSpec kArgs_enqueue_shot_visual_understanding_task[] = {
    "workspaceId",
    "relativePath",
    "analysisMode"};
constexpr ArgSpec kArgs_enqueue_face_recognition_task[] = {"workspaceId",
                                                           "relativePath"};
constexpr ArgSpec kArgs_enqueue_transcript_selection_export_task[] = {
    "workspaceId", "request"};
constexpr ArgSpec kArgs_enqueue_clip_composition_task[] = {"workspaceId",
                                                           "request"};
constexpr ArgSpec kArgs_enqueue_clip_multiple_export_task[] = {"workspaceId",
                                                               "request"};
// The four commands that act on a queued task have the same key, taskId, and the same mode and
// state; list_task_executions needs the queue as well but no key.
constexpr ArgSpec kArgs_delete_task_execution[] = {"taskId"};
constexpr ArgSpec kArgs_abort_task_execution[] = {"taskId"};
constexpr ArgSpec kArgs_pause_task_execution[] = {"taskId"};
constexpr ArgSpec kArgs_resume_task_execution[] = {"taskId"};
constexpr ArgSpec kArgs_send_native_notification[] = {"title", "body"};
// filename is all lower case here and in load_emergency_data, unlike fileName in
// add_local_model_file.
constexpr ArgSpec kArgs_save_emergency_data[] = {"filename", "data"};
constexpr ArgSpec kArgs_load_emergency_data[] = {"filename"};
constexpr ArgSpec kArgs_search_workspace_subtitles[] = {"request"};
constexpr ArgSpec kArgs_get_workspace_subtitle_search_facets[] = {"workspaceId"};
constexpr ArgSpec kArgs_update_quick_pane_shortcut[] = {"shortcut"};

// The settings and the key travel as two arguments. Of the endpoint commands this is the one with
// keys: get_llm_endpoint_settings and check_llm_endpoint have {} in their rows.
constexpr ArgSpec kArgs_save_llm_endpoint_settings[] = {
    "settings", "apiKey"};

// A row reads name, mode, state, argument keys. The list must belong to the same command, which
// nothing here checks. Thirteen rows are kSync and the rest kAsync; kPendingAuthCallback is asked
// for by one row and kSocketServer by three. Order matters to command_position: a row put in the
// middle moves every later one up by one, so a new command leaves the existing positions alone
// only when it goes at the end.
constexpr CommandSpec kCommands[] = {
    {"greet", Mode::kSync, StateKind::kNone, kArgs_greet},
    {"load_preferences", Mode::kAsync, StateKind::kNone, {}},
    {"save_preferences", Mode::kAsync, StateKind::kNone, kArgs_save_preferences},
    {"identify_duplicate_segments", Mode::kAsync, StateKind::kNone, kArgs_identify_duplicate_segments},
    {"prepare_agent_correction", Mode::kAsync, StateKind::kNone, kArgs_prepare_agent_correction},
    {"read_agent_correction", Mode::kSync, StateKind::kNone, kArgs_read_agent_correction},
    {"cancel_agent_correction", Mode::kSync, StateKind::kNone, kArgs_cancel_agent_correction},
    {"import_agent_correction", Mode::kSync, StateKind::kNone, kArgs_import_agent_correction},
    {"enqueue_ai_correction_task", Mode::kAsync, StateKind::kTaskQueue, kArgs_enqueue_ai_correction_task},
    {"list_pending_ai_corrections", Mode::kAsync, StateKind::kNone, {}},
    {"apply_ai_correction", Mode::kAsync, StateKind::kNone, kArgs_apply_ai_correction},
    {"prepare_agent_highlights", Mode::kAsync, StateKind::kNone, kArgs_prepare_agent_highlights},
    {"prepare_agent_duplicates", Mode::kAsync, StateKind::kNone, kArgs_prepare_agent_duplicates},
    {"apply_agent_duplicates", Mode::kAsync, StateKind::kNone, kArgs_apply_agent_duplicates},
    {"read_agent_highlights", Mode::kSync, StateKind::kNone, kArgs_read_agent_highlights},
    {"apply_agent_highlights", Mode::kAsync, StateKind::kNone, kArgs_apply_agent_highlights},
    {"cancel_agent_highlights", Mode::kSync, StateKind::kNone, kArgs_cancel_agent_highlights},
    {"take_pending_auth_callback_url", Mode::kSync, StateKind::kPendingAuthCallback, {}},
    {"get_config_value", Mode::kAsync, StateKind::kNone, kArgs_get_config_value},
    {"set_config_value", Mode::kAsync, StateKind::kNone, kArgs_set_config_value},
    {"send_clips_to_davinci", Mode::kAsync, StateKind::kNone, kArgs_send_clips_to_davinci},
    {"create_davinci_timeline", Mode::kAsync, StateKind::kSocketServer, kArgs_create_davinci_timeline},
    {"get_davinci_plugin_status", Mode::kAsync, StateKind::kSocketServer, {}},
    {"close_davinci_plugin_processes", Mode::kAsync, StateKind::kNone, {}},
    {"get_davinci_plugin_installation", Mode::kAsync, StateKind::kNone, {}},
    {"is_davinci_plugin_installed", Mode::kSync, StateKind::kNone, {}},
    {"install_davinci_plugin", Mode::kAsync, StateKind::kNone, {}},
    {"delete_davinci_plugin", Mode::kAsync, StateKind::kNone, {}},
    {"open_davinci_plugin_directory", Mode::kAsync, StateKind::kNone, {}},
    {"init_av_player", Mode::kAsync, StateKind::kNone, kArgs_init_av_player},
    {"load_av_player_media", Mode::kAsync, StateKind::kNone, kArgs_load_av_player_media},
    {"destroy_av_player", Mode::kAsync, StateKind::kNone, kArgs_destroy_av_player},
    {"set_av_player_playing", Mode::kAsync, StateKind::kNone, kArgs_set_av_player_playing},
    {"seek_av_player", Mode::kAsync, StateKind::kNone, kArgs_seek_av_player},
    {"play_av_player_range", Mode::kAsync, StateKind::kNone, kArgs_play_av_player_range},
    {"set_av_player_ranges", Mode::kAsync, StateKind::kNone, kArgs_set_av_player_ranges},
    {"set_av_player_volume", Mode::kAsync, StateKind::kNone, kArgs_set_av_player_volume},
    {"set_av_player_rate", Mode::kAsync, StateKind::kNone, kArgs_set_av_player_rate},
    {"set_av_player_margin_ratio", Mode::kAsync, StateKind::kNone, kArgs_set_av_player_margin_ratio},
    {"get_av_player_state", Mode::kAsync, StateKind::kNone, kArgs_get_av_player_state},
    {"get_public_env", Mode::kAsync, StateKind::kNone, {}},
    {"get_public_env_value", Mode::kAsync, StateKind::kNone, kArgs_get_public_env_value},
    {"get_app_version", Mode::kAsync, StateKind::kNone, {}},
    {"export_media", Mode::kAsync, StateKind::kNone, kArgs_export_media},
    {"export_video_frame", Mode::kAsync, StateKind::kNone, kArgs_export_video_frame},
    {"export_timeline", Mode::kAsync, StateKind::kNone, kArgs_export_timeline},
    {"export_shots", Mode::kAsync, StateKind::kNone, kArgs_export_shots},
    {"reveal_exported_file_in_file_manager", Mode::kAsync, StateKind::kNone,
     kArgs_reveal_exported_file_in_file_manager},
    {"load_zebone_hotwords", Mode::kAsync, StateKind::kNone, {}},
    {"allow_local_model_directory", Mode::kAsync, StateKind::kNone, kArgs_allow_local_model_directory},
    {"get_signed_model_download_url", Mode::kAsync, StateKind::kNone, kArgs_get_signed_model_download_url},
    {"open_local_model_directory", Mode::kAsync, StateKind::kNone, kArgs_open_local_model_directory},
    {"delete_local_model_file", Mode::kAsync, StateKind::kNone, kArgs_delete_local_model_file},
    {"is_zebasr_cuda_engine_installed", Mode::kAsync, StateKind::kNone, {}},
    {"install_zebasr_cuda_engine_zip", Mode::kAsync, StateKind::kNone, kArgs_install_zebasr_cuda_engine_zip},
    {"delete_zebasr_cuda_engine", Mode::kAsync, StateKind::kNone, {}},
    {"set_sensitive_value", Mode::kAsync, StateKind::kNone, kArgs_set_sensitive_value},
    {"get_sensitive_value", Mode::kAsync, StateKind::kNone, kArgs_get_sensitive_value},
    {"delete_sensitive_value", Mode::kAsync, StateKind::kNone, kArgs_delete_sensitive_value},
    {"list_workspaces", Mode::kAsync, StateKind::kNone, {}},
    {"create_workspace", Mode::kAsync, StateKind::kNone, kArgs_create_workspace},
    {"open_workspace", Mode::kAsync, StateKind::kNone, kArgs_open_workspace},
    {"activate_workspace", Mode::kAsync, StateKind::kNone, kArgs_activate_workspace},
    {"rename_workspace", Mode::kAsync, StateKind::kNone, kArgs_rename_workspace},
    {"delete_workspace", Mode::kAsync, StateKind::kNone, kArgs_delete_workspace},
    {"show_workspace_selector", Mode::kAsync, StateKind::kNone, {}},
    {"list_workspace_tree", Mode::kAsync, StateKind::kNone, kArgs_list_workspace_tree},
    {"search_workspace_tree", Mode::kAsync, StateKind::kNone, kArgs_search_workspace_tree},
    {"rename_workspace_tree_entry", Mode::kAsync, StateKind::kNone, kArgs_rename_workspace_tree_entry},
    {"delete_workspace_tree_entry", Mode::kAsync, StateKind::kNone, kArgs_delete_workspace_tree_entry},
    {"move_workspace_tree_entry", Mode::kAsync, StateKind::kNone, kArgs_move_workspace_tree_entry},
    {"create_workspace_indexes", Mode::kAsync, StateKind::kNone, kArgs_create_workspace_indexes},
    {"create_workspace_file_index", Mode::kAsync, StateKind::kNone, kArgs_create_workspace_file_index},
    {"create_workspace_lightweight_indexes", Mode::kAsync, StateKind::kNone,
     kArgs_create_workspace_lightweight_indexes},
    {"list_indexed_workspace_media_paths", Mode::kAsync, StateKind::kNone, kArgs_list_indexed_workspace_media_paths},
    {"get_workspace_media_index_asset", Mode::kAsync, StateKind::kNone, kArgs_get_workspace_media_index_asset},
    {"get_workspace_media_vad_ranges", Mode::kAsync, StateKind::kNone, kArgs_get_workspace_media_vad_ranges},
    {"list_workspace_category_videos", Mode::kAsync, StateKind::kNone, kArgs_list_workspace_category_videos},
    {"list_workspace_video_shots", Mode::kAsync, StateKind::kNone, kArgs_list_workspace_video_shots},
    {"list_workspace_video_highlights", Mode::kAsync, StateKind::kNone, kArgs_list_workspace_video_highlights},
    {"list_workspace_highlight_files", Mode::kAsync, StateKind::kNone, kArgs_list_workspace_highlight_files},
    {"delete_workspace_video_highlights", Mode::kAsync, StateKind::kNone, kArgs_delete_workspace_video_highlights},
    {"mark_workspace_video_shots_highlighted", Mode::kAsync, StateKind::kNone,
     kArgs_mark_workspace_video_shots_highlighted},
    {"search_workspace_video_shots", Mode::kAsync, StateKind::kNone, kArgs_search_workspace_video_shots},
    {"unmark_workspace_video_shots_highlighted", Mode::kAsync, StateKind::kNone,
     kArgs_unmark_workspace_video_shots_highlighted},
    {"list_workspace_sound_events", Mode::kAsync, StateKind::kNone, kArgs_list_workspace_sound_events},
    {"list_workspace_emotion_clips", Mode::kAsync, StateKind::kNone, kArgs_list_workspace_emotion_clips},
    {"get_workspace_media_waveform", Mode::kAsync, StateKind::kNone, kArgs_get_workspace_media_waveform},
    {"get_workspace_media_duration_seconds", Mode::kAsync, StateKind::kNone,
     kArgs_get_workspace_media_duration_seconds},
    {"get_workspace_video_playback_path", Mode::kAsync, StateKind::kNone, kArgs_get_workspace_video_playback_path},
    {"open_workspace_in_file_manager", Mode::kAsync, StateKind::kNone, kArgs_open_workspace_in_file_manager},
    {"complete_workspace_selection", Mode::kAsync, StateKind::kNone, kArgs_complete_workspace_selection},
    {"get_transcript_speaker_recognition_context", Mode::kAsync, StateKind::kNone,
     kArgs_get_transcript_speaker_recognition_context},
    {"get_media_transcript", Mode::kAsync, StateKind::kNone, kArgs_get_media_transcript},
    {"vectorize_subtitle_texts", Mode::kAsync, StateKind::kNone, kArgs_vectorize_subtitle_texts},
    {"search_subtitle_segments_by_embedding", Mode::kAsync, StateKind::kNone,
     kArgs_search_subtitle_segments_by_embedding},
    {"list_workspace_speakers", Mode::kAsync, StateKind::kNone, kArgs_list_workspace_speakers},
    {"list_workspace_face_clusters", Mode::kAsync, StateKind::kNone, kArgs_list_workspace_face_clusters},
    {"assign_face_cluster_speaker", Mode::kAsync, StateKind::kNone, kArgs_assign_face_cluster_speaker},
    {"list_registered_speaker_profiles", Mode::kAsync, StateKind::kNone, kArgs_list_registered_speaker_profiles},
    {"list_workspace_registered_speaker_profiles", Mode::kAsync, StateKind::kNone,
     kArgs_list_workspace_registered_speaker_profiles},
    {"rename_registered_speaker", Mode::kAsync, StateKind::kNone, kArgs_rename_registered_speaker},
    {"delete_registered_speaker", Mode::kAsync, StateKind::kNone, kArgs_delete_registered_speaker},
    {"create_workspace_speaker", Mode::kAsync, StateKind::kNone, kArgs_create_workspace_speaker},
    {"create_workspace_speaker_from_segment", Mode::kAsync, StateKind::kNone,
     kArgs_create_workspace_speaker_from_segment},
    {"rename_workspace_speaker", Mode::kAsync, StateKind::kNone, kArgs_rename_workspace_speaker},
    {"delete_workspace_speaker", Mode::kAsync, StateKind::kNone, kArgs_delete_workspace_speaker},
    {"assign_transcript_segment_speaker", Mode::kAsync, StateKind::kNone, kArgs_assign_transcript_segment_speaker},
    {"assign_transcript_speaker_from_segment", Mode::kAsync, StateKind::kNone,
     kArgs_assign_transcript_speaker_from_segment},
    {"split_transcript_segment_at_word", Mode::kAsync, StateKind::kNone, kArgs_split_transcript_segment_at_word},
    {"merge_transcript_segments", Mode::kAsync, StateKind::kNone, kArgs_merge_transcript_segments},
    {"get_transcript_deleted_gap_keys", Mode::kAsync, StateKind::kNone, kArgs_get_transcript_deleted_gap_keys},
    {"get_transcript_timeline_region_times", Mode::kAsync, StateKind::kNone,
     kArgs_get_transcript_timeline_region_times},
    {"mark_transcript_text_ranges_deleted", Mode::kAsync, StateKind::kNone, kArgs_mark_transcript_text_ranges_deleted},
    {"unmark_transcript_text_ranges_deleted", Mode::kAsync, StateKind::kNone,
     kArgs_unmark_transcript_text_ranges_deleted},
    {"mark_transcript_gaps_deleted", Mode::kAsync, StateKind::kNone, kArgs_mark_transcript_gaps_deleted},
    {"unmark_transcript_gaps_deleted", Mode::kAsync, StateKind::kNone, kArgs_unmark_transcript_gaps_deleted},
    {"mark_transcript_text_ranges_highlighted", Mode::kAsync, StateKind::kNone,
     kArgs_mark_transcript_text_ranges_highlighted},
    {"unmark_transcript_text_ranges_highlighted", Mode::kAsync, StateKind::kNone,
     kArgs_unmark_transcript_text_ranges_highlighted},
    {"update_transcript_timeline_region_times", Mode::kAsync, StateKind::kNone,
     kArgs_update_transcript_timeline_region_times},
    {"smart_remove_transcript_words", Mode::kAsync, StateKind::kNone, kArgs_smart_remove_transcript_words},
    {"transcribe_media_file", Mode::kAsync, StateKind::kNone, kArgs_transcribe_media_file},
    {"recognize_transcript_speakers", Mode::kAsync, StateKind::kNone, kArgs_recognize_transcript_speakers},
    {"list_task_executions", Mode::kAsync, StateKind::kTaskQueue, {}},
    {"enqueue_local_transcription_task", Mode::kAsync, StateKind::kTaskQueue, kArgs_enqueue_local_transcription_task},
    {"enqueue_remote_transcription_task", Mode::kAsync, StateKind::kTaskQueue, kArgs_enqueue_remote_transcription_task},
    {"enqueue_speaker_recognition_task", Mode::kAsync, StateKind::kTaskQueue, kArgs_enqueue_speaker_recognition_task},
    {"enqueue_ai_duplicate_detection_task", Mode::kAsync, StateKind::kTaskQueue,
     kArgs_enqueue_ai_duplicate_detection_task},
    {"enqueue_ai_highlight_detection_task", Mode::kAsync, StateKind::kTaskQueue,
     kArgs_enqueue_ai_highlight_detection_task},
    {"enqueue_workspace_index_task", Mode::kAsync, StateKind::kTaskQueue, kArgs_enqueue_workspace_index_task},
    {"enqueue_speaker_emotion_recognition_task", Mode::kAsync, StateKind::kTaskQueue,
     kArgs_enqueue_speaker_emotion_recognition_task},
    {"enqueue_shot_visual_understanding_task", Mode::kAsync, StateKind::kTaskQueue,
     kArgs_enqueue_shot_visual_understanding_task},
    {"enqueue_face_recognition_task", Mode::kAsync, StateKind::kTaskQueue, kArgs_enqueue_face_recognition_task},
    {"enqueue_transcript_selection_export_task", Mode::kAsync, StateKind::kTaskQueue,
     kArgs_enqueue_transcript_selection_export_task},
    {"enqueue_clip_composition_task", Mode::kAsync, StateKind::kTaskQueue, kArgs_enqueue_clip_composition_task},
    {"enqueue_clip_multiple_export_task", Mode::kAsync, StateKind::kTaskQueue, kArgs_enqueue_clip_multiple_export_task},
    {"delete_task_execution", Mode::kAsync, StateKind::kTaskQueue, kArgs_delete_task_execution},
    {"abort_task_execution", Mode::kAsync, StateKind::kTaskQueue, kArgs_abort_task_execution},
    {"pause_task_execution", Mode::kAsync, StateKind::kTaskQueue, kArgs_pause_task_execution},
    {"resume_task_execution", Mode::kAsync, StateKind::kTaskQueue, kArgs_resume_task_execution},
    {"send_native_notification", Mode::kAsync, StateKind::kNone, kArgs_send_native_notification},
    {"save_emergency_data", Mode::kAsync, StateKind::kNone, kArgs_save_emergency_data},
    {"load_emergency_data", Mode::kAsync, StateKind::kNone, kArgs_load_emergency_data},
    {"cleanup_old_recovery_files", Mode::kAsync, StateKind::kNone, {}},
    {"search_workspace_subtitles", Mode::kAsync, StateKind::kNone, kArgs_search_workspace_subtitles},
    {"get_workspace_subtitle_search_facets", Mode::kAsync, StateKind::kNone,
     kArgs_get_workspace_subtitle_search_facets},
    {"show_quick_pane", Mode::kSync, StateKind::kNone, {}},
    {"dismiss_quick_pane", Mode::kSync, StateKind::kNone, {}},
    {"toggle_quick_pane", Mode::kSync, StateKind::kNone, {}},
    {"get_default_quick_pane_shortcut", Mode::kSync, StateKind::kNone, {}},
    {"update_quick_pane_shortcut", Mode::kSync, StateKind::kNone, kArgs_update_quick_pane_shortcut},
    // The model files the features need and where they belong.
    {"list_required_models", Mode::kAsync, StateKind::kNone, {}},
    // The installed speech recognisers, and a model file the user has added offline.
    {"list_local_speech_models", Mode::kAsync, StateKind::kNone, {}},
    {"add_local_model_file", Mode::kAsync, StateKind::kNone, kArgs_add_local_model_file},
    // The user's own LLM endpoint: its settings (the key in the secret store) and a check.
    {"get_llm_endpoint_settings", Mode::kAsync, StateKind::kNone, {}},
    {"save_llm_endpoint_settings", Mode::kAsync, StateKind::kNone, kArgs_save_llm_endpoint_settings},
    {"check_llm_endpoint", Mode::kAsync, StateKind::kNone, {}},
    // The plug-in link started again after it could not start.
    {"retry_davinci_plugin_link", Mode::kAsync, StateKind::kSocketServer, {}},
    // Whether the disk holding the application's data is full.
    {"get_storage_notice", Mode::kAsync, StateKind::kNone, {}},
};

// Catches a row lost or added by accident, for instance in a merge. Whoever adds a command raises
// the number. It counts rows only, so a doubled name or a wrong key passes.
static_assert(std::size(kCommands) == 159);

}  // namespace

// The span views kCommands itself, without a copy, so its elements are the same objects that
// find_command points at and command_position accepts.
std::span<const CommandSpec> command_table() { return kCommands; }

// Returns null for a name that is not in the table, so a caller has to test the result before use.
// The match is exact: greet is found, Greet is not.
const CommandSpec* find_command(std::string_view name) {
  // Built once; lookups hash the name and compare bytes, without allocating.
  static const std::unordered_map<std::string_view, const CommandSpec*> index = [] {
    // The keys view the names in the rows and the values point at the rows. No text is copied,
    // which works because kCommands lives as long as the index.
    std::unordered_map<std::string_view, const CommandSpec*> m;
    // Room for all rows at once spares rehashing while the index fills.
    m.reserve(std::size(kCommands));
    // emplace keeps the first entry of a name, so if two rows had the same name the later one
    // could not be found here, though command_table would still list it.
    for (const CommandSpec& c : kCommands) m.emplace(c.name, &c);
    return m;
  }();
  // The static index is initialised once even when several threads make the first call, and is
  // only read afterwards, so lookups need no lock.
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// Counts from 1: greet is 1, load_preferences is 2, get_storage_notice is 159. spec has to be an
// element of kCommands, as find_command and command_table give; with a copy of a row the pointer
// subtraction is undefined.
std::size_t command_position(const CommandSpec& spec) { return static_cast<std::size_t>(&spec - kCommands) + 1; }

}  // namespace brelvo::bindings
