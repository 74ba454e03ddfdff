/*
 * Pairs the members of the transcript records with the names the front end sees. Each function
 * walks one record with a describer, adds its fields in turn and closes with `done()`, which
 * yields the description. A member pointer ties an entry to the C++ field, so renaming the field
 * without changing its entry stops the build; the quoted name is plain text that the compiler
 * cannot check, and changing it changes what the front end must use. A new field stays out of the
 * description until it is added here.
 */
#include "commands/transcription/transcription_types.hpp"

namespace brelvo::models::transcript_marks {

// The form in which the front end sends a range. It has no id, since the range is named by its
// segment and two offsets; `text` travels along with them.
types::TypeDescription describe_transcript_text_range_input(types::NamedTypeCollection& c) {
  using T = TranscriptTextRangeInput;
  return types::RecordDescriber<T>(c)
      .field<&T::segment_id>("segmentId")
      .field<&T::start_offset>("startOffset")
      .field<&T::end_offset>("endOffset")
      .field<&T::text>("text")
      .done();
}

// The stored form of a range: the input's four fields plus the row's id and a removal type.
types::TypeDescription describe_transcript_text_range_record(types::NamedTypeCollection& c) {
  using T = TranscriptTextRangeRecord;
  return types::RecordDescriber<T>(c)
      .field<&T::id>("id")
      .field<&T::segment_id>("segmentId")
      .field<&T::start_offset>("startOffset")
      .field<&T::end_offset>("endOffset")
      .field<&T::text>("text")
      .field<&T::removal_type>("removalType", /*may_be_omitted=*/true)
      .done();
}

// A region is named by type and id together, so an id alone does not say which kind of region is
// meant. Times are in milliseconds, as in the word and segment records.
types::TypeDescription describe_transcript_timeline_region_time(types::NamedTypeCollection& c) {
  using T = TranscriptTimelineRegionTime;
  return types::RecordDescriber<T>(c)
      .field<&T::region_type>("regionType")
      .field<&T::region_id>("regionId")
      .field<&T::start_ms>("startMs")
      .field<&T::end_ms>("endMs")
      .done();
}

}  // namespace brelvo::models::transcript_marks

namespace brelvo::commands::transcription {

types::TypeDescription describe_stored_speaker_record(types::NamedTypeCollection& c) {
  using T = StoredSpeakerRecord;
  return types::RecordDescriber<T>(c).field<&T::id>("id").field<&T::display_name>("displayName").done();
}

// Start and end are given per word, next to the segment's own times, so a single word can be
// placed on the timeline without its segment.
types::TypeDescription describe_stored_transcript_word(types::NamedTypeCollection& c) {
  using T = StoredTranscriptWord;
  return types::RecordDescriber<T>(c)
      .field<&T::id>("id")
      .field<&T::word>("word")
      .field<&T::start_ms>("startMs")
      .field<&T::end_ms>("endMs")
      .field<&T::confidence>("confidence")
      .done();
}

// Nests the word list and two separate range lists, one for deletions and one for highlights,
// which matches the two tables the marking commands write to. `speakerSetByHand` sits beside the
// speaker's id and name, so the front end can tell a speaker chosen by hand from any other.
types::TypeDescription describe_stored_transcript_segment(types::NamedTypeCollection& c) {
  using T = StoredTranscriptSegment;
  return types::RecordDescriber<T>(c)
      .field<&T::id>("id")
      .field<&T::segment_index>("segmentIndex")
      .field<&T::speaker_id>("speakerId")
      .field<&T::speaker_name>("speakerName")
      .field<&T::speaker_set_by_hand>("speakerSetByHand")
      .field<&T::start_ms>("startMs")
      .field<&T::end_ms>("endMs")
      .field<&T::text>("text")
      .field<&T::words>("words")
      .field<&T::deleted_ranges>("deletedRanges")
      .field<&T::highlighted_ranges>("highlightedRanges")
      .done();
}

// The outermost transcript record: it carries the speakers and the segments, and the segments in
// turn carry their words and marks, so one answer holds the whole tree.
types::TypeDescription describe_stored_transcript_record(types::NamedTypeCollection& c) {
  using T = StoredTranscriptRecord;
  return types::RecordDescriber<T>(c)
      .field<&T::transcript_id>("transcriptId")
      .field<&T::media_file_id>("mediaFileId")
      .field<&T::language>("language")
      .field<&T::status>("status")
      .field<&T::plain_text>("plainText")
      .field<&T::speakers>("speakers")
      .field<&T::segments>("segments")
      .field<&T::updated_at>("updatedAt")
      .done();
}

types::TypeDescription describe_speaker_recognition_context(types::NamedTypeCollection& c) {
  using T = SpeakerRecognitionContext;
  return types::RecordDescriber<T>(c).field<&T::audio_path>("audioPath").done();
}

// Returns a segment id and a distance instead of the segment itself, so the receiver matches hits
// to segments it already has. Being a distance, a smaller value means a closer match.
types::TypeDescription describe_subtitle_semantic_search_result(types::NamedTypeCollection& c) {
  using T = SubtitleSemanticSearchResult;
  return types::RecordDescriber<T>(c).field<&T::segment_id>("segmentId").field<&T::distance>("distance").done();
}

// Holds the whole record together with what the removal did. There are two gap lists,
// `deletedGapKeys` and `persistedDeletedGapKeys`; keep them apart, as they have the same shape and
// a mix-up would go unnoticed.
types::TypeDescription describe_smart_remove_transcript_words_result(types::NamedTypeCollection& c) {
  using T = SmartRemoveTranscriptWordsResult;
  return types::RecordDescriber<T>(c)
      .field<&T::record>("record")
      .field<&T::deleted_text_ranges>("deletedTextRanges")
      .field<&T::deleted_gap_keys>("deletedGapKeys")
      .field<&T::persisted_deleted_gap_keys>("persistedDeletedGapKeys")
      .done();
}

}  // namespace brelvo::commands::transcription

namespace brelvo::transcription {

// Repeats the source text beside its vector, so an embedding can be matched to its passage without
// relying on list position.
types::TypeDescription describe_subtitle_text_embedding(types::NamedTypeCollection& c) {
  using T = SubtitleTextEmbedding;
  return types::RecordDescriber<T>(c).field<&T::text>("text").field<&T::embedding>("embedding").done();
}

// `dimension` is given once for the whole result, not per embedding, along with the model path and
// the time taken.
types::TypeDescription describe_subtitle_vectorization_result(types::NamedTypeCollection& c) {
  using T = SubtitleVectorizationResult;
  return types::RecordDescriber<T>(c)
      .field<&T::model_path>("modelPath")
      .field<&T::dimension>("dimension")
      .field<&T::elapsed_ms>("elapsedMs")
      .field<&T::embeddings>("embeddings")
      .done();
}

}  // namespace brelvo::transcription
