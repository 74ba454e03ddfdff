#include "families/canary/canary_seam.h"

#include <cstddef>

namespace orvikasr {

namespace core_seam {

Overlap token_overlap(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  Overlap out;
  const int32_t m = static_cast<int32_t>(a.size());
  const int32_t n = static_cast<int32_t>(b.size());
  if (m == 0 || n == 0) return out;

  // L[i][j]: length of the common run ending at a[i-1] and b[j-1].
  const int32_t cols = n + 1;
  std::vector<int32_t> L(static_cast<size_t>(m + 1) * static_cast<size_t>(cols), 0);
  auto at = [&](int32_t i, int32_t j) -> int32_t {
    if (i < 0 || j < 0 || i > m || j > n) return 0;
    return L[static_cast<size_t>(i) * cols + j];
  };
  int32_t best = 0, bi = 0, bj = 0;
  for (int32_t i = 1; i <= m; ++i) {
    for (int32_t j = 0; j < n; ++j) {
      if (a[static_cast<size_t>(i - 1)] != b[static_cast<size_t>(j)]) continue;
      const int32_t v = at(i - 1, j) + 1;
      L[static_cast<size_t>(i) * cols + j + 1] = v;
      if (v >= best) {
        best = v;
        bi = i;
        bj = j + 1;
      }
    }
  }
  if (best > 0 && bi == m) {
    out.a_start = bi - best;
    out.b_start = bj - best;
    out.length = best;
    out.at_a_end = true;
    return out;
  }

  // Anchor: the strongest run, scanning from A's end, never moving right in B.
  int32_t r0 = -1, c0 = -1, anchor = 0;
  for (int32_t r = m; r >= 0; --r) {
    for (int32_t c = 0; c <= n; ++c) {
      const int32_t v = at(r, c);
      if (v > anchor && (c0 < 0 || c <= c0)) {
        anchor = v;
        r0 = r;
        c0 = c;
      }
    }
  }
  if (anchor < 2) {
    out.a_start = r0 < 0 ? m : r0;
    return out;
  }

  // Extend the anchor to A's end, letting the diagonal slip by one column per gap.
  int32_t gaps = 0, extra = 0;
  for (int32_t r = r0 + 1; r <= m; ++r) {
    const int32_t c = c0 + (r - r0);
    bool marked = false;
    for (int32_t col = c; col <= c + gaps && col <= n; ++col) {
      if (at(r, col) != 0) {
        extra = gaps + 1 + (marked ? 1 : 0);
      } else {
        marked = true;
      }
    }
    if (marked) ++gaps;
  }
  const int32_t e = c0 + extra;

  // Walk back along the run, stepping over gaps.
  int32_t r = r0, c = e, steps = 0, walk_gaps = 0;
  if (r > 0 && c > 0) {
    for (;;) {
      if (at(r, c) != 0) {
        ++steps;
        const int32_t before = c;
        --r;
        --c;
        if (r <= 0 || before < 2) break;
      } else {
        ++walk_gaps;
        if (c - 1 <= 0) {
          c = 0;
          break;
        }
        ++steps;
        const int32_t before = c - 1;
        r -= 1;
        c -= 2;
        if (r <= 0 || before < 2 || c < 0) break;
      }
    }
  }
  out.a_start = r > 0 ? r : 0;
  out.b_start = c > 0 ? c : 0;
  out.length = steps + walk_gaps;
  return out;
}

}  // namespace core_seam

}  // namespace orvikasr
