// Cleaning of the free-text fields that the vision-language model writes
// for a shot (summary, on-screen text ...): the text trimmed and cut to its
// first 50 characters, and emptied when it looks like a leaked piece of the
// answer schema or of JSON rather than text.
#pragma once

#include <string>
#include <string_view>

namespace brelvo::shot_comprehend {

std::string clean_model_text_field(std::string_view raw);

}  // namespace brelvo::shot_comprehend
