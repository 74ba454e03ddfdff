#include "core/embed/search_subtitle.hpp"

#include <fmt/format.h>

#include "core/embed/run_embed.hpp"
#include "core/worker/model_resolution.hpp"
#include "locales/locales.hpp"

namespace brelvo::search_subtitle {

std::string search_error(std::string_view message) {
  return locales::message_with_args("subtitle_search.error.failed", {{"error", std::string(message)}});
}

Result<std::vector<float>> rerank_subtitle_documents(std::string_view query, std::span<const std::string> documents) {
  if (documents.empty()) return std::vector<float>();
  worker::ModelPathRequest request;
  request.file_name = std::string(kRerankerModelFile);
  request.label = "[subtitle reranker]";
  request.not_found_message = search_error(fmt::format("model {} was not found", kRerankerModelFile));
  BRELVO_TRY(std::filesystem::path model, worker::find_model_path(request));
  auto loaded = run_embed::TextReranker::load(model, run_embed::library_thread_count());
  if (run_embed::failed(loaded)) return err(search_error(run_embed::error_of(loaded).text));
  auto& reranker = std::get<run_embed::TextReranker>(loaded);
  auto scores = reranker.rerank(query, documents);
  if (run_embed::failed(scores)) return err(search_error(run_embed::error_of(scores).text));
  // The handle is released when `loaded` goes out of scope.
  return std::move(std::get<std::vector<float>>(scores));
}

}  // namespace brelvo::search_subtitle
