#include "bindings/command_table.hpp"

#include <iterator>
#include <string_view>
#include <unordered_map>

namespace brelvo::bindings {
namespace {

// Argument lists, one per command that takes arguments from the front end.
constexpr ArgSpec kArgs_greet[] = {{"name", ArgKind::kText}};
constexpr ArgSpec kArgs_save_preferences[] = {{"preferences", ArgKind::kNamed, "AppPreferences"}};
constexpr ArgSpec kArgs_identify_duplicate_segments[] = {
    {"request", ArgKind::kNamed, "IdentifyDuplicateSegmentsRequest"}};
constexpr ArgSpec kArgs_prepare_agent_correction[] = {
    {"workspaceId", ArgKind::kInt32}, {"mediaFilePath", ArgKind::kText}, {"manuscript", ArgKind::kText}};
constexpr ArgSpec kArgs_read_agent_correction[] = {{"filePath", ArgKind::kText}};
constexpr ArgSpec kArgs_cancel_agent_correction[] = {{"filePath", ArgKind::kText}};
constexpr ArgSpec kArgs_import_agent_correction[] = {{"filePath", ArgKind::kText}, {"content", ArgKind::kText}};
constexpr ArgSpec kArgs_enqueue_ai_correction_task[] = {
    {"workspaceId", ArgKind::kInt32}, {"mediaFilePath", ArgKind::kText}, {"authToken", ArgKind::kText},
    {"model", ArgKind::kText},        {"language", ArgKind::kText},      {"supplierId", ArgKind::kText},
    {"manuscript", ArgKind::kText}};
constexpr ArgSpec kArgs_apply_ai_correction[] = {{"taskId", ArgKind::kText}, {"selectedKeys", ArgKind::kTextList}};
constexpr ArgSpec kArgs_prepare_agent_highlights[] = {
    {"workspaceId", ArgKind::kInt32}, {"mediaFilePath", ArgKind::kText}, {"customHighlightRules", ArgKind::kText}};
constexpr ArgSpec kArgs_prepare_agent_duplicates[] = {
    {"workspaceId", ArgKind::kInt32}, {"mediaFilePath", ArgKind::kText}, {"customRules", ArgKind::kText}};
constexpr ArgSpec kArgs_apply_agent_duplicates[] = {{"filePath", ArgKind::kText}, {"resultContent", ArgKind::kText}};
constexpr ArgSpec kArgs_read_agent_highlights[] = {{"filePath", ArgKind::kText}};
constexpr ArgSpec kArgs_apply_agent_highlights[] = {{"filePath", ArgKind::kText}, {"resultContent", ArgKind::kText}};
constexpr ArgSpec kArgs_cancel_agent_highlights[] = {{"filePath", ArgKind::kText}};
constexpr ArgSpec kArgs_get_config_value[] = {{"key", ArgKind::kText}};
constexpr ArgSpec kArgs_set_config_value[] = {{"key", ArgKind::kText}, {"value", ArgKind::kJson}};
constexpr ArgSpec kArgs_send_clips_to_davinci[] = {{"request", ArgKind::kNamed, "DavinciInsertClipsRequest"}};
constexpr ArgSpec kArgs_create_davinci_timeline[] = {{"request", ArgKind::kNamed, "DavinciCreateTimelineRequest"}};
constexpr ArgSpec kArgs_init_av_player[] = {{"windowLabel", ArgKind::kText}};
constexpr ArgSpec kArgs_load_av_player_media[] = {{"filePath", ArgKind::kText}, {"windowLabel", ArgKind::kText}};
constexpr ArgSpec kArgs_destroy_av_player[] = {{"windowLabel", ArgKind::kText}};
constexpr ArgSpec kArgs_set_av_player_playing[] = {{"windowLabel", ArgKind::kText}, {"playing", ArgKind::kBool}};
constexpr ArgSpec kArgs_seek_av_player[] = {{"windowLabel", ArgKind::kText}, {"seconds", ArgKind::kFloat64}};
constexpr ArgSpec kArgs_play_av_player_range[] = {
    {"windowLabel", ArgKind::kText}, {"startSeconds", ArgKind::kFloat64}, {"endSeconds", ArgKind::kFloat64}};
constexpr ArgSpec kArgs_set_av_player_ranges[] = {{"windowLabel", ArgKind::kText},
                                                  {"ranges", ArgKind::kNamedList, "AvPlayerRange"}};
constexpr ArgSpec kArgs_set_av_player_volume[] = {{"windowLabel", ArgKind::kText}, {"volume", ArgKind::kFloat64}};
constexpr ArgSpec kArgs_set_av_player_rate[] = {{"windowLabel", ArgKind::kText}, {"rate", ArgKind::kFloat64}};
constexpr ArgSpec kArgs_set_av_player_margin_ratio[] = {{"windowLabel", ArgKind::kText},
                                                        {"ratio", ArgKind::kNamed, "VideoMarginRatio"}};
constexpr ArgSpec kArgs_get_av_player_state[] = {{"windowLabel", ArgKind::kText}};
constexpr ArgSpec kArgs_get_public_env_value[] = {{"key", ArgKind::kText}};
constexpr ArgSpec kArgs_export_media[] = {{"request", ArgKind::kNamed, "ExportMediaRequest"}};
constexpr ArgSpec kArgs_export_video_frame[] = {{"request", ArgKind::kNamed, "ExportVideoFrameRequest"}};
constexpr ArgSpec kArgs_export_timeline[] = {{"request", ArgKind::kNamed, "ExportTimelineRequest"}};
constexpr ArgSpec kArgs_export_shots[] = {{"request", ArgKind::kNamed, "ExportShotsRequest"}};
constexpr ArgSpec kArgs_reveal_exported_file_in_file_manager[] = {{"path", ArgKind::kText}};
constexpr ArgSpec kArgs_allow_local_model_directory[] = {{"path", ArgKind::kText}};
constexpr ArgSpec kArgs_get_signed_model_download_url[] = {{"filePath", ArgKind::kText}, {"apiToken", ArgKind::kText}};
constexpr ArgSpec kArgs_open_local_model_directory[] = {{"path", ArgKind::kText}};
constexpr ArgSpec kArgs_delete_local_model_file[] = {{"path", ArgKind::kText}};
constexpr ArgSpec kArgs_add_local_model_file[] = {{"fileName", ArgKind::kOptionalText},
                                                  {"title", ArgKind::kOptionalText}};
constexpr ArgSpec kArgs_install_zebasr_cuda_engine_zip[] = {{"zipPath", ArgKind::kText}};
constexpr ArgSpec kArgs_set_sensitive_value[] = {
    {"vaultPassword", ArgKind::kText}, {"key", ArgKind::kText}, {"value", ArgKind::kText}};
constexpr ArgSpec kArgs_get_sensitive_value[] = {{"vaultPassword", ArgKind::kText}, {"key", ArgKind::kText}};
constexpr ArgSpec kArgs_delete_sensitive_value[] = {{"vaultPassword", ArgKind::kText}, {"key", ArgKind::kText}};
constexpr ArgSpec kArgs_create_workspace[] = {{"name", ArgKind::kText}, {"parentPath", ArgKind::kText}};
constexpr ArgSpec kArgs_open_workspace[] = {{"localPath", ArgKind::kText}};
constexpr ArgSpec kArgs_activate_workspace[] = {{"workspaceId", ArgKind::kInt32}};
constexpr ArgSpec kArgs_rename_workspace[] = {{"workspaceId", ArgKind::kInt32}, {"nextName", ArgKind::kText}};
constexpr ArgSpec kArgs_delete_workspace[] = {{"workspaceId", ArgKind::kInt32}};
constexpr ArgSpec kArgs_list_workspace_tree[] = {{"workspaceId", ArgKind::kInt32}};
constexpr ArgSpec kArgs_search_workspace_tree[] = {{"workspaceId", ArgKind::kInt32}, {"query", ArgKind::kText}};
constexpr ArgSpec kArgs_rename_workspace_tree_entry[] = {
    {"workspaceId", ArgKind::kInt32}, {"relativePath", ArgKind::kText}, {"nextName", ArgKind::kText}};
constexpr ArgSpec kArgs_delete_workspace_tree_entry[] = {{"workspaceId", ArgKind::kInt32},
                                                         {"relativePath", ArgKind::kText}};
constexpr ArgSpec kArgs_move_workspace_tree_entry[] = {{"workspaceId", ArgKind::kInt32},
                                                       {"sourceRelativePath", ArgKind::kText},
                                                       {"targetDirectoryRelativePath", ArgKind::kText},
                                                       {"targetName", ArgKind::kOptionalText}};
constexpr ArgSpec kArgs_create_workspace_indexes[] = {{"workspaceId", ArgKind::kInt32}};
constexpr ArgSpec kArgs_create_workspace_file_index[] = {{"workspaceId", ArgKind::kInt32},
                                                         {"relativePath", ArgKind::kText}};
constexpr ArgSpec kArgs_create_workspace_lightweight_indexes[] = {{"workspaceId", ArgKind::kInt32},
                                                                  {"relativePaths", ArgKind::kTextList}};
constexpr ArgSpec kArgs_list_indexed_workspace_media_paths[] = {{"workspaceId", ArgKind::kInt32}};
constexpr ArgSpec kArgs_get_workspace_media_index_asset[] = {{"workspaceId", ArgKind::kInt32},
                                                             {"relativePath", ArgKind::kText}};
constexpr ArgSpec kArgs_get_workspace_media_vad_ranges[] = {{"workspaceId", ArgKind::kInt32},
                                                            {"relativePath", ArgKind::kText}};
constexpr ArgSpec kArgs_list_workspace_category_videos[] = {{"workspaceId", ArgKind::kInt32}};
constexpr ArgSpec kArgs_list_workspace_video_shots[] = {{"workspaceId", ArgKind::kInt32},
                                                        {"relativePath", ArgKind::kText}};
constexpr ArgSpec kArgs_list_workspace_video_highlights[] = {{"workspaceId", ArgKind::kInt32},
                                                             {"relativePath", ArgKind::kText}};
constexpr ArgSpec kArgs_list_workspace_highlight_files[] = {{"workspaceId", ArgKind::kInt32}};
constexpr ArgSpec kArgs_delete_workspace_video_highlights[] = {
    {"workspaceId", ArgKind::kInt32}, {"relativePath", ArgKind::kText}, {"highlightIds", ArgKind::kInt32List}};
constexpr ArgSpec kArgs_mark_workspace_video_shots_highlighted[] = {
    {"workspaceId", ArgKind::kInt32}, {"relativePath", ArgKind::kText}, {"shotIds", ArgKind::kInt32List}};
constexpr ArgSpec kArgs_search_workspace_video_shots[] = {
    {"workspaceId", ArgKind::kInt32}, {"relativePath", ArgKind::kText}, {"query", ArgKind::kText}};
constexpr ArgSpec kArgs_unmark_workspace_video_shots_highlighted[] = {
    {"workspaceId", ArgKind::kInt32}, {"relativePath", ArgKind::kText}, {"shotIds", ArgKind::kInt32List}};
constexpr ArgSpec kArgs_list_workspace_sound_events[] = {{"workspaceId", ArgKind::kInt32},
                                                         {"relativePath", ArgKind::kText}};
constexpr ArgSpec kArgs_list_workspace_emotion_clips[] = {{"workspaceId", ArgKind::kInt32},
                                                          {"relativePath", ArgKind::kText}};
constexpr ArgSpec kArgs_get_workspace_media_waveform[] = {{"workspaceId", ArgKind::kInt32},
                                                          {"relativePath", ArgKind::kText}};
constexpr ArgSpec kArgs_get_workspace_media_duration_seconds[] = {{"workspaceId", ArgKind::kInt32},
                                                                  {"mediaFilePath", ArgKind::kText}};
constexpr ArgSpec kArgs_get_workspace_video_playback_path[] = {{"workspaceId", ArgKind::kInt32},
                                                               {"relativePath", ArgKind::kText}};
constexpr ArgSpec kArgs_open_workspace_in_file_manager[] = {{"workspaceId", ArgKind::kInt32},
                                                            {"relativePath", ArgKind::kOptionalText}};
constexpr ArgSpec kArgs_complete_workspace_selection[] = {{"workspaceId", ArgKind::kInt32},
                                                          {"openFirstMedia", ArgKind::kBool}};
constexpr ArgSpec kArgs_get_transcript_speaker_recognition_context[] = {{"workspaceId", ArgKind::kInt32},
                                                                        {"mediaFilePath", ArgKind::kText}};
constexpr ArgSpec kArgs_get_media_transcript[] = {{"workspaceId", ArgKind::kInt32}, {"mediaFilePath", ArgKind::kText}};
constexpr ArgSpec kArgs_vectorize_subtitle_texts[] = {{"subtitleTexts", ArgKind::kTextList}};
constexpr ArgSpec kArgs_search_subtitle_segments_by_embedding[] = {{"workspaceId", ArgKind::kInt32},
                                                                   {"mediaFilePath", ArgKind::kText},
                                                                   {"query", ArgKind::kText},
                                                                   {"limit", ArgKind::kUint32}};
constexpr ArgSpec kArgs_list_workspace_speakers[] = {{"workspaceId", ArgKind::kInt32}};
constexpr ArgSpec kArgs_list_workspace_face_clusters[] = {{"workspaceId", ArgKind::kInt32}};
constexpr ArgSpec kArgs_assign_face_cluster_speaker[] = {{"workspaceId", ArgKind::kInt32},
                                                         {"videoId", ArgKind::kInt32},
                                                         {"clusterId", ArgKind::kInt32},
                                                         {"speakerId", ArgKind::kOptionalInt32}};
constexpr ArgSpec kArgs_list_registered_speaker_profiles[] = {{"speakerModel", ArgKind::kOptionalText}};
constexpr ArgSpec kArgs_list_workspace_registered_speaker_profiles[] = {{"workspaceId", ArgKind::kInt32},
                                                                        {"speakerModel", ArgKind::kOptionalText}};
constexpr ArgSpec kArgs_rename_registered_speaker[] = {
    {"oldName", ArgKind::kText}, {"newName", ArgKind::kText}, {"speakerModel", ArgKind::kOptionalText}};
constexpr ArgSpec kArgs_delete_registered_speaker[] = {{"speakerName", ArgKind::kText},
                                                       {"speakerModel", ArgKind::kOptionalText}};
constexpr ArgSpec kArgs_create_workspace_speaker[] = {{"workspaceId", ArgKind::kInt32},
                                                      {"displayName", ArgKind::kText}};
constexpr ArgSpec kArgs_create_workspace_speaker_from_segment[] = {{"workspaceId", ArgKind::kInt32},
                                                                   {"mediaFilePath", ArgKind::kText},
                                                                   {"segmentId", ArgKind::kInt32},
                                                                   {"displayName", ArgKind::kText}};
constexpr ArgSpec kArgs_rename_workspace_speaker[] = {
    {"workspaceId", ArgKind::kInt32}, {"speakerId", ArgKind::kInt32}, {"nextName", ArgKind::kText}};
constexpr ArgSpec kArgs_delete_workspace_speaker[] = {{"workspaceId", ArgKind::kInt32}, {"speakerId", ArgKind::kInt32}};
constexpr ArgSpec kArgs_assign_transcript_segment_speaker[] = {{"workspaceId", ArgKind::kInt32},
                                                               {"mediaFilePath", ArgKind::kText},
                                                               {"segmentId", ArgKind::kInt32},
                                                               {"speakerName", ArgKind::kText},
                                                               {"setByHand", ArgKind::kOptionalBool}};
constexpr ArgSpec kArgs_assign_transcript_speaker_from_segment[] = {{"workspaceId", ArgKind::kInt32},
                                                                    {"mediaFilePath", ArgKind::kText},
                                                                    {"segmentId", ArgKind::kInt32},
                                                                    {"speakerName", ArgKind::kText}};
constexpr ArgSpec kArgs_split_transcript_segment_at_word[] = {
    {"workspaceId", ArgKind::kInt32}, {"mediaFilePath", ArgKind::kText}, {"wordId", ArgKind::kInt32}};
constexpr ArgSpec kArgs_merge_transcript_segments[] = {{"workspaceId", ArgKind::kInt32},
                                                       {"mediaFilePath", ArgKind::kText},
                                                       {"leftSegmentId", ArgKind::kInt32},
                                                       {"rightSegmentId", ArgKind::kInt32}};
constexpr ArgSpec kArgs_get_transcript_deleted_gap_keys[] = {{"workspaceId", ArgKind::kInt32},
                                                             {"mediaFilePath", ArgKind::kText}};
constexpr ArgSpec kArgs_get_transcript_timeline_region_times[] = {{"workspaceId", ArgKind::kInt32},
                                                                  {"mediaFilePath", ArgKind::kText}};
constexpr ArgSpec kArgs_mark_transcript_text_ranges_deleted[] = {
    {"workspaceId", ArgKind::kInt32},
    {"mediaFilePath", ArgKind::kText},
    {"ranges", ArgKind::kNamedList, "TranscriptTextRangeInput"}};
constexpr ArgSpec kArgs_unmark_transcript_text_ranges_deleted[] = {
    {"workspaceId", ArgKind::kInt32},
    {"mediaFilePath", ArgKind::kText},
    {"ranges", ArgKind::kNamedList, "TranscriptTextRangeInput"}};
constexpr ArgSpec kArgs_mark_transcript_gaps_deleted[] = {
    {"workspaceId", ArgKind::kInt32}, {"mediaFilePath", ArgKind::kText}, {"gapKeys", ArgKind::kTextList}};
constexpr ArgSpec kArgs_unmark_transcript_gaps_deleted[] = {
    {"workspaceId", ArgKind::kInt32}, {"mediaFilePath", ArgKind::kText}, {"gapKeys", ArgKind::kTextList}};
constexpr ArgSpec kArgs_mark_transcript_text_ranges_highlighted[] = {
    {"workspaceId", ArgKind::kInt32},
    {"mediaFilePath", ArgKind::kText},
    {"ranges", ArgKind::kNamedList, "TranscriptTextRangeInput"}};
constexpr ArgSpec kArgs_unmark_transcript_text_ranges_highlighted[] = {
    {"workspaceId", ArgKind::kInt32},
    {"mediaFilePath", ArgKind::kText},
    {"ranges", ArgKind::kNamedList, "TranscriptTextRangeInput"}};
constexpr ArgSpec kArgs_update_transcript_timeline_region_times[] = {
    {"workspaceId", ArgKind::kInt32},
    {"mediaFilePath", ArgKind::kText},
    {"regions", ArgKind::kNamedList, "TranscriptTimelineRegionTime"}};
constexpr ArgSpec kArgs_smart_remove_transcript_words[] = {{"workspaceId", ArgKind::kInt32},
                                                           {"mediaFilePath", ArgKind::kText}};
constexpr ArgSpec kArgs_transcribe_media_file[] = {{"workspaceId", ArgKind::kInt32}, {"mediaFilePath", ArgKind::kText}};
constexpr ArgSpec kArgs_recognize_transcript_speakers[] = {
    {"workspaceId", ArgKind::kInt32},
    {"mediaFilePath", ArgKind::kText},
    {"audioPath", ArgKind::kText},
    {"segments", ArgKind::kNamedList, "StoredTranscriptSegment"}};
constexpr ArgSpec kArgs_enqueue_local_transcription_task[] = {{"workspaceId", ArgKind::kInt32},
                                                              {"mediaFilePath", ArgKind::kText},
                                                              {"replaceExisting", ArgKind::kBool},
                                                              {"runPostTranscriptionAudioAnalysis", ArgKind::kBool}};
constexpr ArgSpec kArgs_enqueue_remote_transcription_task[] = {
    {"workspaceId", ArgKind::kInt32},
    {"mediaFilePath", ArgKind::kText},
    {"options", ArgKind::kNamed, "RemoteTranscriptionOptions"},
    {"authToken", ArgKind::kText}};
constexpr ArgSpec kArgs_enqueue_speaker_recognition_task[] = {{"workspaceId", ArgKind::kInt32},
                                                              {"mediaFilePath", ArgKind::kText}};
constexpr ArgSpec kArgs_enqueue_ai_duplicate_detection_task[] = {{"workspaceId", ArgKind::kInt32},
                                                                 {"mediaFilePath", ArgKind::kText},
                                                                 {"authToken", ArgKind::kText},
                                                                 {"customRules", ArgKind::kText}};
constexpr ArgSpec kArgs_enqueue_ai_highlight_detection_task[] = {{"workspaceId", ArgKind::kInt32},
                                                                 {"mediaFilePath", ArgKind::kText},
                                                                 {"authToken", ArgKind::kText},
                                                                 {"customHighlightRules", ArgKind::kText}};
constexpr ArgSpec kArgs_enqueue_workspace_index_task[] = {
    {"workspaceId", ArgKind::kInt32}, {"relativePath", ArgKind::kOptionalText}, {"lightweight", ArgKind::kBool}};
constexpr ArgSpec kArgs_enqueue_speaker_emotion_recognition_task[] = {
    {"workspaceId", ArgKind::kInt32}, {"mediaFilePath", ArgKind::kText}, {"relativePath", ArgKind::kText}};
constexpr ArgSpec kArgs_enqueue_shot_visual_understanding_task[] = {
    {"workspaceId", ArgKind::kInt32},
    {"relativePath", ArgKind::kText},
    {"analysisMode", ArgKind::kOptionalNamed, "ShotVisualAnalysisMode"}};
constexpr ArgSpec kArgs_enqueue_face_recognition_task[] = {{"workspaceId", ArgKind::kInt32},
                                                           {"relativePath", ArgKind::kText}};
constexpr ArgSpec kArgs_enqueue_transcript_selection_export_task[] = {
    {"workspaceId", ArgKind::kInt32}, {"request", ArgKind::kNamed, "ExportMediaRequest"}};
constexpr ArgSpec kArgs_enqueue_clip_composition_task[] = {{"workspaceId", ArgKind::kInt32},
                                                           {"request", ArgKind::kNamed, "ExportMediaRequest"}};
constexpr ArgSpec kArgs_enqueue_clip_multiple_export_task[] = {{"workspaceId", ArgKind::kInt32},
                                                               {"request", ArgKind::kNamed, "ExportShotsRequest"}};
constexpr ArgSpec kArgs_delete_task_execution[] = {{"taskId", ArgKind::kText}};
constexpr ArgSpec kArgs_abort_task_execution[] = {{"taskId", ArgKind::kText}};
constexpr ArgSpec kArgs_pause_task_execution[] = {{"taskId", ArgKind::kText}};
constexpr ArgSpec kArgs_resume_task_execution[] = {{"taskId", ArgKind::kText}};
constexpr ArgSpec kArgs_send_native_notification[] = {{"title", ArgKind::kText}, {"body", ArgKind::kOptionalText}};
constexpr ArgSpec kArgs_save_emergency_data[] = {{"filename", ArgKind::kText}, {"data", ArgKind::kJson}};
constexpr ArgSpec kArgs_load_emergency_data[] = {{"filename", ArgKind::kText}};
constexpr ArgSpec kArgs_search_workspace_subtitles[] = {{"request", ArgKind::kNamed, "WorkspaceSubtitleSearchRequest"}};
constexpr ArgSpec kArgs_get_workspace_subtitle_search_facets[] = {{"workspaceId", ArgKind::kInt32}};
constexpr ArgSpec kArgs_update_quick_pane_shortcut[] = {{"shortcut", ArgKind::kOptionalText}};

constexpr ArgSpec kArgs_save_llm_endpoint_settings[] = {
    {"settings", ArgKind::kNamed, "LlmEndpointSettingsInput"}, {"apiKey", ArgKind::kOptionalText}};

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

static_assert(std::size(kCommands) == 159);

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
  // Built once; lookups hash the name and compare bytes, without allocating.
  static const std::unordered_map<std::string_view, const CommandSpec*> index = [] {
    std::unordered_map<std::string_view, const CommandSpec*> m;
    m.reserve(std::size(kCommands));
    for (const CommandSpec& c : kCommands) m.emplace(c.name, &c);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

std::size_t command_position(const CommandSpec& spec) { return static_cast<std::size_t>(&spec - kCommands) + 1; }

bool is_optional(ArgKind kind) {
  return kind == ArgKind::kOptionalText || kind == ArgKind::kOptionalInt32 || kind == ArgKind::kOptionalBool ||
         kind == ArgKind::kOptionalNamed;
}

}  // namespace brelvo::bindings
