// The stored transcript as the transcription commands hand it to the front
// end and take it back: the transcript row of a media file with its
// speakers, segments, words and text marks. Ids are row ids of the workspace
// content database and times whole milliseconds, both signed 32-bit.
//
// A list of `StoredTranscriptWord` is also the stored form of a segment's
// words (`transcript_segments.words_json`).
//
// JSON: camelCase keys, every key written in declared order (null for an
// absent value, [] for an empty list); on reading, key order is free, unknown
// keys are skipped, a repeated key fails with "duplicate field `k`" and a
// missing required key with "missing field `k`". Nullable members may be
// absent on reading; lists never are. No member has a second name, so a word
// in the transcript document's form (`start`, `end` in seconds) does not read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "models/transcript_marks/transcript_marks.hpp"

namespace brelvo::models::transcripts {

using models::transcript_marks::TranscriptTextRangeInput;
using models::transcript_marks::TranscriptTextRangeRecord;

struct StoredSpeakerRecord {
  std::int32_t id = 0;
  std::string display_name;
};
BRELVO_JSON_RECORD(StoredSpeakerRecord, json::field<&Self::id>("id"), json::field<&Self::display_name>("displayName"));

struct StoredTranscriptWord {
  std::int32_t id = 0;  // assigned when the words are stored; unique within a transcript
  std::string word;
  std::int32_t start_ms = 0;
  std::int32_t end_ms = 0;
  std::optional<double> confidence;
};
BRELVO_JSON_RECORD(StoredTranscriptWord, json::field<&Self::id>("id"), json::field<&Self::word>("word"),
                   json::field<&Self::start_ms>("startMs"), json::field<&Self::end_ms>("endMs"),
                   json::field<&Self::confidence>("confidence"));

// A word list in exactly the form the writer above gives it (compact, keys
// in declared order, strings without escapes): the stored form of a
// segment's words, read without the general reader's work. None for any
// other text, which the general reader (`json::read_record`) then takes; for
// every text read here both give the same words.
std::optional<std::vector<StoredTranscriptWord>> read_written_stored_words(std::string_view json);
// True when `json` is a non-empty word list exactly as the writer writes it
// (so that reading and writing it again gives the same bytes); the word
// texts, pointing into `json`, are in `texts`.
bool is_written_word_list(std::string_view json, std::vector<std::string_view>& texts);

struct StoredTranscriptSegment {
  std::int32_t id = 0;
  std::int32_t segment_index = 0;
  std::optional<std::int32_t> speaker_id;
  std::optional<std::string> speaker_name;
  bool speaker_set_by_hand = false;  // a person chose this speaker; recognition leaves it
  std::int32_t start_ms = 0;
  std::int32_t end_ms = 0;
  std::string text;
  std::optional<std::vector<StoredTranscriptWord>> words;  // none when nothing is stored
  std::vector<TranscriptTextRangeRecord> deleted_ranges;
  std::vector<TranscriptTextRangeRecord> highlighted_ranges;
};
BRELVO_JSON_RECORD(StoredTranscriptSegment, json::field<&Self::id>("id"),
                   json::field<&Self::segment_index>("segmentIndex"), json::field<&Self::speaker_id>("speakerId"),
                   json::field<&Self::speaker_name>("speakerName"),
                   json::field<&Self::speaker_set_by_hand>("speakerSetByHand").or_default(),
                   json::field<&Self::start_ms>("startMs"), json::field<&Self::end_ms>("endMs"),
                   json::field<&Self::text>("text"), json::field<&Self::words>("words"),
                   json::field<&Self::deleted_ranges>("deletedRanges"),
                   json::field<&Self::highlighted_ranges>("highlightedRanges"));

struct StoredTranscriptRecord {
  std::int32_t transcript_id = 0;
  std::int32_t media_file_id = 0;
  std::optional<std::string> language;
  std::string status;  // "completed" for a finished transcription
  std::string plain_text;
  std::vector<StoredSpeakerRecord> speakers;  // speakers assigned to at least one segment
  std::vector<StoredTranscriptSegment> segments;
  std::int32_t updated_at = 0;  // Unix seconds
};
BRELVO_JSON_RECORD(StoredTranscriptRecord, json::field<&Self::transcript_id>("transcriptId"),
                   json::field<&Self::media_file_id>("mediaFileId"), json::field<&Self::language>("language"),
                   json::field<&Self::status>("status"), json::field<&Self::plain_text>("plainText"),
                   json::field<&Self::speakers>("speakers"), json::field<&Self::segments>("segments"),
                   json::field<&Self::updated_at>("updatedAt"));

// What the speaker-assignment view needs of a media file.
struct SpeakerRecognitionContext {
  std::string audio_path;
};
BRELVO_JSON_RECORD(SpeakerRecognitionContext, json::field<&Self::audio_path>("audioPath"));

// One hit of the subtitle vector search; a distance that is not finite is
// written as null.
struct SubtitleSemanticSearchResult {
  std::int32_t segment_id = 0;
  float distance = 0.0f;
};
BRELVO_JSON_RECORD(SubtitleSemanticSearchResult, json::field<&Self::segment_id>("segmentId"),
                   json::field<&Self::distance>("distance"));

// The answer of the smart removal: the transcript afterwards, what this run
// marked, and every deleted-gap key now stored for the transcript.
struct SmartRemoveTranscriptWordsResult {
  StoredTranscriptRecord record;
  std::vector<TranscriptTextRangeInput> deleted_text_ranges;
  std::vector<std::string> deleted_gap_keys;
  std::vector<std::string> persisted_deleted_gap_keys;
};
BRELVO_JSON_RECORD(SmartRemoveTranscriptWordsResult, json::field<&Self::record>("record"),
                   json::field<&Self::deleted_text_ranges>("deletedTextRanges"),
                   json::field<&Self::deleted_gap_keys>("deletedGapKeys"),
                   json::field<&Self::persisted_deleted_gap_keys>("persistedDeletedGapKeys"));

// The payload of "subtitle-vectorization-log".
struct SubtitleVectorizationLogEvent {
  std::string level;  // "info" or "error"
  std::string message;
  std::uint32_t elapsed_ms = 0;
};
BRELVO_JSON_RECORD(SubtitleVectorizationLogEvent, json::field<&Self::level>("level"),
                   json::field<&Self::message>("message"), json::field<&Self::elapsed_ms>("elapsedMs"));

}  // namespace brelvo::models::transcripts
