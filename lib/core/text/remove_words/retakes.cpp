// Retakes across segments and clauses: the vector-assisted stage, the
// settling of retake candidates into final ranges, and the trailing
// punctuation of duplicates.
#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <unordered_map>

#include "common/text.hpp"
#include "core/text/remove_words/remove_words.hpp"
#include "core/text/remove_words/token_view.hpp"

namespace brelvo::remove_words {

namespace {

// The longest silence, from the end of one segment to the start of a later one, across which a
// retake is still looked for. Step 4 of finalize_retakes applies the same number between two start
// times instead.
constexpr std::int64_t kNeighbourMs = 15000;
// Measured from the start of a group's first segment to the end of the segment being added, so a
// long chain of short gaps cannot grow without limit.
constexpr std::int64_t kGroupSpanMs = 120000;
constexpr double kMinCosine = 0.78;

// A position past the end of `speakers` is an unknown speaker. Two such positions match, and so do
// two empty entries. With an empty span all segments therefore count as one speaker, while in a
// span that is too short a covered segment does not match an uncovered one.
bool same_speaker(SegmentSpeakers speakers, std::size_t a, std::size_t b) {
  const bool a_in = a < speakers.size();
  const bool b_in = b < speakers.size();
  if (!a_in || !b_in) return a_in == b_in;
  return speakers[a] == speakers[b];
}

// Indexes `b` by the length of `a`, so the caller must compare the sizes first. There is no result
// for empty or zero vectors or a norm that is not finite; `!(norm > 0)` also catches NaN, for
// which the comparison is false.
std::optional<double> cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    dot += static_cast<double>(a[k]) * b[k];
    na += static_cast<double>(a[k]) * a[k];
    nb += static_cast<double>(b[k]) * b[k];
  }
  const double norm = std::sqrt(na) * std::sqrt(nb);
  if (!(norm > 0) || !std::isfinite(norm)) return std::nullopt;
  return dot / norm;
}

// Both ranges are half-open: [0, 5) and [5, 9) only touch and do not overlap, [0, 5) and [4, 9)
// do. One shared unit is enough.
bool overlaps_existing(const std::vector<TranscriptTextRangeInput>& ranges, const TranscriptTextRangeInput& r) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const TranscriptTextRangeInput& e) {
    return e.segment_id == r.segment_id && e.start_offset < r.end_offset && r.start_offset < e.end_offset;
  });
}

// The text of `s` with separators removed, lower-cased.
std::string squeeze_lower(std::string_view s) {
  std::string kept;
  for (std::size_t pos = 0; pos < s.size();) {
    const auto d = text::decode_at(s, pos);
    if (!is_separator(d.cp)) kept.append(s.substr(pos, d.len));
    pos += d.len;
  }
  return text::to_lower(kept);
}

std::string_view skip_leading_separators(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto d = text::decode_at(s, pos);
    if (!is_separator(d.cp)) break;
    pos += d.len;
  }
  return s.substr(pos);
}

// Works on single characters, because the bodies it is used on have lost their separators and have
// no words left to look up.
bool is_group_negation(char32_t c) { return c == U'不' || c == U'没' || c == U'无' || c == U'未' || c == U'别'; }

