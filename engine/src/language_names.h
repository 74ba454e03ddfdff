// English language names for the instructions of LLM-based recognisers
// ("Transcribe the speech in <name>"), from two-letter codes.
#pragma once

#include <string>

namespace orvikasr {

// The English name for a known code (exact, case-sensitive match), otherwise
// the code unchanged.
std::string language_name_for_code(const std::string& code);

}  // namespace orvikasr
