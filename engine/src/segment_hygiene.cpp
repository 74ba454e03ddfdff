/*
 * Cleans a finished result by running copies of its segments' texts and times through
 * core_seg_hygiene, then rebuilding the segment list from what is kept. Each kept copy is matched
 * to its source segment by start time, so that the words can be carried over.
 */
#include "segment_hygiene.h"

#include <cstdio>

#include "core/transcript/seg_hygiene.h"
#include "core/transcript/time_order.h"
#include "session_result.h"

namespace orvikasr {

void apply_segment_hygiene(orvikasr_session_result* result, bool allow_merge) {
  if (result == nullptr || result->segments.empty()) return;
  core_time_order::warn_if_unordered(result, "session transcribe");
  core_seg_hygiene::Config cfg = core_seg_hygiene::config_from_env();
  // The caller can only switch merging off; switching it on is left to the configuration.
  if (!allow_merge) cfg.merge_repeats = false;
  if (cfg.max_chars == 0 && !cfg.drop_nonverbal && !cfg.merge_repeats) return;

  std::vector<core_seg_hygiene::Segment> work;
  work.reserve(result->segments.size());
  for (const auto& s : result->segments) work.push_back({s.text, s.t0, s.t1});
  int32_t dropped = 0;
  const std::vector<core_seg_hygiene::Segment> kept = core_seg_hygiene::apply(work, cfg, dropped);

  // Map each kept segment back to the next result segment with its start.
  std::vector<size_t> mapped;
  // `pos` never moves back, so two kept segments with equal starts map to two different sources,
  // in order.
  size_t pos = 0;
  for (const auto& k : kept) {
    while (pos < result->segments.size() && result->segments[pos].t0 != k.t0) ++pos;
    if (pos >= result->segments.size()) return;  // cannot map: leave the result as it was
    mapped.push_back(pos++);
  }
  std::vector<orvikasr_session_segment> next;
  next.reserve(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    // Moving is fine here because all the mappings were found first; the words and the start stay
    // with the source segment.
    orvikasr_session_segment seg = std::move(result->segments[mapped[i]]);
    seg.text = kept[i].text;
    seg.t1 = kept[i].t1;
    next.push_back(std::move(seg));
  }
  const size_t before = result->segments.size();
  if (dropped > 0 || next.size() != before) {
    std::fprintf(stderr, "orvikasr[hygiene]: %zu -> %zu segments (%d dropped)\n", before, next.size(), dropped);
  }
  result->segments = std::move(next);
}

}  // namespace orvikasr
