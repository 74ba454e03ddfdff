/*
 * Builds a type description for view records, pairing struct members with the camel-case names
 * they carry in JSON. A function binds its record to T, hands member pointers and names one by one
 * to a RecordDescriber, and returns what done() yields; the collection it receives goes to the
 * describer and is not touched otherwise. For the structs of view_types.hpp, the field lists here
 * match the names and order of their BRELVO_JSON_RECORD lists. Nothing in this code ties the two
 * lists together, so a member that is added, renamed or moved has to be changed in both.
 */
#include "commands/workspace/view_types.hpp"

namespace brelvo::indexing {

types::TypeDescription describe_indexed_media_asset(types::NamedTypeCollection& c) {
  using T = IndexedMediaAsset;
  // The member pointer is a template argument, so removing or renaming a member stops the build
  // here. The quoted name is plain text: "durationMS" for duration_ms would still compile and
  // describe a key that does not match.
  return types::RecordDescriber<T>(c)
      .field<&T::media_file_id>("mediaFileId")
      .field<&T::relative_path>("relativePath")
      .field<&T::media_type>("mediaType")
      .field<&T::duration_ms>("durationMs")
      .field<&T::derived_audio_path>("derivedAudioPath")
      .field<&T::peaks_json_path>("peaksJsonPath")
      .field<&T::metadata>("metadata")
      .done();
}

types::TypeDescription describe_indexed_media_file(types::NamedTypeCollection& c) {
  using T = IndexedMediaFile;
  // Shares four names with the asset record above and adds status; duration, peaks path and
  // metadata have no entry here.
  return types::RecordDescriber<T>(c)
      .field<&T::media_file_id>("mediaFileId")
      .field<&T::relative_path>("relativePath")
      .field<&T::media_type>("mediaType")
      .field<&T::status>("status")
      .field<&T::derived_audio_path>("derivedAudioPath")
      .done();
}

types::TypeDescription describe_indexing_failure(types::NamedTypeCollection& c) {
  using T = IndexingFailure;
  // The path is named filePath here, while the two records above use relativePath, so the keys are
  // not interchangeable.
  return types::RecordDescriber<T>(c).field<&T::file_path>("filePath").field<&T::message>("message").done();
}

types::TypeDescription describe_batch_index_result(types::NamedTypeCollection& c) {
  using T = BatchIndexResult;
  // The five counts are fields of their own. None is derived here from the length of failures or
  // items.
  return types::RecordDescriber<T>(c)
      .field<&T::workspace_id>("workspaceId")
      .field<&T::discovered_count>("discoveredCount")
      .field<&T::indexed_count>("indexedCount")
      .field<&T::created_count>("createdCount")
      .field<&T::updated_count>("updatedCount")
      .field<&T::failed_count>("failedCount")
      .field<&T::failures>("failures")
      .field<&T::items>("items")
      .done();
}

}  // namespace brelvo::indexing

