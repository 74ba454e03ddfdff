// The reranking step of the workspace subtitle search: a cross-encoder
// ("mxbai-rerank-xsmall-v1-q8_0-g7c.gguf", found through the application's
// one model search) scores the texts of the found subtitles against the
// query, all pairs in one batch call, on the reranker the search keeps
// loaded (core/embed/search_models.hpp). Blocking. Error texts are the
// catalogue's "Subtitle search failed: {{error}}".
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_context.hpp"
#include "common/result.hpp"

namespace brelvo::search_subtitle {

inline constexpr std::string_view kRerankerModelFile = "mxbai-rerank-xsmall-v1-q8_0-g7c.gguf";

std::string search_error(std::string_view message);

// The reranker's file, or none when the model search does not find it.
std::optional<std::filesystem::path> find_reranker_model(const AppContext* app);

// One finite score per document, in document order; no documents: an empty
// list without looking for the model. A missing model is the error "model
// ... was not found".
Result<std::vector<float>> rerank_subtitle_documents(std::string_view query, std::span<const std::string> documents,
                                                     const AppContext* app = nullptr);

}  // namespace brelvo::search_subtitle
