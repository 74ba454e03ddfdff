// Output windows over timed words: where a new window (segment) starts when
// words are grouped into windows of a fixed length. Pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvikasr {

// Indices of the words that start windows: empty for no words; else 0, then
// (when window_cs > 0 and there are two words or more) each word whose start
// is at least window_cs after the start of the current window's first word.
std::vector<std::size_t> segment_window_starts(const std::vector<int64_t>& word_t0, int64_t window_cs);

}  // namespace orvikasr
