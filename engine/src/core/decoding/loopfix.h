// Repair of the repetition loops autoregressive decoders fall into: keeps at
// most three back-to-back copies of a word and two of any longer word n-gram,
// and does the same on the characters of long Chinese or Japanese words.
// ORVIKASR_NGRAM_LOOPFIX_OFF with a non-zero leading integer switches the
// repair off (read at every call). Pure functions, reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvikasr {

namespace core_loopfix {

// Words split at white space, repaired, joined with single spaces.
std::string remove_word_loops(const std::string& text, int32_t max_n);

// Indices of the items that survive, ascending.
std::vector<int32_t> keep_indices(const std::vector<std::string>& items, int32_t max_n);

// Character-level repair of one word (8 characters or more, at least 60 %
// CJK); any other word comes back unchanged.
std::string fix_cjk_word(const std::string& word, int32_t max_n);

// Whether `tokens` ends in at least max(min_repeats, 2) back-to-back copies
// of one block of 1 to `max_period` tokens; false when max_period < 1.
// Greedy decoders stop a hypothesis on it.
bool tail_repeats(const std::vector<int32_t>& tokens, int32_t min_repeats, int32_t max_period);

}  // namespace core_loopfix

}  // namespace orvikasr
