/*
 * Frees a result with its segments and words; null does nothing.
 */
#include "session_result.h"

namespace orvikasr {

extern "C" void orvikasr_session_result_free(orvikasr_session_result* result) { delete result; }

}  // namespace orvikasr
