// Applies the time-order check and the segment clean-up of core_seg_hygiene
// to a session result in place (words and starts of kept segments stay).
#pragma once

struct orvikasr_session_result;

namespace orvikasr {

void apply_segment_hygiene(orvikasr_session_result* result, bool allow_merge);

}  // namespace orvikasr
