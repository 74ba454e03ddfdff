/*
 * Scores subtitle texts against a query by finding the reranker's model file and handing both to
 * search_models::rerank.
 */
#include "core/embed/search_subtitle.hpp"

#include <fmt/format.h>

#include "core/embed/search_models.hpp"
#include "core/worker/model_resolution.hpp"
#include "locales/locales.hpp"

namespace brelvo::search_subtitle {

std::string search_error(std::string_view message) {
  return locales::message_with_args("subtitle_search.error.failed", {{"error", std::string(message)}});
}

std::optional<std::filesystem::path> find_reranker_model(const AppContext* app) {
  auto found = worker::find_model_path(worker::model_file_request(app, kRerankerModelFile, "[subtitle reranker]"));
  // The search's own error is dropped here; rerank_subtitle_documents words the missing model
  // itself.
  if (!found) return std::nullopt;
  return *found;
}

Result<std::vector<float>> rerank_subtitle_documents(std::string_view query, std::span<const std::string> documents,
                                                     const AppContext* app) {
  // This comes before the model search, so an empty list succeeds even where no model is
  // installed.
  if (documents.empty()) return std::vector<float>();
  std::optional<std::filesystem::path> model = find_reranker_model(app);
  if (!model) return err(search_error(fmt::format("model {} was not found", kRerankerModelFile)));
  return search_models::rerank(*model, query, documents);
}

}  // namespace brelvo::search_subtitle