// Digits and negation characters of a character sequence, in order.
std::u32string protected_chars(std::u32string_view s) {
  std::u32string out;
  for (char32_t c : s) {
    if (detail::is_number_char(c) || is_group_negation(c)) out += c;
  }
  return out;
}

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// T reads as an edited prefix of K (both bodies: lower-cased, no separators).
bool is_edited_prefix(std::u32string_view t, std::u32string_view k) {
  // `band` is both the number of edits allowed and how far the matched prefix of K may differ in
  // length from T. Lengths 5, 10, 20, 50 and 100 give 2, 4, 6, 10 and 12. A single character gets
  // 0 and must equal the first character of K.
  const auto l = static_cast<std::int64_t>(t.size());
  std::int64_t band;
  if (l < 8) {
    band = l / 2;
  } else if (l <= 12) {
    band = 4;
  } else {
    band = std::clamp<std::int64_t>(l / 5, 6, 12);
  }
  // No prefix of K longer than l + band can be within `band` edits of T, so the columns stop
  // there. For l = 10 and a long K, m is 14.
  const std::int64_t m = std::min<std::int64_t>(static_cast<std::int64_t>(k.size()), l + band);
  if (m < l - band) return false;
  // Edit distance of all of T against each prefix K[0..j), j <= m.
  std::vector<std::int64_t> prev(static_cast<std::size_t>(m) + 1), cur(prev.size());
  // Row 0: building the first j characters of K from nothing takes j insertions. Two rows are
  // enough because a row depends only on the one above, and after the last swap `prev` holds the
  // distances for the whole of T.
  std::iota(prev.begin(), prev.end(), 0);
  for (std::int64_t a = 1; a <= l; ++a) {
    cur[0] = a;
    for (std::int64_t j = 1; j <= m; ++j) {
      const std::int64_t sub = prev[static_cast<std::size_t>(j - 1)] +
                               (t[static_cast<std::size_t>(a - 1)] == k[static_cast<std::size_t>(j - 1)] ? 0 : 1);
      cur[static_cast<std::size_t>(j)] =
          std::min({sub, prev[static_cast<std::size_t>(j)] + 1, cur[static_cast<std::size_t>(j - 1)] + 1});
    }
    std::swap(prev, cur);
  }
  const std::u32string t_protected = protected_chars(t);
  // A short take of 3 to 12 characters whose first three are ASCII letters shared with K skips the
  // comparison of digits and negations below, unless it contains one of the blocked characters.
  bool latin_take = false;
  if (l >= 3 && l <= 12) {
    latin_take = true;
    for (std::size_t c = 0; c < 3 && latin_take; ++c)
      latin_take = is_ascii_letter(t[c]) && c < k.size() && t[c] == k[c];
    static constexpr std::u32string_view kBlocked = U"不价别无是未没";
    for (char32_t c : t) {
      if (kBlocked.find(c) != std::u32string_view::npos) latin_take = false;
    }
  }
  // Each prefix length within the band is tried, for l = 10 the lengths 6 to 14, since the
  // cheapest one may hold different digits or negations while a neighbour holds the same. Without
  // this check a take that differs only in a number would pass as a repeat.
  for (std::int64_t j = std::max<std::int64_t>(l - band, 0); j <= m; ++j) {
    if (prev[static_cast<std::size_t>(j)] > band) continue;
    if (latin_take || protected_chars(k.substr(0, static_cast<std::size_t>(j))) == t_protected) return true;
  }
  return false;
}

bool is_ascii_word(std::string_view t) {
  return !t.empty() &&
         std::all_of(t.begin(), t.end(), [](char c) { return is_ascii_letter(static_cast<unsigned char>(c)); });
}

// A clause that still had words after masking. `text` and `tokens` drive most comparisons; `full`
// serves the rules that need to see what an earlier removal took out. The positions in `tokens`
// count from the start of `text`, not from the segment text.
struct RetakeClause {
  std::string text;                      // the clause's characters that are not masked
  std::size_t segment = 0;               // index into the segments
  std::size_t start = 0, end = 0;        // bytes of the whole clause in the segment text
  std::vector<RemoveWordsToken> tokens;  // of `text`
  std::vector<RemoveWordsToken> full;    // of the whole clause, masked parts included
  // Set together with the mask of the clause by `drop` in finalize_retakes; removed clauses are
  // skipped by the later comparisons.
  bool removed = false;
};

