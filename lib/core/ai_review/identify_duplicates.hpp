// Duplicate-take detection: a transcript's segments are cut into short
// sentences (at ",.!?，。！？"), grouped into overlapping chunks of at most 48
// sentences, and each chunk is sent to the
// LLM, which answers the text to delete. Every proposed deletion is checked
// against the chunk's text with local rules, local rules add deletions of
// their own, and the accepted deletions come back as ranges of the
// request's segments in UTF-16 code units (the front end's and the mark
// store's unit). Inside, every offset counts characters (code points).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace brelvo::ai_identify_duplicates {

struct AiDuplicateSegmentInput {
  std::string text;
  std::optional<std::int32_t> start_ms;
  std::optional<std::int32_t> end_ms;
};
BRELVO_JSON_RECORD(AiDuplicateSegmentInput, json::field<&Self::text>("text"),
                   json::field<&Self::start_ms>("startMs").skip_if_none(),
                   json::field<&Self::end_ms>("endMs").skip_if_none());

struct IdentifyDuplicateSegmentsRequest {
  std::optional<std::string> custom_rules;
  std::optional<std::string> manuscript;
  std::optional<bool> refine_retained_text;
  std::vector<AiDuplicateSegmentInput> segments;
  std::string endpoint;
  std::string api_key;
  std::string model;
  std::optional<std::string> auth_token;
  std::optional<std::string> task_type;
  std::optional<bool> use_custom_llm_endpoint;
  std::optional<bool> thinking;
  std::optional<std::uint32_t> max_chunk_chars;
  std::optional<std::uint32_t> chunk_overlap;
  std::optional<std::string> locale;
};
BRELVO_JSON_RECORD(IdentifyDuplicateSegmentsRequest, json::field<&Self::custom_rules>("customRules").skip_if_none(),
                   json::field<&Self::manuscript>("manuscript").skip_if_none(),
                   json::field<&Self::refine_retained_text>("refineRetainedText").skip_if_none(),
                   json::field<&Self::segments>("segments"), json::field<&Self::endpoint>("endpoint"),
                   json::field<&Self::api_key>("apiKey").skip_write(), json::field<&Self::model>("model"),
                   json::field<&Self::auth_token>("authToken").skip_write(),
                   json::field<&Self::task_type>("taskType").skip_if_none(),
                   json::field<&Self::use_custom_llm_endpoint>("useCustomLlmEndpoint").skip_if_none(),
                   json::field<&Self::thinking>("thinking").skip_if_none(),
                   json::field<&Self::max_chunk_chars>("maxChunkChars").skip_if_none(),
                   json::field<&Self::chunk_overlap>("chunkOverlap").skip_if_none(),
                   json::field<&Self::locale>("locale").skip_if_none());

struct AiDuplicateTextRange {
  std::uint32_t sentence_index = 0;
  std::uint32_t start_offset = 0;
  std::uint32_t end_offset = 0;
  std::string text;
  bool operator==(const AiDuplicateTextRange&) const = default;
};
BRELVO_JSON_RECORD(AiDuplicateTextRange, json::field<&Self::sentence_index>("sentenceIndex"),
                   json::field<&Self::start_offset>("startOffset"), json::field<&Self::end_offset>("endOffset"),
                   json::field<&Self::text>("text"));

struct IdentifyDuplicateSegmentsResult {
  std::vector<std::uint32_t> duplicate_sentence_indexes;
  std::vector<AiDuplicateTextRange> duplicate_text_ranges;
  std::uint32_t chunk_count = 0;
  std::uint32_t tokens = 0;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};
BRELVO_JSON_RECORD(IdentifyDuplicateSegmentsResult,
                   json::field<&Self::duplicate_sentence_indexes>("duplicateSentenceIndexes"),
                   json::field<&Self::duplicate_text_ranges>("duplicateTextRanges"),
                   json::field<&Self::chunk_count>("chunkCount"), json::field<&Self::tokens>("tokens"),
                   json::field<&Self::input_tokens>("inputTokens"), json::field<&Self::output_tokens>("outputTokens"));

struct DuplicateSentence {
  std::string text;
  std::uint32_t id = 0;
  std::uint32_t segment_index = 0;
  std::uint32_t start_char = 0;
};

