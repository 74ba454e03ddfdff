// Check that a transcript's start times do not run backwards; prints one
// warning per process (on unless ORVIKASR_ORDER_WARN has a leading integer 0).
#pragma once

struct orvikasr_session_result;

namespace orvikasr {

namespace core_time_order {

void warn_if_unordered(const orvikasr_session_result* result, const char* label);

namespace detail {
void reset_for_tests();  // forget that the warning was printed
}  // namespace detail

}  // namespace core_time_order

}  // namespace orvikasr
