/*
 * Turns transcript rows into segments that can be offered for highlights, and turns candidate
 * spans back into highlights made of whole segments. A row with deleted text and usable times
 * becomes an excluded range instead of a segment. Candidates name segment ids, which are resolved
 * to positions and then to the segments' own times. normalize_highlights relies on its order of
 * steps: convert and sort, merge overlaps, cut at excluded ranges and snap, sort again, then join
 * across short pauses. to_highlight_row finally rescales an accepted highlight for storage.
 */
#include "core/ai_review/highlight_segments.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "common/text.hpp"
#include "models/highlights/highlights.hpp"

namespace brelvo::identify_highlight_segments {
namespace {

// Anything not finite becomes 0, so positive infinity ends at the bottom of the range, not at 1. A
// NaN would otherwise pass both comparisons and make later ordering by confidence meaningless.
double clamp_unit(double v) {
  if (!std::isfinite(v) || v < 0.0) return 0.0;
  return v > 1.0 ? 1.0 : v;
}

double clamp_score(double v) {
  if (!std::isfinite(v) || v < 0.0) return 0.0;
  return v > 100.0 ? 100.0 : v;
}

// Strict comparisons, so spans that merely touch do not overlap: a label over 2..5 does not apply
// to a row over 5..8. Blank labels never match.
bool overlaps(const LabelledSpan& row, double start, double end) {
  return row.start < end && row.end > start && !text::trim(row.label).empty();
}

void sort_by_start(std::vector<NormalizedHighlight>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const NormalizedHighlight& a, const NormalizedHighlight& b) { return a.start < b.start; });
}

bool usable_range(const TimeRange& r) {
  return std::isfinite(r.first) && r.first >= 0.0 && std::isfinite(r.second) && r.first < r.second;
}

}  // namespace

