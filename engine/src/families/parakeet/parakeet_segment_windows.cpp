/*
 * Groups timed words in one greedy pass, keeping only the start of the current window.
 */
#include "families/parakeet/parakeet_segment_windows.h"

namespace orvikasr {

std::vector<size_t> segment_window_starts(const std::vector<int64_t>& word_t0, int64_t window_cs) {
  std::vector<size_t> starts;
  if (word_t0.empty()) return starts;
  starts.push_back(0);
  if (window_cs <= 0 || word_t0.size() < 2) return starts;
  int64_t first = word_t0[0];
  for (size_t i = 1; i < word_t0.size(); ++i) {
    // Measured from the window's first word: starts 0, 40, 110 with window 100 give indices 0 and
    // 2.
    if (word_t0[i] - first >= window_cs) {
      starts.push_back(i);
      first = word_t0[i];
    }
  }
  return starts;
}

}  // namespace orvikasr
