// Drops text that recognisers make up on silence, music or a hot-word
// prompt: subtitle credits and channel outros, one word said over and over,
// and the hot-word list read back. Pure text processing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brelvo::worker {

// The lines of `text` (split at "\n", trimmed) that survive, joined with
// "\n"; "" when the joined text is itself repetitive.
std::string clear_illusion_text(std::string_view text, const std::vector<std::string>& hotwords);
bool keep_non_illusion_line(std::string_view line, const std::vector<std::string>& hotwords);
bool is_repetitive_illusion(std::string_view text);

}  // namespace brelvo::worker