// "a|b|c" of the token texts; lists of at most six tokens leave out 的.
std::string joined_tokens(std::span<const RemoveWordsToken> tokens) {
  std::string out;
  // The length is taken before any 的 is left out, so a list of seven tokens with one 的 keeps it.
  const bool drop_de = tokens.size() <= 6;
  for (const RemoveWordsToken& t : tokens) {
    if (drop_de && t.text == "的") continue;
    if (!out.empty()) out += '|';
    out += t.text;
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends_with_dangling_word(std::string_view clause) {
  static constexpr std::array<std::string_view, 6> kDangling = {"的", "与", "和", "在", "把", "被"};
  // Closing punctuation is stripped first, so a clause ending in 把， still counts as dangling.
  const std::string_view t = detail::trim_end_separators(clause);
  return std::any_of(kDangling.begin(), kDangling.end(),
                     [&](std::string_view w) { return t.size() >= w.size() && t.substr(t.size() - w.size()) == w; });
}

// The retake detector on "first\nsecond": does the second take start
// exactly where `second` starts?
bool second_starts_take(std::string_view first, std::size_t first_tokens, std::string_view second,
                        const RemoveWordsSettings& settings) {
  // The line feed makes the start of `second` a take boundary and keeps the last word of `first`
  // from merging with the first word of `second`. `first_tokens` must be the token count of
  // `first`, which is then the index where `second` begins. The detector looks no nearer than 8
  // tokens, so shorter first takes give false, as does a `first` that already repeats itself,
  // because the earlier position is found.
  std::string probe(first);
  probe += '\n';
  probe += second;
  const std::vector<RemoveWordsToken> tokens = tokenize(probe);
  const auto found = detect_retake(probe, tokens, 0, settings);
  return found && *found == first_tokens;
}

// Compares whole tokens, so "go" is not found in "good". An empty needle is found everywhere.
bool contains_run(std::span<const RemoveWordsToken> haystack, std::span<const RemoveWordsToken> needle) {
  if (needle.size() > haystack.size()) return false;
  for (std::size_t a = 0; a + needle.size() <= haystack.size(); ++a) {
    bool all = true;
    for (std::size_t k = 0; k < needle.size() && all; ++k) all = haystack[a + k].text == needle[k].text;
    if (all) return true;
  }
  return false;
}

}  // namespace

void add_vector_assisted_duplicates(std::vector<TranscriptTextRangeInput>& ranges,
                                    std::span<const RemoveWordsSegment> segments, SegmentSpeakers speakers,
                                    std::span<const SegmentEmbedding> embeddings, const RemoveWordsSettings& settings) {
  std::unordered_map<std::int64_t, const std::vector<float>*> by_id;
  // The first vector of a segment id wins. The map holds pointers into `embeddings`, valid for the
  // length of this call.
  for (const SegmentEmbedding& e : embeddings) by_id.try_emplace(e.segment_id, &e.vector);
  for (std::size_t a = 0; a < segments.size(); ++a) {
    const auto va = by_id.find(segments[a].id);
    if (va == by_id.end()) continue;
    for (std::size_t b = a + 1; b < segments.size(); ++b) {
      // Ends the scan instead of skipping, which relies on the segments being in time order. The
      // widening to 64 bits keeps the subtraction from overflowing.
      if (static_cast<std::int64_t>(segments[b].start_ms) - segments[a].end_ms > kNeighbourMs) break;
      if (!same_speaker(speakers, a, b)) continue;
      const auto vb = by_id.find(segments[b].id);
      if (vb == by_id.end() || vb->second->size() != va->second->size()) continue;
      const auto similarity = cosine(*va->second, *vb->second);
      if (!similarity || *similarity < kMinCosine) continue;

      const std::string& b_text = segments[b].text;
      const std::vector<RemoveWordsToken> b_tokens = tokenize(b_text);
      for (const Clause& clause : split_clauses(segments[a].text)) {
        const std::size_t clause_tokens = tokenize(clause.text).size();
        // The detector needs the second take at least 8 tokens after the first, so a shorter
        // clause could not match.
        if (clause_tokens < 8) continue;
        for (std::size_t k = 0; k < b_tokens.size(); ++k) {
          if (k > 0) {
            const std::string_view between(b_text.data() + b_tokens[k - 1].end,
                                           b_tokens[k].start - b_tokens[k - 1].end);
            // A take has to begin after punctuation; this cheap test avoids building and
            // tokenizing a probe for each word of the later segment.
            if (detail::trim(between).empty()) continue;
          }
          if (!second_starts_take(clause.text, clause_tokens, std::string_view(b_text).substr(b_tokens[k].start),
                                  settings)) {
            continue;
          }
          // The whole clause of the earlier segment is proposed, closing punctuation included. The
          // overlap test also keeps the same clause from being added again when several later
          // segments repeat it.
          if (auto r =
                  make_text_range(segments[a].id, segments[a].text, clause.offset, clause.offset + clause.text.size());
              r && !overlaps_existing(ranges, *r)) {
            ranges.push_back(std::move(*r));
          }
          // One match settles the clause for this pair of segments, even when its range was left
          // out as overlapping.
          break;
        }
      }
    }
  }
  // Orders by segment id, not by position in `segments`.
  std::stable_sort(ranges.begin(), ranges.end(), [](const auto& x, const auto& y) {
    if (x.segment_id != y.segment_id) return x.segment_id < y.segment_id;
    return x.start_offset < y.start_offset;
  });
}

// Applies three rules in turn: equal but for particles, a later clause broken off inside a word,
// and a short false start on a negation. The first two need at least 8 tokens on both sides, the
// last an earlier clause of 4 to 6, so a pair meets one kind or the other.
AdjacentClauseDecision compare_adjacent_clauses(std::span<const RemoveWordsToken> earlier,
                                                std::span<const RemoveWordsToken> later) {
  const std::size_t e = earlier.size();
  const std::size_t f = later.size();
  if (e >= 8 && f >= 8) {
    auto without_particles = [](std::span<const RemoveWordsToken> ts) {
      std::vector<std::string_view> out;
      for (const RemoveWordsToken& t : ts) {
        if (t.text != "的" && t.text != "们") out.push_back(t.text);
      }
      return out;
    };
    if (without_particles(earlier) == without_particles(later)) {
      // The shorter copy goes; at equal length the earlier one does, which keeps the last take.
      return f >= e ? AdjacentClauseDecision::kDropEarlier : AdjacentClauseDecision::kDropLater;
    }
    // The later clause is laid against the end of the earlier one: with e = 10 and f = 8, later[0]
    // meets earlier[2]. All tokens but the last must agree, and the last must be a cut-off form,
    // such as "set" against "settings".
    if (e >= f) {
      bool ending = true;
      for (std::size_t k = 0; k + 1 < f && ending; ++k) ending = later[k].text == earlier[e - f + k].text;
      const std::string_view fl = later[f - 1].text;
      const std::string_view el = earlier[e - 1].text;
      if (ending && is_ascii_word(fl) && fl.size() >= 2 && is_ascii_word(el) && el.size() > fl.size() &&
          starts_with(el, fl)) {
        return AdjacentClauseDecision::kDropLater;
      }
    }
  }
  // A false start such as 不知道不 followed by 不知道怎么办: e = 4, f = 6, the first and last tokens are
  // both 不, and the first three tokens agree, so the earlier clause is dropped.
  if (e >= 4 && e <= 6 && f >= e + 2) {
    const std::string_view first = earlier[0].text;
    if ((first == "无" || first == "不" || first == "没") && earlier[e - 1].text == first) {
      bool same = true;
      for (std::size_t k = 0; k < std::min<std::size_t>(f, 3) && same; ++k) same = earlier[k].text == later[k].text;
      if (same) return AdjacentClauseDecision::kDropEarlier;
    }
  }
  return AdjacentClauseDecision::kUndecided;
}

// Step 1 must come before the masks, since its finds go into `ranges`. From step 2 on, the masks
// carry the result: steps 4 to 6 only add to them, and step 7 reads nothing else.
void finalize_retakes(std::vector<TranscriptTextRangeInput>& ranges, std::span<const RemoveWordsSegment> segments,
                      SegmentSpeakers speakers, const RemoveWordsSettings& settings) {
  const std::size_t count = segments.size();

  // Step 1: groups of at least three segments of one speaker opening with
  // the same clause; the members whose body is an edited prefix of a longer
  // kept body are dropped whole.
  for (std::size_t i = 0; i < count;) {
    const std::string opening = first_clause(segments[i].text);
    const std::size_t opening_tokens = tokenize(opening).size();
    if (opening_tokens < 4 || opening_tokens > 12) {
      ++i;
      continue;
    }
    const std::string key = squeeze_lower(opening);
    // `g` ends one past the run. Each member is checked against its predecessor for the gap, but
    // against the first one for speaker, opening and total span.
    std::size_t g = i + 1;
    while (g < count && same_speaker(speakers, i, g) &&
           static_cast<std::int64_t>(segments[g].start_ms) - segments[g - 1].end_ms <= kNeighbourMs &&
           static_cast<std::int64_t>(segments[g].end_ms) - segments[i].start_ms <= kGroupSpanMs &&
           squeeze_lower(first_clause(segments[g].text)) == key) {
      ++g;
    }
    if (g - i >= 3) {
      struct Member {
        std::size_t segment;
        std::u32string body;
      };
      std::vector<Member> members;
      for (std::size_t m = i; m < g; ++m) {
        std::string_view rest = detail::trim(segments[m].text);
        // Strips the opening as often as it is repeated, so a speaker who says it twice before
        // going on is compared by what follows.
        while (!opening.empty() && starts_with(rest, opening))
          rest = skip_leading_separators(rest.substr(opening.size()));
        members.push_back({m, text::decode(squeeze_lower(rest))});
      }
      // Longest first, so that each body is tested only against survivors at least as long. Among
      // equal lengths the later segment comes first.
      std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
        if (a.body.size() != b.body.size()) return a.body.size() > b.body.size();
        return a.segment > b.segment;
      });
      std::vector<const Member*> survivors;
      for (const Member& t : members) {
        const bool dropped = std::any_of(survivors.begin(), survivors.end(), [&](const Member* k) {
          // Only a survivor of 16 or more characters can displace others, so a group of short
          // remarks is left alone. A member that said nothing beyond the opening goes as soon as
          // such a survivor exists.
          if (k->body.size() < 16) return false;
          if (t.body.empty()) return true;
          // The limit of 256 characters bounds the cost of the edit distance, which grows with the
          // product of both lengths.
          return t.body.size() <= 256 && t.body.size() < k->body.size() && is_edited_prefix(t.body, k->body);
        });
        if (!dropped) {
          survivors.push_back(&t);
        } else if (auto r = make_text_range(segments[t.segment].id, segments[t.segment].text, 0,
                                            segments[t.segment].text.size())) {
          ranges.push_back(std::move(*r));
        }
      }
    }
    i = g;
  }

  // Step 2: masks of whole characters from the ranges.
  std::unordered_map<std::int32_t, std::size_t> index_of;
  for (std::size_t k = 0; k < count; ++k) index_of.try_emplace(segments[k].id, k);
  // One byte per byte of segment text, 1 meaning removed. All bytes of a character are set
  // together, which is what lets step 7 cut at any change of value.
  std::vector<std::vector<std::uint8_t>> masks(count);
  std::vector<std::vector<std::int64_t>> u16(count);
  for (std::size_t k = 0; k < count; ++k) {
    masks[k].assign(segments[k].text.size(), 0);
    u16[k] = detail::utf16_positions(segments[k].text);
  }
  for (const TranscriptTextRangeInput& r : ranges) {
    const auto it = index_of.find(r.segment_id);
    if (it == index_of.end()) continue;
    const std::string& t = segments[it->second].text;
    std::vector<std::uint8_t>& mask = masks[it->second];
    for (std::size_t pos = 0; pos < t.size();) {
      const std::size_t len = text::decode_at(t, pos).len;
      const std::int64_t p = u16[it->second][pos];
      // A character belongs to the range when its first UTF-16 unit does. For a😀b and the range
      // [1, 3), the emoji starts at unit 1 and all four of its bytes are set, while b at unit 3
      // stays.
      if (p >= r.start_offset && p < r.end_offset) std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(pos), len, 1);
      pos += len;
    }
  }
  auto mask_range = [&](std::size_t seg, std::size_t from, std::size_t to) {
    std::fill(masks[seg].begin() + static_cast<std::ptrdiff_t>(from),
              masks[seg].begin() + static_cast<std::ptrdiff_t>(to), 1);
  };

  // Step 3: the clauses with their remaining text.
  std::vector<RetakeClause> clauses;
  for (std::size_t k = 0; k < count; ++k) {
    const std::string& t = segments[k].text;
    for (const Clause& c : split_clauses(t)) {
      RetakeClause rc;
      rc.segment = k;
      rc.start = c.offset;
      rc.end = c.offset + c.text.size();
      for (std::size_t pos = rc.start; pos < rc.end;) {
        const std::size_t len = text::decode_at(t, pos).len;
        if (masks[k][pos] == 0) rc.text.append(t, pos, len);
        pos += len;
      }
      rc.tokens = tokenize(rc.text);
      // Clauses that are fully masked or hold only separators are left out, so the later steps can
      // count on at least one token.
      if (rc.tokens.empty()) continue;
      rc.full = tokenize(c.text);
      clauses.push_back(std::move(rc));
    }
  }
  // Masks the whole clause with its closing punctuation, including parts that were masked before.
  auto drop = [&](RetakeClause& c) {
    c.removed = true;
    mask_range(c.segment, c.start, c.end);
  };
  auto seg_start = [&](const RetakeClause& c) { return static_cast<std::int64_t>(segments[c.segment].start_ms); };

  // Step 4: clauses that are prefixes of a longer later clause, and clauses
  // that dangle and are said again. Only clauses whose segments start within
  // 15 s of each other are compared, found through the start-time order.
  std::vector<std::size_t> by_start(clauses.size());
  std::iota(by_start.begin(), by_start.end(), 0);
  std::stable_sort(by_start.begin(), by_start.end(),
                   [&](std::size_t a, std::size_t b) { return seg_start(clauses[a]) < seg_start(clauses[b]); });
  for (std::size_t p = 0; p < clauses.size(); ++p) {
    RetakeClause& pc = clauses[p];
    if (pc.removed) continue;
    const std::int64_t start = seg_start(pc);
    auto lo = std::lower_bound(by_start.begin(), by_start.end(), start - kNeighbourMs,
                               [&](std::size_t idx, std::int64_t v) { return seg_start(clauses[idx]) < v; });
    const bool prefix_candidate = pc.full.size() >= 3 && pc.full.size() <= 6;
    // The closing bar makes the match end on a whole token: "let|us|go|" is no prefix of
    // "let|us|good|now". The clause is tried both as it remains and as it was before masking.
    const std::string p_join = prefix_candidate ? joined_tokens(pc.tokens) + "|" : std::string();
    const std::string p0_join = prefix_candidate ? joined_tokens(pc.full) + "|" : std::string();
    // More than 7 tokens, because second_starts_take cannot succeed on fewer than 8.
    const bool dangling = pc.tokens.size() > 7 && ends_with_dangling_word(pc.text);
    for (auto it = lo; it != by_start.end() && seg_start(clauses[*it]) <= start + kNeighbourMs; ++it) {
      const std::size_t q = *it;
      const RetakeClause& qc = clauses[q];
      if (q == p || qc.removed) continue;
      // The other clause must have at least two tokens more, so that dropping this one leaves a
      // fuller version behind.
      if (!same_speaker(speakers, pc.segment, qc.segment) || qc.tokens.size() < pc.tokens.size() + 2) continue;
      bool hit = false;
      // The prefix test accepts only clauses later in the text; the dangling test below takes any
      // clause in the time window.
      if (prefix_candidate && p < q) {
        const std::string q_join = joined_tokens(qc.tokens);
        hit = starts_with(q_join, p_join) || starts_with(q_join, p0_join);
      }
      if (!hit && dangling) hit = second_starts_take(pc.text, pc.tokens.size(), qc.text, settings);
      if (hit) {
        drop(pc);
        break;
      }
    }
  }

  // Step 5: each clause against the next clause that is still there.
  for (std::size_t p = 0; p < clauses.size(); ++p) {
    if (clauses[p].removed) continue;
    std::size_t v = p + 1;
    while (v < clauses.size() && clauses[v].removed) ++v;
    if (v == clauses.size()) break;
    RetakeClause& pc = clauses[p];
    RetakeClause& vc = clauses[v];
    if (!same_speaker(speakers, pc.segment, vc.segment)) continue;
    if (static_cast<std::int64_t>(segments[vc.segment].start_ms) - segments[pc.segment].end_ms > kNeighbourMs) continue;
    AdjacentClauseDecision d = compare_adjacent_clauses(pc.tokens, vc.tokens);
    // Second try with the masked words put back. At six tokens or fewer only the false-start rule
    // can answer, and it needs the clause's original first and last token.
    if (d == AdjacentClauseDecision::kUndecided && pc.full.size() <= 6)
      d = compare_adjacent_clauses(pc.full, vc.tokens);
    if (d == AdjacentClauseDecision::kDropEarlier) {
      drop(pc);
    } else if (d == AdjacentClauseDecision::kDropLater) {
      drop(vc);
    } else {
      // A lone 那么 / 那 left over from a removed take, when what followed it
      // in the clause is what the next clause says, and the next clause goes
      // on beyond it. The leftover counts as one word of the clause, whether
      // it is one ideograph or two.
      std::string rest;
      for (const RemoveWordsToken& t : pc.tokens) rest += t.text;
      const std::size_t m = pc.tokens.size();
      const std::size_t n = pc.full.size();
      // For a clause 那么我们开始 with only 那么 left, m = 2 and n = 6. A next clause 我们开始讲课 has 6 tokens,
      // more than 6 - 2 + 1 = 5, and begins with the four masked ones, so the leftover is dropped.
      // The size test also keeps the index k - m inside the next clause.
      if ((rest == "那么" || rest == "那") && n >= m + 2 && n - m + 1 < vc.tokens.size()) {
        bool same = true;
        for (std::size_t k = 0; k < m && same; ++k) same = pc.full[k].text == pc.tokens[k].text;
        for (std::size_t k = m; k < n && same; ++k) same = pc.full[k].text == vc.tokens[k - m].text;
        if (same) drop(pc);
      }
    }
  }

  // Step 6: segments of which only a few words remain, all said again soon
  // after by the same speaker.
  for (std::size_t k = 0; k < count; ++k) {
    const std::vector<RemoveWordsToken> tokens = tokenize(segments[k].text);
    if (tokens.size() <= 7) continue;
    std::size_t remaining = 0;
    for (const RemoveWordsToken& t : tokens) remaining += masks[k][t.start] == 0 ? 1 : 0;
    // At most a third may remain: of 10 tokens 3 pass (9 <= 10) and 4 do not (12 > 10).
    if (remaining < 1 || remaining > 6 || remaining * 3 > tokens.size()) continue;
    bool all = true;
    bool any = false;
    for (const RetakeClause& c : clauses) {
      if (c.segment != k || c.removed) continue;
      any = true;
      const bool found = std::any_of(clauses.begin(), clauses.end(), [&](const RetakeClause& later) {
        return !later.removed && later.segment > k && same_speaker(speakers, k, later.segment) &&
               static_cast<std::int64_t>(segments[later.segment].start_ms) - segments[k].end_ms <= kNeighbourMs &&
               contains_run(later.tokens, c.tokens);
      });
      if (!found) {
        all = false;
        break;
      }
    }
    // `any` keeps a segment without a remaining clause from passing just because there was nothing
    // to check.
    if (all && any) std::fill(masks[k].begin(), masks[k].end(), 1);
  }

  // Step 7: the ranges again, one per maximal covered run.
  ranges.clear();
  for (std::size_t k = 0; k < count; ++k) {
    const std::vector<std::uint8_t>& mask = masks[k];
    for (std::size_t pos = 0; pos < mask.size();) {
      if (mask[pos] == 0) {
        ++pos;
        continue;
      }
      std::size_t end = pos;
      while (end < mask.size() && mask[end] != 0) ++end;
      // Runs without any text worth a range, such as a lone space, give none and disappear here.
      // Adjacent removals have merged into one run, so the new ranges of a segment neither touch
      // nor overlap.
      if (auto r = make_text_range(segments[k].id, segments[k].text, pos, end)) ranges.push_back(std::move(*r));
      pos = end;
    }
  }
}