std::optional<std::string> non_empty_trimmed(std::string_view value) {
  const std::string_view t = text::trim(value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

HighlightScores clamp_highlight_scores(const HighlightScores& s) {
  return {clamp_score(s.content),    clamp_score(s.emotion),      clamp_score(s.audio),
          clamp_score(s.standalone), clamp_score(s.shareability), clamp_score(s.overall)};
}

// Empty or reversed ranges and ranges starting at or past the end of the text do not count. For a
// text of 5 units, (4, 8) counts and (5, 8) does not.
bool has_deleted_text(const TranscriptRowView& row) {
  const auto units = static_cast<std::int64_t>(text::utf16_len(row.text));
  return std::any_of(row.deleted.begin(), row.deleted.end(),
                     [&](const auto& r) { return r.first < r.second && r.first < units; });
}

std::optional<HighlightSegment> build_highlight_segment(const TranscriptRowView& row,
                                                        const std::vector<LabelledSpan>& emotions,
                                                        const std::vector<LabelledSpan>& sound_events) {
  if (has_deleted_text(row)) return std::nullopt;
  const std::string_view body = text::trim(row.text);
  if (body.empty() || !std::isfinite(row.start) || row.start < 0.0 || !std::isfinite(row.end) || row.end <= row.start)
    return std::nullopt;
  HighlightSegment seg;
  seg.id = row.id;
  seg.start = row.start;
  seg.end = row.end;
  seg.speaker = std::string(text::trim(row.speaker));
  seg.text = std::string(body);
  const LabelledSpan* best = nullptr;
  // Keeps one emotion at most, the overlapping one with the highest clamped confidence, whereas
  // every overlapping sound event is kept below.
  for (const auto& e : emotions) {
    if (!overlaps(e, row.start, row.end)) continue;
    // On equal confidence the later row wins.
    if (best == nullptr || clamp_unit(e.confidence) >= clamp_unit(best->confidence)) best = &e;
  }
  if (best != nullptr) seg.emotion = HighlightAudioEvent{std::string(text::trim(best->label)), clamp_unit(best->confidence)};
  for (const auto& e : sound_events)
    if (overlaps(e, row.start, row.end))
      seg.audio_events.push_back({std::string(text::trim(e.label)), clamp_unit(e.confidence)});
  return seg;
}

std::optional<TimeRange> excluded_time_range(const TranscriptRowView& row) {
  if (!has_deleted_text(row)) return std::nullopt;
  // Same time rules as build_highlight_segment. Since the two functions take opposite answers from
  // has_deleted_text, a row is never both offered and excluded; one with unusable times is
  // neither.
  if (!std::isfinite(row.start) || row.start < 0.0 || !std::isfinite(row.end) || row.end <= row.start)
    return std::nullopt;
  return TimeRange{row.start, row.end};
}

namespace {

std::map<std::int64_t, std::size_t> index_segments(const std::vector<HighlightSegment>& segments) {
  std::map<std::int64_t, std::size_t> index;
  for (std::size_t i = 0; i < segments.size(); ++i) index[segments[i].id] = i;  // the later position wins
  return index;
}

std::optional<NormalizedHighlight> convert_with(const LlmHighlight& h, const std::vector<HighlightSegment>& segments,
                                                const std::map<std::int64_t, std::size_t>& index) {
  auto a = index.find(h.start_segment_id);
  auto b = index.find(h.end_segment_id);
  // Order is judged by position, not by id. With ids 10, 7, 12 in that order, a candidate from 10
  // to 7 is valid and one from 7 to 10 is rejected. Unknown ids are rejected as well.
  if (a == index.end() || b == index.end() || b->second < a->second) return std::nullopt;
  // Times come from the segments; the times written in the candidate are ignored.
  const double start = segments[a->second].start;
  const double end = segments[b->second].end;
  if (!std::isfinite(start) || start < 0.0 || !std::isfinite(end) || end <= start) return std::nullopt;
  NormalizedHighlight out;
  out.start_segment_id = h.start_segment_id;
  out.end_segment_id = h.end_segment_id;
  out.start = start;
  out.end = end;
  const std::string_view type = text::trim(h.type);
  // Only an exact match after trimming replaces the default, so "Funny" is stored as "other".
  out.highlight_type = std::string(default_highlight_type);
  for (std::string_view known : HIGHLIGHT_TYPES)
    if (type == known) out.highlight_type = std::string(known);
  // Title and reason are the model's (or an agent's) own words: stored and
  // shown only without control characters.
  out.title = non_empty_trimmed(text::outside_text(h.title));
  // A blank reason gets the default text, while a blank title stays absent.
  out.reason = non_empty_trimmed(text::outside_text(h.reason)).value_or(std::string(kDefaultReason));
  out.scores = clamp_highlight_scores(h.scores);
  return out;
}

}  // namespace

std::optional<NormalizedHighlight> convert_llm_highlight(const LlmHighlight& highlight,
                                                         const std::vector<HighlightSegment>& segments) {
  return convert_with(highlight, segments, index_segments(segments));
}

// With segments 0..5, 5..9 and 9..12, the piece 4..10 gives positions (1, 1), as only the middle
// one lies wholly inside. None is returned when no segment fits.
std::optional<std::pair<std::size_t, std::size_t>> snap_piece_to_segments(double a, double b,
                                                                          const std::vector<HighlightSegment>& segments) {
  auto inside = [&](const HighlightSegment& s) { return s.start >= a && s.end <= b; };
  auto first = std::find_if(segments.begin(), segments.end(), inside);
  if (first == segments.end()) return std::nullopt;
  auto last = std::find_if(segments.rbegin(), segments.rend(), inside);
  // Turns the reverse iterator into a forward position: with 3 segments, a match at rbegin gives 3
  // - 1 = 2.
  return std::make_pair(static_cast<std::size_t>(first - segments.begin()),
                        static_cast<std::size_t>(segments.rend() - last - 1));
}

std::vector<NormalizedHighlight> normalize_highlights(const std::vector<LlmHighlight>& highlights,
                                                      const std::vector<HighlightSegment>& segments,
                                                      const std::vector<TimeRange>& excluded_ranges) {
  const auto index = index_segments(segments);
  std::vector<NormalizedHighlight> converted;
  for (const auto& h : highlights)
    if (auto n = convert_with(h, segments, index)) converted.push_back(std::move(*n));
  sort_by_start(converted);

  // Overlapping candidates become one, keeping the first one's words.
  std::vector<NormalizedHighlight> merged;
  for (auto& h : converted) {
    // Sorting by start makes it enough to compare with the last merged entry. Spans 0..10 and
    // 5..15 become 0..15 with the type, reason and scores of the first; spans that only touch stay
    // apart here.
    if (!merged.empty() && h.start < merged.back().end) {
      if (h.end > merged.back().end) {
        merged.back().end = h.end;
        merged.back().end_segment_id = h.end_segment_id;
      }
      continue;
    }
    merged.push_back(std::move(h));
  }

  // No highlight spans an excluded range: the pieces around it are kept,
  // each snapped to the whole segments inside it.
  std::vector<NormalizedHighlight> cut;
  for (const auto& h : merged) {
    // Each range is applied to what the earlier ones left. The span 0..20 cut by 8..12 gives 0..8
    // and 12..20, and a further range 15..16 splits the second into 12..15 and 16..20.
    std::vector<TimeRange> pieces{{h.start, h.end}};
    for (const auto& [r0, r1] : excluded_ranges) {
      std::vector<TimeRange> next;
      for (const auto& [a, b] : pieces) {
        // A range that only touches an edge leaves the piece whole, and one that covers the piece
        // adds nothing to next, which removes it.
        if (b > r0 && a < r1) {
          if (a < r0) next.emplace_back(a, r0);
          if (b > r1) next.emplace_back(r1, b);
        } else {
          next.emplace_back(a, b);
        }
      }
      pieces = std::move(next);
    }
    for (const auto& [a, b] : pieces) {
      auto snapped = snap_piece_to_segments(a, b, segments);
      // A piece too short to hold a whole segment is dropped.
      if (!snapped) continue;
      NormalizedHighlight piece = h;
      const HighlightSegment& first = segments[snapped->first];
      const HighlightSegment& last = segments[snapped->second];
      piece.start_segment_id = first.id;
      piece.start = first.start;
      piece.end_segment_id = last.id;
      piece.end = last.end;
      // The title is rebuilt from the transcript text of the covered segments, for uncut
      // highlights too, so the candidate's own title does not survive this step. Type, reason and
      // scores are inherited.
      std::string title;
      for (const auto& s : segments) {
        if (s.start < piece.start || s.end > piece.end) continue;
        if (!title.empty()) title += ' ';
        title += s.text;
      }
      piece.title = non_empty_trimmed(title);
      cut.push_back(std::move(piece));
    }
  }
  sort_by_start(cut);

  // Candidates a short pause apart become one, unless an excluded range
  // lies between them.
  std::vector<NormalizedHighlight> out;
  for (auto& h : cut) {
    if (out.empty()) {
      out.push_back(std::move(h));
      continue;
    }
    const double last_end = out.back().end;
    // True when a usable range meets the gap, ends included. For a gap of 8.0..8.3, a range
    // 8.0..8.3 keeps the two apart and a range 20..25 does not.
    const bool split_by_exclusion = std::any_of(excluded_ranges.begin(), excluded_ranges.end(), [&](const TimeRange& r) {
      return usable_range(r) && r.first <= h.start && r.second >= last_end;
    });
    // After 0..8, a highlight 8.4..12 is joined to give 0..12, while one starting at 8.6 stays
    // separate. The joined entry keeps the first one's title, reason and scores.
    if (!split_by_exclusion && h.start - last_end <= 0.5) {
      if (h.end > last_end) {
        out.back().end = h.end;
        out.back().end_segment_id = h.end_segment_id;
      }
      continue;
    }
    out.push_back(std::move(h));
  }
  return out;
}

// Scores go from 0..100 to 0..1, so 85 becomes 0.85. Standalone is stored as the context score and
// shareability as the social score; visual, novelty and reaction have no source here and are set
// to 0.
models::highlights::HighlightRow to_highlight_row(const NormalizedHighlight& h) {
  models::highlights::HighlightRow row;
  row.start_time = h.start;
  row.end_time = h.end;
  row.score = clamp_unit(h.scores.overall / 100.0);
  row.highlight_type = h.highlight_type;
  row.title = h.title;
  row.reason = h.reason;
  row.content_score = clamp_unit(h.scores.content / 100.0);
  row.emotion_score = clamp_unit(h.scores.emotion / 100.0);
  row.audio_score = clamp_unit(h.scores.audio / 100.0);
  row.visual_score = 0.0;
  row.novelty_score = 0.0;
  row.context_score = clamp_unit(h.scores.standalone / 100.0);
  row.social_score = clamp_unit(h.scores.shareability / 100.0);
  row.reaction_score = 0.0;
  row.source = "llm";
  row.selected = true;
  return row;
}

}  // namespace brelvo::identify_highlight_segments
