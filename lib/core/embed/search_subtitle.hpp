// The reranking step of the workspace subtitle search: a cross-encoder
// ("mxbai-rerank-xsmall-v1-q8_0-g7c.gguf", found through the application's
// model search) scores the texts of the nearest subtitles against the query
// in one batch call. Each call loads the model and releases it; nothing is
// kept between searches. Blocking. Error texts are the catalogue's
// "Subtitle search failed: {{error}}".
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace brelvo::search_subtitle {

inline constexpr std::string_view kRerankerModelFile = "mxbai-rerank-xsmall-v1-q8_0-g7c.gguf";

std::string search_error(std::string_view message);

// One finite score per document, in document order; no documents: an empty
// list without looking for the model.
Result<std::vector<float>> rerank_subtitle_documents(std::string_view query, std::span<const std::string> documents);

}  // namespace brelvo::search_subtitle
