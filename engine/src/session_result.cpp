#include "session_result.h"

extern "C" void orvikasr_session_result_free(orvikasr_session_result* result) { delete result; }
