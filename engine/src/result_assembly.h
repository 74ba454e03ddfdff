// Turning a family's output (a text, optionally with timed sub-word tokens)
// into session result records: grouping token pieces into words, dropping
// looping repetitions at word level, and wrapping a text into a one-segment
// result. Run on the transcription's thread.
#pragma once

#include <cstdint>
#include <vector>

#include "session_result.h"

namespace orvikasr {

// Pieces into words: a leading space on a word token, or a lone-space token,
// starts a new word; punctuation tokens never start one. A word spans its
// first to its last token and carries the mean of their probabilities.
std::vector<orvikasr_session_word> group_tokens_into_words(const std::vector<orvikasr_session_word>& tokens);

// Removes looping repetitions (core_loopfix with n-grams up to 16) in place.
void drop_word_loops(std::vector<orvikasr_session_word>& words);

// Appends one segment [0, n_samples at 16 kHz] with `text` and the words of
// `tokens` to `result` (created when null) and returns it. A null text frees
// the result, sets it to null and returns null. The text stays the caller's.
orvikasr_session_result* append_segment_from_text_and_tokens(orvikasr_session_result*& result, int64_t n_samples,
                                                             const char* text,
                                                             const std::vector<orvikasr_session_word>& tokens);

// As above without tokens; takes ownership of a malloc'ed text and frees it.
orvikasr_session_result* append_segment_from_text(orvikasr_session_result*& result, int64_t n_samples, char* text);

}  // namespace orvikasr