struct SentenceRange {
  std::string text;
  std::size_t position = 0;
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const SentenceRange&) const = default;
};

struct DuplicateChunkOutput {
  std::vector<AiDuplicateTextRange> ranges;
  std::uint32_t tokens = 0;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};

using Chunk = std::vector<DuplicateSentence>;

// --- preparation and prompts
std::vector<DuplicateSentence> prepare_sentences(const std::vector<AiDuplicateSegmentInput>& segments);
std::vector<Chunk> split_sentences_by_text_length(const std::vector<DuplicateSentence>& sentences,
                                                  std::uint32_t max_chunk_chars, std::uint32_t chunk_overlap);
std::uint32_t effective_max_chunk_chars(std::optional<std::uint32_t> value);
std::string build_duplicate_system_prompt(std::string_view locale, bool refine_retained_text,
                                          const std::optional<std::string>& manuscript);
void append_duplicate_manuscript(std::string& prompt, std::string_view locale,
                                 const std::optional<std::string>& manuscript);
Result<std::string> build_duplicate_user_message(const Chunk& chunk, std::string_view locale);
void append_custom_rules(std::string& user_message, const std::optional<std::string>& custom_rules);
std::string preview_text(std::string_view text, std::size_t max_chars);
std::optional<std::string> non_empty_auth_token(const std::optional<std::string>& token);

// --- reply reading and acceptance
bool is_ignorable_char(char32_t c);
std::u32string normalize_for_compare(std::u32string_view text);
std::u32string normalize_without_filler(std::u32string_view text);
std::size_t common_prefix_chars(std::u32string_view a, std::u32string_view b);
bool shares_char_run(std::u32string_view a, std::u32string_view b, std::size_t n);
bool is_retake_prefix(std::u32string_view earlier, std::u32string_view later);
bool is_prefix_duplicate(std::u32string_view a, std::u32string_view b);
bool is_cjk_reduplication(const SentenceRange& range, const Chunk& chunk);
std::vector<SentenceRange> inline_repeat_ranges(const DuplicateSentence& sentence, std::size_t position);
bool llm_range_is_supported(const SentenceRange& range, const Chunk& chunk);

std::string strip_json_code_fence(std::string_view reply);
// The normal pass; `locale` words the two errors (the catalogue's current one when absent).
Result<std::vector<SentenceRange>> parse_duplicate_ranges(std::string_view reply, const Chunk& chunk,
                                                          std::optional<std::string_view> locale = std::nullopt);
std::vector<SentenceRange> accepted_duplicate_ranges(const Chunk& chunk, const std::vector<SentenceRange>& llm_ranges);
std::vector<SentenceRange> parse_indexed_deletions(const json::Value& root, const Chunk& chunk);
std::vector<SentenceRange> accept_refinement_ranges(const Chunk& chunk, std::vector<SentenceRange> ranges);
// The refinement pass: reading and acceptance.
Result<std::vector<SentenceRange>> refine_duplicate_ranges(std::string_view reply, const Chunk& chunk,
                                                           std::optional<std::string_view> locale);

std::optional<std::size_t> char_offset_to_utf16_offset(std::string_view text, std::size_t char_offset);
// Whether [start, end) of `segment` (UTF-16 units) is exactly `text`.
bool range_holds_text(std::string_view segment, std::uint32_t start, std::uint32_t end, std::string_view text);
std::vector<AiDuplicateTextRange> convert_ranges(const Chunk& chunk, const std::vector<AiDuplicateSegmentInput>& segments,
                                                 const std::vector<SentenceRange>& ranges);

// --- the run
using ProgressReporter = std::function<void(std::uint32_t completed, std::uint32_t total)>;
struct DuplicateRunLimits {
  // Each chunk's time, its LLM call's attempts and waits included; a chunk
  // past it ends the run as timed out (and its call is cancelled).
  std::chrono::milliseconds chunk_timeout{120000};
};
// Up to three chunk calls at once. When the run answers (its result, an
// error or a time-out), no call of it is under way any more.
Result<IdentifyDuplicateSegmentsResult> run_duplicate_detection(const IdentifyDuplicateSegmentsRequest& request,
                                                                const ProgressReporter& progress = {},
                                                                const DuplicateRunLimits& limits = {});

}  // namespace brelvo::ai_identify_duplicates