TranscriptTextRangeInput include_duplicate_trailing_punctuation(TranscriptTextRangeInput range,
                                                                std::string_view segment_text) {
  static constexpr std::array<char32_t, 22> kTrailing = {0x21,   0x29,   0x2C,   0x2E,   0x3A,   0x3B,   0x3F,   0x2019,
                                                         0x201D, 0x2026, 0x3001, 0x3002, 0x300B, 0x300D, 0x300F, 0x3011,
                                                         0xFF01, 0xFF09, 0xFF0C, 0xFF1A, 0xFF1B, 0xFF1F};
  // Walks the text to turn the UTF-16 end offset into a byte position.
  std::int64_t units = 0;
  std::size_t pos = 0;
  while (units < range.end_offset && pos < segment_text.size()) {
    const auto d = text::decode_at(segment_text, pos);
    units += d.cp > 0xFFFF ? 2 : 1;
    pos += d.len;
  }
  // The count overshoots when the end lies inside a surrogate pair and falls short when it lies
  // beyond the text. For a😀。 an end of 2 jumps from 1 to 3 and the range is returned as it came.
  if (units != range.end_offset) return range;
  while (pos < segment_text.size()) {
    const auto d = text::decode_at(segment_text, pos);
    if (std::find(kTrailing.begin(), kTrailing.end(), d.cp) == kTrailing.end()) break;
    range.text.append(segment_text.substr(pos, d.len));
    // One unit is enough because each mark in the table is below U+10000. The text grows along
    // with the offset, so the two keep describing the same stretch.
    range.end_offset += 1;
    pos += d.len;
  }
  return range;
}

}  // namespace brelvo::remove_words
