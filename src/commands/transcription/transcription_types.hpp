// The type descriptions of the transcript records that cross to the front
// end (its type declarations are generated from them). Include this header
// where a command body takes or returns one of these records.
#pragma once

#include "core/transcription/subtitle_vectors.hpp"
#include "models/transcript_marks/transcript_marks.hpp"
#include "models/transcripts/stored_transcript.hpp"
#include "types/named_types.hpp"

namespace brelvo::models::transcript_marks {

types::TypeDescription describe_transcript_text_range_input(types::NamedTypeCollection& c);
types::TypeDescription describe_transcript_text_range_record(types::NamedTypeCollection& c);
types::TypeDescription describe_transcript_timeline_region_time(types::NamedTypeCollection& c);
BRELVO_NAMED_TYPE(TranscriptTextRangeInput, describe_transcript_text_range_input);
BRELVO_NAMED_TYPE(TranscriptTextRangeRecord, describe_transcript_text_range_record);
BRELVO_NAMED_TYPE(TranscriptTimelineRegionTime, describe_transcript_timeline_region_time);

}  // namespace brelvo::models::transcript_marks

namespace brelvo::commands::transcription {

types::TypeDescription describe_stored_speaker_record(types::NamedTypeCollection& c);
types::TypeDescription describe_stored_transcript_word(types::NamedTypeCollection& c);
types::TypeDescription describe_stored_transcript_segment(types::NamedTypeCollection& c);
types::TypeDescription describe_stored_transcript_record(types::NamedTypeCollection& c);
types::TypeDescription describe_speaker_recognition_context(types::NamedTypeCollection& c);
types::TypeDescription describe_subtitle_semantic_search_result(types::NamedTypeCollection& c);
types::TypeDescription describe_smart_remove_transcript_words_result(types::NamedTypeCollection& c);
BRELVO_NAMED_TYPE(StoredSpeakerRecord, describe_stored_speaker_record);
BRELVO_NAMED_TYPE(StoredTranscriptWord, describe_stored_transcript_word);
BRELVO_NAMED_TYPE(StoredTranscriptSegment, describe_stored_transcript_segment);
BRELVO_NAMED_TYPE(StoredTranscriptRecord, describe_stored_transcript_record);
BRELVO_NAMED_TYPE(SpeakerRecognitionContext, describe_speaker_recognition_context);
BRELVO_NAMED_TYPE(SubtitleSemanticSearchResult, describe_subtitle_semantic_search_result);
BRELVO_NAMED_TYPE(SmartRemoveTranscriptWordsResult, describe_smart_remove_transcript_words_result);

}  // namespace brelvo::commands::transcription

namespace brelvo::transcription {

types::TypeDescription describe_subtitle_text_embedding(types::NamedTypeCollection& c);
types::TypeDescription describe_subtitle_vectorization_result(types::NamedTypeCollection& c);
BRELVO_NAMED_TYPE(SubtitleTextEmbedding, describe_subtitle_text_embedding);
BRELVO_NAMED_TYPE(SubtitleVectorizationResult, describe_subtitle_vectorization_result);

}  // namespace brelvo::transcription
