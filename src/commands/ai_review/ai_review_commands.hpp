// The front end's AI review commands: duplicate-take detection over a
// transcript's segments (the body is core/ai_review/identify_duplicates).
#pragma once

#include "core/ai_review/identify_duplicates.hpp"
#include "types/named_types.hpp"

namespace brelvo::bindings {
class Registry;
}

namespace brelvo::ai_identify_duplicates {
BRELVO_NAMED_TYPE(AiDuplicateSegmentInput, types::describe_record<AiDuplicateSegmentInput>);
BRELVO_NAMED_TYPE(IdentifyDuplicateSegmentsRequest, types::describe_record<IdentifyDuplicateSegmentsRequest>);
BRELVO_NAMED_TYPE(AiDuplicateTextRange, types::describe_record<AiDuplicateTextRange>);
BRELVO_NAMED_TYPE(IdentifyDuplicateSegmentsResult, types::describe_record<IdentifyDuplicateSegmentsResult>);
}  // namespace brelvo::ai_identify_duplicates

namespace brelvo::commands::ai_review {

// identify_duplicate_segments.
void register_ai_review_commands(bindings::Registry& registry);

}  // namespace brelvo::commands::ai_review
