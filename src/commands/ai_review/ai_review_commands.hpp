// The front end's AI review commands: duplicate-take detection over a
// transcript's segments (the body is core/ai_review/identify_duplicates).
#pragma once

#include "core/ai_review/identify_duplicates.hpp"
#include "types/named_types.hpp"

namespace brelvo::bindings {
class Registry;
}

namespace brelvo::ai_identify_duplicates {
types::TypeDescription describe_ai_duplicate_segment_input(types::NamedTypeCollection& c);
types::TypeDescription describe_identify_duplicate_segments_request(types::NamedTypeCollection& c);
types::TypeDescription describe_ai_duplicate_text_range(types::NamedTypeCollection& c);
types::TypeDescription describe_identify_duplicate_segments_result(types::NamedTypeCollection& c);
BRELVO_NAMED_TYPE(AiDuplicateSegmentInput, describe_ai_duplicate_segment_input);
BRELVO_NAMED_TYPE(IdentifyDuplicateSegmentsRequest, describe_identify_duplicate_segments_request);
BRELVO_NAMED_TYPE(AiDuplicateTextRange, describe_ai_duplicate_text_range);
BRELVO_NAMED_TYPE(IdentifyDuplicateSegmentsResult, describe_identify_duplicate_segments_result);
}  // namespace brelvo::ai_identify_duplicates

namespace brelvo::commands::ai_review {

// identify_duplicate_segments.
void register_ai_review_commands(bindings::Registry& registry);

}  // namespace brelvo::commands::ai_review
