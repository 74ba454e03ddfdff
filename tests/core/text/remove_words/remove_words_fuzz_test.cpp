// Smart removal over random Unicode transcripts (fixed seeds, bounded runs):
// every range it hands out lies on UTF-16 boundaries of its segment text and
// reads as that text, and each stage's ranges are sorted and do not overlap
// within a segment.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "common/text.hpp"
#include "core/text/remove_words/remove_words.hpp"

namespace brelvo::remove_words {
namespace {

// Pieces the texts are made of: ideographs (among them particles, fillers
// and one beyond the BMP), Latin words, digits, punctuation of both widths,
// whitespace of several kinds, emoji, a combining mark and invalid-looking
// but valid oddities.
const std::vector<std::string> kPieces = {
    "我", "们", "的", "了", "不", "嗯",     "那",     "个",    "今",  "天",       "讲",      "问",     "题", "好",
    "高", "兴", "𠀀", "𪚥", "um", "the",    "Um",     "hello", "a.b", "3.5",      "2020",    "50%",    "e",  "x",
    "，", "。", "！", "？", ",",  ".",      "!",      "?",     "、",  "”",        "…",       ":",      ";",  "(",
    ")",  " ",  " ",  " ",  "\n", "\u00a0", "\u3000", "\t",    "😀",   "👍🏽", "e\u0301", "\u200d", "ﬁ",  "Σ"};

std::string random_text(std::mt19937& rng) {
  std::uniform_int_distribution<std::size_t> length(0, 80);
  std::uniform_int_distribution<std::size_t> piece(0, kPieces.size() - 1);
  std::uniform_int_distribution<int> repeat(0, 5);
  std::string out;
  const std::size_t n = length(rng);
  while (out.size() < n * 2) {
    const std::string& p = kPieces[piece(rng)];
    // Runs of the same piece give stutters and retakes something to find.
    const int times = repeat(rng) == 0 ? 3 : 1;
    for (int k = 0; k < times; ++k) out += p;
    if (repeat(rng) == 0 && out.size() > 4) out += out.substr(0, out.size() / 2);
    if (out.size() > 400) break;
  }
  return text::from_utf8_lossy(out);  // a cut multi-byte sequence becomes U+FFFD
}

void expect_on_boundaries(const std::vector<TranscriptTextRangeInput>& ranges,
                          const std::map<std::int32_t, std::string>& texts, const char* stage, bool disjoint) {
  std::map<std::int32_t, std::int32_t> last_end;
  for (const TranscriptTextRangeInput& r : ranges) {
    const auto it = texts.find(r.segment_id);
    ASSERT_NE(it, texts.end()) << stage;
    const std::string& t = it->second;
    ASSERT_LE(0, r.start_offset) << stage;
    ASSERT_LT(r.start_offset, r.end_offset) << stage << " " << t;
    const auto slice =
        text::utf16_slice(t, static_cast<std::size_t>(r.start_offset), static_cast<std::size_t>(r.end_offset));
    ASSERT_TRUE(slice) << stage << ": [" << r.start_offset << ", " << r.end_offset << ") of " << t;
    ASSERT_EQ(*slice, r.text) << stage;
    if (disjoint) {
      const auto prev = last_end.find(r.segment_id);
      if (prev != last_end.end()) {
        ASSERT_LE(prev->second, r.start_offset) << stage << " unsorted or overlapping: " << t;
      }
      last_end[r.segment_id] = r.end_offset;
    }
  }
}

TEST(RemoveWordsFuzz, RangesStayOnUtf16BoundariesSortedAndDisjoint) {
  std::size_t found = 0;  // the run must actually exercise the stages
  for (std::uint32_t seed = 1; seed <= 3000; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> segment_count(1, 6), small(0, 3), gap(0, 3000), dur(1, 6000);
    std::vector<RemoveWordsSegment> segments;
    std::vector<std::optional<std::int32_t>> speakers;
    std::map<std::int32_t, std::string> texts;
    std::int32_t clock = gap(rng);
    const int count = segment_count(rng);
    for (int k = 0; k < count; ++k) {
      RemoveWordsSegment s;
      s.id = 10 + k;
      s.start_ms = clock;
      s.end_ms = clock + dur(rng);
      clock = s.end_ms + gap(rng) - 200;
      s.text = random_text(rng);
      if (small(rng) != 0) {
        // Words from the tokens (sometimes with a text that is not there).
        std::vector<RemoveWordsWord> words;
        std::int32_t t = s.start_ms;
        for (const RemoveWordsToken& tok : tokenize(s.text)) {
          const std::int32_t step = small(rng) * 100;
          words.push_back(
              {small(rng) == 0 ? std::string("zz") : s.text.substr(tok.start, tok.end - tok.start), t, t + step});
          t += step;
        }
        s.words = std::move(words);
      }
      texts[s.id] = s.text;
      segments.push_back(std::move(s));
      if (small(rng) != 0) speakers.push_back(small(rng) == 0 ? std::nullopt : std::optional<std::int32_t>(1));
    }
    RemoveWordsSettings settings = default_remove_words_settings();
    settings.duplicate.min_length = 2 + small(rng);
    settings.filler.prefix_offset = small(rng) * 200;
    settings.duplicate.suffix_offset = small(rng) * 200;

    RemoveWordsAnalysis analysis = analyze_transcript_segments(segments, settings);
    expect_on_boundaries(analysis.text_ranges, texts, "analysis", true);

    std::vector<SegmentEmbedding> embeddings;
    for (const RemoveWordsSegment& s : segments) {
      std::vector<float> v(384, 0.0f);
      v[static_cast<std::size_t>(small(rng))] = 1.0f;  // often equal, so pairs are compared
      embeddings.push_back({s.id, std::move(v)});
    }
    add_vector_assisted_duplicates(analysis.text_ranges, segments, speakers, embeddings, settings);
    expect_on_boundaries(analysis.text_ranges, texts, "vectors", true);
    finalize_retakes(analysis.text_ranges, segments, speakers, settings);
    expect_on_boundaries(analysis.text_ranges, texts, "finalize", true);

    // Stored deletions at arbitrary offsets, also inside surrogate pairs.
    ExistingDeletions existing;
    for (const RemoveWordsSegment& s : segments) {
      const std::int32_t len = utf16_len(s.text);
      if (len == 0 || small(rng) == 0) continue;
      std::uniform_int_distribution<std::int32_t> at(0, len);
      std::int32_t a = at(rng), b = at(rng);
      if (a > b) std::swap(a, b);
      existing[s.id].push_back({a, b});
    }
    std::vector<TranscriptTextRangeInput> candidates;
    for (const TranscriptTextRangeInput& r : analysis.text_ranges) {
      for (auto& piece : subtract_existing_deletions(r, existing)) candidates.push_back(std::move(piece));
    }
    expect_on_boundaries(candidates, texts, "candidates", true);
    found += candidates.size();
    std::vector<TranscriptTextRangeInput> extended;
    for (const TranscriptTextRangeInput& r : candidates) {
      extended.push_back(include_duplicate_trailing_punctuation(r, texts[r.segment_id]));
    }
    expect_on_boundaries(extended, texts, "trailing punctuation", false);

    // Once stored, the same findings leave nothing new.
    for (const TranscriptTextRangeInput& r : extended) existing[r.segment_id].push_back({r.start_offset, r.end_offset});
    for (const TranscriptTextRangeInput& r : candidates) {
      EXPECT_TRUE(subtract_existing_deletions(r, existing).empty());
    }
  }
  EXPECT_GT(found, 3000u);
}

}  // namespace
}  // namespace brelvo::remove_words
