#include "commands/ai_review/ai_review_commands.hpp"

#include "bindings/registry.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "core/ai_settings/llm_endpoint.hpp"

namespace brelvo::commands::ai_review {

namespace dup = ::brelvo::ai_identify_duplicates;

namespace {
constexpr log::Target kReviewLog{"brelvo::commands::ai_review"};
}

void register_ai_review_commands(bindings::Registry& registry) {
  // Finds duplicate takes in a transcript's segments with the LLM and answers the ranges to delete, in UTF-16 units
  // of each segment's text.
  registry.add(
      "identify_duplicate_segments",
      [](const bindings::CommandContext& cx,
         dup::IdentifyDuplicateSegmentsRequest request) -> Result<dup::IdentifyDuplicateSegmentsResult> {
        kReviewLog.warn(
            "AI duplicate detection command entry: segment_count={} model={} endpoint={} use_custom_llm_endpoint={}",
            request.segments.size(), request.model, request.endpoint, request.use_custom_llm_endpoint.value_or(false));
        // The user's own endpoint with no address given: the saved one, its
        // key from the secret store (the page never holds it).
        if (request.use_custom_llm_endpoint.value_or(false) && text::trim(request.endpoint).empty()) {
          auto saved = ::brelvo::ai_settings::custom_endpoint_access(cx.app());
          if (!saved || saved->model.empty()) return err(::brelvo::ai_settings::endpoint_missing_message());
          ::brelvo::ai_settings::CustomEndpointAccess access = std::move(*saved);
          request.endpoint = access.api_url;
          if (text::trim(request.api_key).empty()) request.api_key = access.api_key;
          if (text::trim(request.model).empty()) request.model = access.model;
        }
        return dup::run_duplicate_detection(request);
      });
}

}  // namespace brelvo::commands::ai_review