namespace brelvo::commands::workspace {

types::TypeDescription describe_waveform_peaks_payload(types::NamedTypeCollection& c) {
  using T = WaveformPeaksPayload;
  // This duration is in seconds, unlike the durationMs of other records: a clip of 90 seconds is
  // 90 here and 90000 there.
  return types::RecordDescriber<T>(c).field<&T::peaks>("peaks").field<&T::duration_seconds>("durationSeconds").done();
}

types::TypeDescription describe_workspace_sound_event(types::NamedTypeCollection& c) {
  using T = WorkspaceSoundEvent;
  return types::RecordDescriber<T>(c)
      .field<&T::id>("id")
      .field<&T::start_time>("startTime")
      .field<&T::end_time>("endTime")
      .field<&T::event_id>("eventId")
      .field<&T::event_index>("eventIndex")
      .field<&T::label>("label")
      .field<&T::confidence>("confidence")
      .done();
}

types::TypeDescription describe_workspace_emotion_clip(types::NamedTypeCollection& c) {
  using T = WorkspaceEmotionClip;
  // The last three names belong to optional members; the describer gets them through the same call
  // as the required ones, so optionality comes from the member's type.
  return types::RecordDescriber<T>(c)
      .field<&T::id>("id")
      .field<&T::start_time>("startTime")
      .field<&T::end_time>("endTime")
      .field<&T::emotion>("emotion")
      .field<&T::confidence>("confidence")
      .field<&T::valence>("valence")
      .field<&T::arousal>("arousal")
      .field<&T::dominance>("dominance")
      .done();
}

types::TypeDescription describe_workspace_category_video(types::NamedTypeCollection& c) {
  using T = WorkspaceCategoryVideo;
  return types::RecordDescriber<T>(c)
      .field<&T::media_file_id>("mediaFileId")
      .field<&T::relative_path>("relativePath")
      .field<&T::file_name>("fileName")
      .field<&T::thumbnail_path>("thumbnailPath")
      .field<&T::file_size_bytes>("fileSizeBytes")
      .field<&T::duration_ms>("durationMs")
      .field<&T::content_type>("contentType")
      .field<&T::categories>("categories")
      .field<&T::scenes>("scenes")
      .done();
}

types::TypeDescription describe_workspace_video_shot(types::NamedTypeCollection& c) {
  using T = WorkspaceVideoShot;
  // The segment bounds are startMs and endMs, not the startTime and endTime of sound events and
  // emotion clips.
  return types::RecordDescriber<T>(c)
      .field<&T::id>("id")
      .field<&T::shot_index>("shotIndex")
      .field<&T::start_ms>("startMs")
      .field<&T::end_ms>("endMs")
      .field<&T::asr_text>("asrText")
      .field<&T::is_highlighted>("isHighlighted")
      .field<&T::segment_source>("segmentSource")
      .field<&T::summary>("summary")
      .field<&T::scene_primary>("scenePrimary")
      .field<&T::primary_action>("primaryAction")
      .field<&T::shot_size>("shotSize")
      .field<&T::ocr_text>("ocrText")
      .field<&T::schema_version>("schemaVersion")
      .field<&T::visual_model>("visualModel")
      .field<&T::thumbnail_path>("thumbnailPath")
      .field<&T::face_cluster_ids>("faceClusterIds")
      .done();
}

types::TypeDescription describe_workspace_video_highlight(types::NamedTypeCollection& c) {
  using T = WorkspaceVideoHighlight;
  // Besides the overall score there are eight separate partial scores, each under its own key; no
  // relation between them and the total is expressed here.
  return types::RecordDescriber<T>(c)
      .field<&T::id>("id")
      .field<&T::start_ms>("startMs")
      .field<&T::end_ms>("endMs")
      .field<&T::score>("score")
      .field<&T::highlight_type>("highlightType")
      .field<&T::title>("title")
      .field<&T::reason>("reason")
      .field<&T::content_score>("contentScore")
      .field<&T::emotion_score>("emotionScore")
      .field<&T::audio_score>("audioScore")
      .field<&T::visual_score>("visualScore")
      .field<&T::novelty_score>("noveltyScore")
      .field<&T::context_score>("contextScore")
      .field<&T::social_score>("socialScore")
      .field<&T::reaction_score>("reactionScore")
      .field<&T::source>("source")
      .done();
}

types::TypeDescription describe_workspace_highlight_file(types::NamedTypeCollection& c) {
  using T = WorkspaceHighlightFile;
  // highlights is a list of WorkspaceVideoHighlight, whose members are listed in the function
  // above, so a new highlight member is added there and not here.
  return types::RecordDescriber<T>(c)
      .field<&T::media_file_id>("mediaFileId")
      .field<&T::relative_path>("relativePath")
      .field<&T::file_name>("fileName")
      .field<&T::file_path>("filePath")
      .field<&T::highlights>("highlights")
      .done();
}

}  // namespace brelvo::commands::workspace
