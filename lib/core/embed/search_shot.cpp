/*
 * Checks a shot-search request and turns its query into one vector, with every failure reported as
 * a localised text.
 */
#include "core/embed/search_shot.hpp"

#include "common/text.hpp"
#include "locales/locales.hpp"

namespace brelvo::search_shot {

Status validate_search_request(std::int64_t video_id, std::string_view query, std::uint32_t limit) {
  if (video_id <= 0) return err(locales::message("search.shot.error.invalid_video_id"));
  if (text::trim(query).empty()) return err(locales::message("search.shot.error.empty_query"));
  // The subtraction is unsigned, so one comparison covers both ends: 0 wraps to 4294967295 and is
  // refused, 200 gives 199 and passes, 201 gives 200 and is refused.
  if (limit - 1 >= kMaxLimit) {
    return err(locales::message_with_args("search.shot.error.invalid_limit", {{"max", std::to_string(kMaxLimit)}}));
  }
  return ok_status();
}

std::string search_error(std::string_view key, std::string_view error) {
  return locales::message_with_args(key, {{"error", std::string(error)}});
}

Result<std::vector<float>> embed_query_with_cached_model(indexing::analysis::TextEmbedder* embedder,
                                                         std::string_view model_name, std::string_view query) {
  if (!embedder) return err(search_error("search.shot.error.embedding_failed", "The text embedder is not available"));
  const std::string texts[] = {std::string(query)};
  auto vectors = embedder->embed_texts(model_name, texts);
  if (!vectors) return err(search_error("search.shot.error.embedding_failed", vectors.error()));
  // An embedder may succeed with an empty list, and front() below needs at least one vector.
  if (vectors->empty()) return err(search_error("search.shot.error.embedding_failed", "no embedding returned"));
  return std::move(vectors->front());
}

}  // namespace brelvo::search_shot
