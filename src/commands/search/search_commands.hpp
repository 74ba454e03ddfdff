// The workspace subtitle search of the front end: subtitles (transcript
// segments of the latest transcript of each file) found by their words (the
// full-text index), and by meaning (the nearest subtitle vectors) when the
// query embedder's model file is present, rescored by the reranker when its
// file is present, filtered by speaker, emotion, sound event and selected
// highlights; and the values those filters can take. The answer says which
// of these ran.
//
// The word matches and the nearest vectors are found in one statement each
// over the whole workspace (the query embedded on a worker while the word
// matches are found), then the rows of those hits by id; how many of them
// and in which order is the rule of core/embed/search_ranking.hpp. The
// models stay loaded while the workspace is open
// (core/embed/search_models.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/workspace/views.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "core/embed/search_ranking.hpp"
#include "models/subtitle_search/subtitle_search.hpp"
#include "types/named_types.hpp"

namespace brelvo::bindings {
class Registry;
}

namespace brelvo::commands::search {

inline constexpr std::uint32_t kDefaultLimit = 15;
inline constexpr std::uint32_t kMaxLimit = search_ranking::kMaxResults;
using search_ranking::kMaxNeighbours;
using search_ranking::kMaxWordMatches;

struct WorkspaceSubtitleSearchRequest {
  std::int32_t workspace_id = 0;
  std::string query;
  std::optional<std::int32_t> speaker_id;
  std::optional<std::string> emotion;
  std::optional<std::string> audio_event_id;
  bool only_highlights = false;
  std::optional<std::uint32_t> limit;
};
BRELVO_JSON_RECORD(WorkspaceSubtitleSearchRequest, json::field<&Self::workspace_id>("workspaceId"),
                   json::field<&Self::query>("query"), json::field<&Self::speaker_id>("speakerId"),
                   json::field<&Self::emotion>("emotion"), json::field<&Self::audio_event_id>("audioEventId"),
                   json::field<&Self::only_highlights>("onlyHighlights"), json::field<&Self::limit>("limit"));

struct WorkspaceSubtitleSearchAudioEvent {
  std::string id;
  std::string label;
};
BRELVO_JSON_RECORD(WorkspaceSubtitleSearchAudioEvent, json::field<&Self::id>("id"),
                   json::field<&Self::label>("label"));

struct WorkspaceSubtitleSearchResult {
  std::int32_t segment_id = 0;
  std::int32_t media_file_id = 0;
  std::string relative_path;
  std::string file_name;
  std::int32_t start_ms = 0;
  std::int32_t end_ms = 0;
  std::string text;
  std::optional<std::int32_t> speaker_id;
  std::optional<std::string> speaker_name;
  std::vector<std::string> emotions;
  std::vector<WorkspaceSubtitleSearchAudioEvent> audio_events;
  std::optional<float> vector_distance;  // none: not finite (a word match without a neighbour)
  std::optional<float> rerank_score;     // none: not finite
};
BRELVO_JSON_RECORD(WorkspaceSubtitleSearchResult, json::field<&Self::segment_id>("segmentId"),
                   json::field<&Self::media_file_id>("mediaFileId"), json::field<&Self::relative_path>("relativePath"),
                   json::field<&Self::file_name>("fileName"), json::field<&Self::start_ms>("startMs"),
                   json::field<&Self::end_ms>("endMs"), json::field<&Self::text>("text"),
                   json::field<&Self::speaker_id>("speakerId"), json::field<&Self::speaker_name>("speakerName"),
                   json::field<&Self::emotions>("emotions"), json::field<&Self::audio_events>("audioEvents"),
                   json::field<&Self::vector_distance>("vectorDistance"),
                   json::field<&Self::rerank_score>("rerankScore"));

// Which search ran: the words alone (no model file present), or with the
// meaning (vectors), each with or without the reranker.
enum class SubtitleSearchKind { kWords, kWordsReranked, kWordsAndMeaning, kWordsAndMeaningReranked };
BRELVO_JSON_ENUM(SubtitleSearchKind, {SubtitleSearchKind::kWords, "words"},
                 {SubtitleSearchKind::kWordsReranked, "words_reranked"},
                 {SubtitleSearchKind::kWordsAndMeaning, "words_and_meaning"},
                 {SubtitleSearchKind::kWordsAndMeaningReranked, "words_and_meaning_reranked"});

struct WorkspaceSubtitleSearchResponse {
  SubtitleSearchKind search_kind = SubtitleSearchKind::kWords;
  std::vector<WorkspaceSubtitleSearchResult> results;
  // Set when stored subtitle vectors were made by another model than the
  // query's: the reason those subtitles are not found by meaning.
  std::optional<std::string> other_model;
};
BRELVO_JSON_RECORD(WorkspaceSubtitleSearchResponse, json::field<&Self::search_kind>("searchKind"),
                   json::field<&Self::results>("results"), json::field<&Self::other_model>("otherModel").skip_if_none());

// The payload of "workspace-subtitle-search-preliminary": while the
// reranker scores the hits of a search, the hits in the order of their
// words and vectors (no rerank scores, cut to the limit), so that the page
// shows them at once; the search's answer then gives the reranked order.
inline constexpr std::string_view kSubtitleSearchPreliminaryEvent = "workspace-subtitle-search-preliminary";
struct WorkspaceSubtitleSearchPreliminaryEvent {
  std::int32_t workspace_id = 0;
  std::string query;  // trimmed, as searched
  SubtitleSearchKind search_kind = SubtitleSearchKind::kWords;
  std::vector<WorkspaceSubtitleSearchResult> results;
};
BRELVO_JSON_RECORD(WorkspaceSubtitleSearchPreliminaryEvent, json::field<&Self::workspace_id>("workspaceId"),
                   json::field<&Self::query>("query"), json::field<&Self::search_kind>("searchKind"),
                   json::field<&Self::results>("results"));

struct WorkspaceSubtitleSearchSpeakerFacet {
  std::int32_t id = 0;
  std::string label;
};
BRELVO_JSON_RECORD(WorkspaceSubtitleSearchSpeakerFacet, json::field<&Self::id>("id"),
                   json::field<&Self::label>("label"));

struct WorkspaceSubtitleSearchValueFacet {
  std::string value;
  std::string label;
};
BRELVO_JSON_RECORD(WorkspaceSubtitleSearchValueFacet, json::field<&Self::value>("value"),
                   json::field<&Self::label>("label"));

struct WorkspaceSubtitleSearchFacets {
  std::vector<WorkspaceSubtitleSearchSpeakerFacet> speakers;
  std::vector<WorkspaceSubtitleSearchValueFacet> emotions;
  std::vector<WorkspaceSubtitleSearchValueFacet> audio_events;
};
BRELVO_JSON_RECORD(WorkspaceSubtitleSearchFacets, json::field<&Self::speakers>("speakers"),
                   json::field<&Self::emotions>("emotions"), json::field<&Self::audio_events>("audioEvents"));

types::TypeDescription describe_subtitle_search_kind(types::NamedTypeCollection& c);
BRELVO_NAMED_TYPE(WorkspaceSubtitleSearchRequest, types::describe_record<WorkspaceSubtitleSearchRequest>);
BRELVO_NAMED_TYPE(WorkspaceSubtitleSearchAudioEvent, types::describe_record<WorkspaceSubtitleSearchAudioEvent>);
BRELVO_NAMED_TYPE(WorkspaceSubtitleSearchResult, types::describe_record<WorkspaceSubtitleSearchResult>);
BRELVO_NAMED_TYPE(SubtitleSearchKind, describe_subtitle_search_kind);
BRELVO_NAMED_TYPE(WorkspaceSubtitleSearchResponse, types::describe_record<WorkspaceSubtitleSearchResponse>);
BRELVO_NAMED_TYPE(WorkspaceSubtitleSearchSpeakerFacet, types::describe_record<WorkspaceSubtitleSearchSpeakerFacet>);
BRELVO_NAMED_TYPE(WorkspaceSubtitleSearchValueFacet, types::describe_record<WorkspaceSubtitleSearchValueFacet>);
BRELVO_NAMED_TYPE(WorkspaceSubtitleSearchFacets, types::describe_record<WorkspaceSubtitleSearchFacets>);

// The trimmed text, or none when absent or blank.
std::optional<std::string> normalized_filter(const std::optional<std::string>& value);
// "Subtitle search failed: {{error}}" in the current locale.
std::string search_error(std::string_view message);

// The order and the cut of core/embed/search_ranking.hpp on the answer's
// records.
void sort_subtitle_results(std::vector<WorkspaceSubtitleSearchResult>& results, std::string_view query);
void retain_relevant_subtitle_results(std::vector<WorkspaceSubtitleSearchResult>& results, std::string_view query);

using search_ranking::join_subtitle_hits;
using search_ranking::SubtitleSearchHit;

Result<WorkspaceSubtitleSearchResponse> search_workspace_subtitles(const workspace::ViewContext& ctx,
                                                                   const WorkspaceSubtitleSearchRequest& request);
Result<WorkspaceSubtitleSearchFacets> get_workspace_subtitle_search_facets(const workspace::ViewContext& ctx,
                                                                           std::int32_t workspace_id);

void register_search_commands(bindings::Registry& registry);

}  // namespace brelvo::commands::search
