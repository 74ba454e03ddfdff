// Highlight detection: the eligible segments of a transcript go to the LLM
// in chunks of 50 (at most three calls in flight), each reply is read as a
// list of candidate spans and normalised against its own chunk's segments
// (core/ai_review/highlight_segments.hpp), and all candidates come back by
// start time with the token counts. A run on the maker's service is opened
// and closed with the AI task accounting; the user's own endpoint has none
// and never receives the account token.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "core/ai_review/highlight_segments.hpp"

namespace brelvo::ai_identify_highlights {

using identify_highlight_segments::HighlightSegment;
using identify_highlight_segments::LlmHighlight;
using identify_highlight_segments::NormalizedHighlight;
using identify_highlight_segments::TimeRange;

inline constexpr std::size_t kChunkSegments = 50;
inline constexpr std::size_t kMaxRunningChunks = 3;

struct IdentifyHighlightsRequest {
  std::vector<TimeRange> excluded_ranges;
  std::string custom_highlight_rules;
  std::vector<HighlightSegment> segments;
  std::string endpoint;
  std::string api_key;
  std::string model;
  std::optional<std::string> auth_token;
  std::optional<std::string> task_type;  // "identify_highlights" when absent
  std::optional<std::string> locale;
  bool thinking = false;
  // The user's own endpoint: no accounting, no account token.
  bool use_custom_llm_endpoint = false;
};

struct IdentifyHighlightsResult {
  std::vector<NormalizedHighlight> highlights;
  std::uint32_t chunk_count = 0;
  std::uint32_t tokens = 0;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};

struct ChunkHighlights {
  std::vector<NormalizedHighlight> highlights;
  std::uint32_t tokens = 0;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};

std::optional<std::string> non_empty(const std::optional<std::string>& text);

// The compact JSON input of one chunk: custom_highlight_rules, segments,
// selection_mode.
Result<std::string> build_highlight_input(const IdentifyHighlightsRequest& request);

// A reply (optionally inside a ```json fence) read as its highlights list.
Result<std::vector<LlmHighlight>> parse_highlight_response(std::string_view content,
                                                           std::optional<std::string_view> locale);

// One LLM call for the request's segments (one chunk).
// `cancel` (not owned), once set, stops the chunk's LLM call.
Result<ChunkHighlights> detect_chunk_highlights(const IdentifyHighlightsRequest& request,
                                                const std::atomic<bool>* cancel = nullptr);

using ProgressCallback = std::function<void(std::uint32_t completed, std::uint32_t total)>;
Result<IdentifyHighlightsResult> identify_highlights(const IdentifyHighlightsRequest& request,
                                                     const ProgressCallback& progress = {});

}  // namespace brelvo::ai_identify_highlights
