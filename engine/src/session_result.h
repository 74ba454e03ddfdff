// The records behind the opaque orvikasr_session_result: segments with their
// words (or token pieces). Token records and words share one record; t0 and
// t1 are -1 and p is -1 when a family gives no times or probability.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvikasr.h"

namespace orvikasr {

struct orvikasr_session_word {
  std::string text;
  int64_t t0 = -1;
  int64_t t1 = -1;
  float p = -1.0f;
};

struct orvikasr_session_segment {
  std::string text;
  int64_t t0 = 0;
  int64_t t1 = 0;
  std::vector<orvikasr_session_word> words;
};

}  // namespace orvikasr

struct orvikasr_session_result {
  std::vector<orvikasr::orvikasr_session_segment> segments;
};
