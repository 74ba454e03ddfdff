// The type descriptions of the transcript records that cross to the front
// end (its type declarations are generated from them). Include this header
// where a command body takes or returns one of these records.
#pragma once

#include "core/transcription/subtitle_vectors.hpp"
#include "models/transcript_marks/transcript_marks.hpp"
#include "models/transcripts/stored_transcript.hpp"
#include "types/named_types.hpp"

namespace brelvo::models::transcript_marks {

BRELVO_NAMED_TYPE(TranscriptTextRangeInput, types::describe_record<TranscriptTextRangeInput>);
BRELVO_NAMED_TYPE(TranscriptTextRangeRecord, types::describe_record<TranscriptTextRangeRecord>);
BRELVO_NAMED_TYPE(TranscriptTimelineRegionTime, types::describe_record<TranscriptTimelineRegionTime>);

}  // namespace brelvo::models::transcript_marks

namespace brelvo::models::transcripts {

BRELVO_NAMED_TYPE(StoredSpeakerRecord, types::describe_record<StoredSpeakerRecord>);
BRELVO_NAMED_TYPE(StoredTranscriptWord, types::describe_record<StoredTranscriptWord>);
BRELVO_NAMED_TYPE(StoredTranscriptSegment, types::describe_record<StoredTranscriptSegment>);
BRELVO_NAMED_TYPE(StoredTranscriptRecord, types::describe_record<StoredTranscriptRecord>);
BRELVO_NAMED_TYPE(SpeakerRecognitionContext, types::describe_record<SpeakerRecognitionContext>);
BRELVO_NAMED_TYPE(SubtitleSemanticSearchResult, types::describe_record<SubtitleSemanticSearchResult>);
BRELVO_NAMED_TYPE(SmartRemoveTranscriptWordsResult, types::describe_record<SmartRemoveTranscriptWordsResult>);

}  // namespace brelvo::models::transcripts

namespace brelvo::transcription {

BRELVO_NAMED_TYPE(SubtitleTextEmbedding, types::describe_record<SubtitleTextEmbedding>);
BRELVO_NAMED_TYPE(SubtitleVectorizationResult, types::describe_record<SubtitleVectorizationResult>);

}  // namespace brelvo::transcription
