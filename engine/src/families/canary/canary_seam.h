// Where two overlapping token windows meet: given the tokens of an earlier
// window (A) and of the next one (B), how many leading tokens of B repeat the
// tail of A. An exact common run that ends A wins; otherwise the strongest
// run is extended towards A's end tolerating small gaps (a dropped or
// inserted token). Pure function, reentrant.
#pragma once

#include <cstdint>
#include <vector>

namespace orvikasr {

namespace core_seam {

struct Overlap {
  int32_t a_start = 0;
  int32_t b_start = 0;
  int32_t length = 0;     // leading tokens of B that repeat A
  bool at_a_end = false;  // the matched run ends with A's last token
};

Overlap token_overlap(const std::vector<int32_t>& a, const std::vector<int32_t>& b);

}  // namespace core_seam

}  // namespace orvikasr
