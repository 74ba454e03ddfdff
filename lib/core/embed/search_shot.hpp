// The three operations the shot-search command calls: the request's checks,
// the query's embedding through the lent text encoder, and the error texts
// (catalogue keys under "search.shot.error.").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "core/indexing/analysis/text_embedder.hpp"

namespace brelvo::search_shot {

inline constexpr std::uint32_t kMaxLimit = 200;

// First failure decides: video id > 0, a query that is not blank, a limit
// in 1..200.
Status validate_search_request(std::int64_t video_id, std::string_view query, std::uint32_t limit);
// The key's text with its one argument `error`.
std::string search_error(std::string_view key, std::string_view error);
// The query's vector from `embedder` (none: the embedding error naming it).
// Blocking.
Result<std::vector<float>> embed_query_with_cached_model(indexing::analysis::TextEmbedder* embedder,
                                                         std::string_view model_name, std::string_view query);

}  // namespace brelvo::search_shot
