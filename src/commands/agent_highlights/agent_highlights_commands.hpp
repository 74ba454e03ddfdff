// Agent bridges: an outside AI agent working in the workspace folder takes
// the LLM's place for highlight or duplicate-take detection of one media
// file. Prepare writes a bridge file "<session>.json" into the workspace's
// ".brelvo/agent_bridge" folder (the eligible segments, every stored row of
// the file, an empty result slot) and opens a session in memory under the
// file's path; the agent fills the slot; apply checks the result against
// the current transcript and stores it (highlights replace the file's
// generated highlights; duplicate ranges become deletion marks).
//
// The bridge folder and file are reached only through handles: the folder
// opened below the canonical root without following a link, the file opened
// with O_NOFOLLOW and checked to be a regular file, and written through the
// atomic writer inside that folder handle. A folder or file swapped for a
// link after prepare is refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/app_context.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "core/ai_review/highlight_segments.hpp"
#include "models/transcript_marks/transcript_marks.hpp"

namespace brelvo::bindings {
class Registry;
}

namespace brelvo::commands::agent_highlights {

using identify_highlight_segments::HighlightSegment;
using identify_highlight_segments::LlmHighlight;
using identify_highlight_segments::NormalizedHighlight;
using identify_highlight_segments::TimeRange;
using identify_highlight_segments::TranscriptRowView;
using models::transcript_marks::TranscriptTextRangeInput;

inline constexpr std::string_view kHighlightsEvent = "agent-highlights-result";
inline constexpr std::string_view kDuplicatesEvent = "ai-duplicate-detection-completed";

struct AgentBridgeSession {
  std::string media_file_path;
  std::string session_id;
  std::filesystem::path content_database_path;
  std::vector<HighlightSegment> eligible_segments;
  std::int64_t media_file_id = 0;
  std::int32_t workspace_id = 0;
  bool is_duplicates = false;
  std::filesystem::path root;  // canonical workspace root
  std::string file_name;       // the bridge file's name in the bridge folder
};

// One range to delete as the agent writes it: characters of the segment's
// trimmed text, end exclusive.
struct AgentDuplicateRange {
  std::int64_t segment_id = 0;
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;
  std::string text;
};
BRELVO_JSON_RECORD(AgentDuplicateRange, json::field<&Self::segment_id>("segment_id"),
                   json::field<&Self::start_offset>("start_offset"), json::field<&Self::end_offset>("end_offset"),
                   json::field<&Self::text>("text"));

// "AI Agent result processing failed: <detail>" in the current locale.
std::string failure(std::string_view detail);

// <root>/.brelvo/agent_bridge, made when missing, canonical and inside `root`.
Result<std::filesystem::path> agent_bridge_directory(const std::filesystem::path& root);

// The media file's stored transcript as rows (speaker empty when none).
Result<std::vector<TranscriptRowView>> load_transcript_rows(const std::filesystem::path& app_database,
                                                            const std::string& media_file_path,
                                                            std::int32_t workspace_id);
std::vector<HighlightSegment> eligible_segments(const std::vector<TranscriptRowView>& rows);
std::vector<TimeRange> excluded_ranges(const std::vector<TranscriptRowView>& rows);

// The "highlight_result" of a result document of session `session_id`.
Result<std::vector<LlmHighlight>> parse_result(const json::Value& result, const std::string& session_id);
// Every candidate must name eligible segments in order; then normalised.
Result<std::vector<NormalizedHighlight>> validate_and_normalize(const std::vector<LlmHighlight>& highlights,
                                                                const std::vector<HighlightSegment>& segments,
                                                                const std::vector<TimeRange>& excluded);
// One range against the session's segments (offsets stay characters of the
// trimmed text).
Result<TranscriptTextRangeInput> validate_duplicate_range(const AgentDuplicateRange& range,
                                                          const std::vector<HighlightSegment>& segments);
Result<std::vector<TranscriptTextRangeInput>> duplicate_ranges(const json::Value& result,
                                                               const std::string& session_id,
                                                               const std::vector<HighlightSegment>& segments);
// A checked range moved from characters of the trimmed text to UTF-16
// units of the stored text `stored_text`.
std::optional<TranscriptTextRangeInput> to_stored_utf16(const TranscriptTextRangeInput& range,
                                                        std::string_view stored_text);

Result<std::string> prepare_agent_bridge(const std::filesystem::path& app_database, std::int32_t workspace_id,
                                         const std::string& media_file_path, const std::string& rules,
                                         bool is_duplicates);
Result<std::string> read_agent_highlights(const std::string& file_path);
Status cancel_agent_highlights(const std::string& file_path);
Result<std::uint32_t> apply_agent_highlights(const AppContext& app, const std::filesystem::path& app_database,
                                             const std::string& file_path, const std::string& result_content);
Result<std::uint32_t> apply_agent_duplicates(const AppContext& app, const std::filesystem::path& app_database,
                                             const std::string& file_path, const std::string& result_content);

// prepare_agent_highlights, prepare_agent_duplicates, read_agent_highlights,
// apply_agent_highlights, apply_agent_duplicates, cancel_agent_highlights.
void register_agent_highlights_commands(bindings::Registry& registry);

}  // namespace brelvo::commands::agent_highlights
