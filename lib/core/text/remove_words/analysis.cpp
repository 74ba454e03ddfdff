// Settings and the first, purely textual pass of smart removal: pauses,
// fillers, repetitions and retakes inside running text.
#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "core/text/remove_words/remove_words.hpp"
#include "core/text/remove_words/token_view.hpp"

namespace brelvo::remove_words {

// ---- settings ----

const std::vector<std::string>& default_filler_words() {
  // Built once on the first call and then shared, since the function hands out a reference.
  // Callers that need to change the list must copy it, as the default settings do.
  static const std::vector<std::string> kWords = {"嗯",     "啊",   "呃",       "额",     "唉",      "那个",    "这个",
                                                  "就是说", "其实", "you know", "i mean", "kind of", "sort of", "um",
                                                  "uh",     "ah",   "er",       "erm",    "hmm",     "mm"};
  return kWords;
}

// Only the word list is filled in here; every other value is whatever a newly made
// RemoveWordsSettings holds.
RemoveWordsSettings default_remove_words_settings() {
  RemoveWordsSettings s;
  s.filler.words = default_filler_words();
  return s;
}

namespace {

// The values of a group, by key from an object or by position from an array
// of exactly that many elements.
std::optional<std::vector<const json::Value*>> group_values(const json::Value& v,
                                                            std::span<const std::string_view> keys) {
  // The result points into `v`, so `v` must outlive it. An object may carry extra keys, which are
  // ignored, but one missing key fails the whole group. An array must match the key count exactly,
  // because position is all that tells its values apart.
  std::vector<const json::Value*> out;
  if (v.is_array()) {
    if (v.size() != keys.size()) return std::nullopt;
    for (const json::Value& e : v) out.push_back(&e);
    return out;
  }
  if (!v.is_object()) return std::nullopt;
  for (std::string_view k : keys) {
    auto it = v.find(std::string(k));
    if (it == v.end()) return std::nullopt;
    out.push_back(&*it);
  }
  return out;
}

// Takes whole-number JSON values only: 250 passes, while 250.0 and "250" do not. `out` is written
// on success alone, so 3000000000, which is past the 32-bit range, returns false and leaves it as
// it was.
bool read_i32(const json::Value* v, std::int32_t& out) {
  if (v->is_number_integer()) {
    const auto x = v->get<std::int64_t>();
    if (x < std::numeric_limits<std::int32_t>::min() || x > std::numeric_limits<std::int32_t>::max()) return false;
    out = static_cast<std::int32_t>(x);
    return true;
  }
  if (v->is_number_unsigned()) return false;  // beyond 64-bit signed, so beyond 32 bits
  return false;
}

// All or nothing: one missing group, wrong type or number out of range rejects the stored value as
// a whole. Numbers come back unclamped and words uncleaned; remove_words_settings_from does both
// afterwards.
std::optional<RemoveWordsSettings> read_settings(const json::Value& v) {
  // The order within these lists is part of the format. It gives the positions for the array form
  // and the indexes used below, so moving a name changes which field a stored array fills.
  static constexpr std::array<std::string_view, 3> kTop = {"pause", "filler", "duplicate"};
  static constexpr std::array<std::string_view, 3> kPause = {"minDurationMs", "prefixPaddingMs", "suffixPaddingMs"};
  static constexpr std::array<std::string_view, 3> kFiller = {"words", "prefixOffset", "suffixOffset"};
  static constexpr std::array<std::string_view, 4> kDuplicate = {"minLength", "maxFrequency", "prefixOffset",
                                                                 "suffixOffset"};
  const auto top = group_values(v, kTop);
  if (!top) return std::nullopt;
  RemoveWordsSettings s;
  const auto pause = group_values(*(*top)[0], kPause);
  const auto filler = group_values(*(*top)[1], kFiller);
  const auto duplicate = group_values(*(*top)[2], kDuplicate);
  // Must come before the reads below, which dereference all three groups.
  if (!pause || !filler || !duplicate) return std::nullopt;
  if (!read_i32((*pause)[0], s.pause.min_duration_ms) || !read_i32((*pause)[1], s.pause.prefix_padding_ms) ||
      !read_i32((*pause)[2], s.pause.suffix_padding_ms)) {
    return std::nullopt;
  }
  const json::Value& words = *(*filler)[0];
  if (!words.is_array()) return std::nullopt;
  for (const json::Value& w : words) {
    if (!w.is_string()) return std::nullopt;
    s.filler.words.push_back(w.get<std::string>());
  }
  if (!read_i32((*filler)[1], s.filler.prefix_offset) || !read_i32((*filler)[2], s.filler.suffix_offset)) {
    return std::nullopt;
  }
  if (!read_i32((*duplicate)[0], s.duplicate.min_length) || !read_i32((*duplicate)[1], s.duplicate.max_frequency) ||
      !read_i32((*duplicate)[2], s.duplicate.prefix_offset) || !read_i32((*duplicate)[3], s.duplicate.suffix_offset)) {
    return std::nullopt;
  }
  return s;
}

// Trims each word and drops blanks and repeats that differ only in case, keeping the first
// spelling and the given order: {" Um ", "um", ""} becomes {"Um"}. If nothing is left the default
// words are returned, so an empty stored list does not switch fillers off.
std::vector<std::string> clean_words(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (const std::string& w : words) {
    const std::string trimmed(text::trim(w));
    if (trimmed.empty()) continue;
    std::string lower = text::to_lower(trimmed);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;
    seen.push_back(std::move(lower));
    out.push_back(trimmed);
  }
  return out.empty() ? default_filler_words() : out;
}

}  // namespace

RemoveWordsSettings remove_words_settings_from(const std::optional<json::Value>& stored) {
  std::optional<RemoveWordsSettings> read;
  if (stored && !stored->is_null()) read = read_settings(*stored);
  // Absent, null and unreadable settings all end here and get the full defaults, with no partial
  // mix of stored and default values.
  if (!read) return default_remove_words_settings();
  RemoveWordsSettings s = std::move(*read);
  s.pause.min_duration_ms = std::clamp(s.pause.min_duration_ms, 0, 10000);
  s.pause.prefix_padding_ms = std::clamp(s.pause.prefix_padding_ms, 0, 3000);
  s.pause.suffix_padding_ms = std::clamp(s.pause.suffix_padding_ms, 0, 3000);
  s.filler.prefix_offset = std::clamp(s.filler.prefix_offset, 0, 3000);
  s.filler.suffix_offset = std::clamp(s.filler.suffix_offset, 0, 3000);
  s.duplicate.min_length = std::clamp(s.duplicate.min_length, 2, 40);
  // The lower bound of 2 matters to scan_repetitions: a run there has at least two copies, so a
  // limit of 1 would reject every run, and a negative limit would turn huge when cast to an
  // unsigned type.
  s.duplicate.max_frequency = std::clamp(s.duplicate.max_frequency, 2, 20);
  s.duplicate.prefix_offset = std::clamp(s.duplicate.prefix_offset, 0, 3000);
  s.duplicate.suffix_offset = std::clamp(s.duplicate.suffix_offset, 0, 3000);
  s.filler.words = clean_words(s.filler.words);
  return s;
}

// ---- fillers ----

std::string filler_key(std::string_view value) {
  // Spaces and punctuation are dropped before lowercasing, so "You know," and "you know" share the
  // key "youknow".
  std::string kept;
  for (std::size_t pos = 0; pos < value.size();) {
    const auto d = text::decode_at(value, pos);
    if (text::is_alphanumeric(d.cp)) kept.append(value.substr(pos, d.len));
    pos += d.len;
  }
  return text::to_lower(kept);
}

bool is_filler(std::string_view range_text, const RemoveWordsSettings& settings) {
  // The whole range has to equal a filler word by key; a range that merely contains one does not
  // count.
  const std::string key = filler_key(range_text);
  return std::any_of(settings.filler.words.begin(), settings.filler.words.end(),
                     [&](const std::string& w) { return filler_key(w) == key; });
}

namespace {

// The filler words as token lists, most tokens first.
std::vector<std::vector<std::string>> filler_token_lists(const RemoveWordsSettings& settings) {
  std::vector<std::vector<std::string>> lists;
  for (const std::string& w : settings.filler.words) {
    std::vector<std::string> texts;
    for (RemoveWordsToken& t : tokenize(w)) texts.push_back(std::move(t.text));
    // A word without tokens must not get through: with n = 0 it would match at every position, and
    // `tokens[i + n - 1]` in filler_ranges would index before the first token.
    if (!texts.empty()) lists.push_back(std::move(texts));
  }
  // Every list is tried at every position, so this order decides the order of the ranges and not
  // which fillers are found. Words with equally many tokens keep their order from the settings.
  std::stable_sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return lists;
}

std::vector<ByteRange> filler_ranges(const RemoveWordsSegment& segment, std::span<const RemoveWordsToken> tokens,
                                     const std::vector<std::vector<std::string>>& lists,
                                     const RemoveWordsSettings& settings) {
  std::vector<ByteRange> out;
  const std::string_view text = segment.text;
  for (const std::vector<std::string>& filler : lists) {
    const std::size_t n = filler.size();
    if (n > tokens.size()) continue;
    for (std::size_t i = 0; i + n <= tokens.size(); ++i) {
      bool match = true;
      for (std::size_t k = 0; k < n && match; ++k) match = tokens[i + k].text == filler[k];
      if (!match) continue;
      // Both neighbours must be separators or missing, so a filler that runs straight into other
      // text is left alone.
      const auto before = detail::char_before(text, tokens[i].start);
      const auto after = detail::char_at(text, tokens[i + n - 1].end);
      if ((before && !is_separator(*before)) || (after && !is_separator(*after))) continue;
      ByteRange r = snap_range_to_words(segment, tokens[i].start, tokens[i + n - 1].end, settings.filler.prefix_offset,
                                        settings.filler.suffix_offset);
      // Takes one comma that follows the snapped range, so that it isn't left dangling. The ASCII
      // comma is 1 byte in UTF-8 and the full-width one 3: in "嗯，好", a range of 0 to 3 grows to 0
      // to 6.
      if (const auto next = detail::char_at(text, r.second); next && (*next == U',' || *next == 0xFF0C)) {
        r.second += *next == U',' ? 1 : 3;
      }
      out.push_back(r);
    }
  }
  return out;
}

// ---- repetitions ----

constexpr std::array<std::string_view, 64> kReduplications = {
    "一一",     "人人",     "个个",     "天天",     "年年",     "日日",     "时时",     "处处",
    "家家",     "户户",     "常常",     "往往",     "渐渐",     "慢慢",     "快快",     "好好",
    "多多",     "少少",     "看看",     "想想",     "说说",     "试试",     "听听",     "走走",
    "等等",     "仅仅",     "刚刚",     "通通",     "纷纷",     "种种",     "各个",     "久久",
    "远远",     "深深",     "轻轻",     "悄悄",     "默默",     "紧紧",     "满满",     "阵阵",
    "大大",     "小小",     "隐隐",     "频频",     "屡屡",     "连连",     "早早",     "迟迟",
    "足足",     "整整",     "讨论讨论", "研究研究", "考虑考虑", "商量商量", "学习学习", "活动活动",
    "休息休息", "练习练习", "了解了解", "分析分析", "比较比较", "检查检查", "整理整理", "体验体验"};

bool is_reduplication(std::string_view s) {
  // The longest entries are four ideographs of 3 bytes each, so nothing above 12 bytes can match.
  // A longer entry in the table needs a higher limit here.
  if (s.size() > 12) return false;
  return std::find(kReduplications.begin(), kReduplications.end(), s) != kReduplications.end();
}

bool is_numeric_token(std::string_view t) {
  // The signs - . / % count as numeric as well, so "3.5%" passes, and so does a token made of
  // signs alone.
  for (std::size_t pos = 0; pos < t.size();) {
    const auto d = text::decode_at(t, pos);
    if (!detail::is_number_char(d.cp) && d.cp != U'-' && d.cp != U'.' && d.cp != U'/' && d.cp != U'%') return false;
    pos += d.len;
  }
  return true;
}

// The joined text with what the scan asks of it.
struct Joined {
  // Every segment's text followed by a line feed, so that repetitions running across segments can
  // be found. "ab" and "cd" give "ab\ncd\n" with segment ranges {0, 2} and {3, 5}.
  std::string text;
  std::vector<ByteRange> segment_ranges;  // without the line feed
  std::vector<RemoveWordsToken> tokens;
  std::u32string chars;
  std::vector<std::size_t> token_char;  // character index of each token's first character
  std::vector<std::uint8_t> numeric;    // every character of the token is number-like
};

Joined join_segments(std::span<const RemoveWordsSegment> segments) {
  Joined j;
  for (const RemoveWordsSegment& s : segments) {
    const std::size_t at = j.text.size();
    j.text += s.text;
    j.segment_ranges.push_back({at, j.text.size()});
    j.text += '\n';
  }
  j.tokens = tokenize(j.text);
  j.chars.reserve(j.text.size());
  // Filled only at the first byte of each character; other bytes keep 0. The lookup for
  // `token_char` therefore relies on tokens starting on character boundaries.
  std::vector<std::size_t> char_of_byte(j.text.size() + 1, 0);
  for (std::size_t pos = 0; pos < j.text.size();) {
    const auto d = text::decode_at(j.text, pos);
    char_of_byte[pos] = j.chars.size();
    j.chars.push_back(d.cp);
    pos += d.len;
  }
  for (const RemoveWordsToken& t : j.tokens) {
    j.token_char.push_back(char_of_byte[t.start]);
    j.numeric.push_back(is_numeric_token(t.text));
  }
  return j;
}

// Four ideographs AABB from character index c.
bool aabb_at(const std::u32string& chars, std::size_t c) {
  // "高高兴兴" passes; "哈哈哈哈" does not, because the two pairs must differ.
  if (c + 4 > chars.size()) return false;
  for (std::size_t k = 0; k < 4; ++k) {
    if (!is_cjk_ideograph(chars[c + k])) return false;
  }
  return chars[c] == chars[c + 1] && chars[c + 2] == chars[c + 3] && chars[c] != chars[c + 2];
}

// The byte ranges of the joined text proposed for removal, in scan order.
std::vector<ByteRange> scan_repetitions(const Joined& j, const RemoveWordsSettings& settings) {
  std::vector<ByteRange> out;
  const std::size_t count = j.tokens.size();
  if (count < 2) return out;
  const detail::TokenView view(j.text, j.tokens);
  const auto min_length = static_cast<std::int64_t>(settings.duplicate.min_length);
  const auto max_frequency = static_cast<std::size_t>(settings.duplicate.max_frequency);
  // Compares n tokens by id without a bounds check; callers make sure both blocks end within
  // `count`.
  auto block_equal = [&](std::size_t a, std::size_t b, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
      if (view.id(a + k) != view.id(b + k)) return false;
    }
    return true;
  };
  std::size_t d = 0;
  // At each token the scan tries a repeated block, then a retake, and otherwise moves on by one.
  // Tokens A B A B C give one range, from the first A to the second A, and the scan goes on from
  // the second A.
  while (d + 1 < count) {
    bool acted = false;
    // Longest block first, so a repeated phrase is taken whole before its parts are looked at.
    // `continue` below means that this length is ruled out and a shorter one is tried.
    for (std::size_t n = 128; n >= 1 && !acted; --n) {
      if (d + 2 * n > count) continue;
      // The cheapest test first: a second copy must follow.
      if (view.id(d + n) != view.id(d) || !block_equal(d, d + n, n)) continue;
      const std::size_t span_start = j.tokens[d].start;
      const std::size_t span_end = j.tokens[d + 2 * n - 1].end;
      // The span covers both copies and whatever stands between them, so "看看" is spared but "看，看"
      // is not.
      if (is_reduplication(std::string_view(j.text).substr(span_start, span_end - span_start))) continue;
      if (n == 1) {
        // Token d may begin either pair of an AABB word. In "高高兴兴" the test at c catches the first
        // pair and the test at c - 2 the second.
        const std::size_t c = j.token_char[d];
        if ((c >= 2 && aabb_at(j.chars, c - 2)) || aabb_at(j.chars, c)) continue;
      }
      // Number-like blocks are kept, since a figure may rightly occur twice in a row. Checking the
      // first copy is enough, because the second has the same ids.
      bool numeric = true;
      for (std::size_t k = d; k < d + n && numeric; ++k) numeric = j.numeric[k] != 0;
      if (numeric) continue;
      // A block that is itself a repetition is left to the shorter length. For A A A A, n = 2 is
      // skipped and n = 1 then counts four copies; otherwise the run would count as two copies of
      // A A and slip under `max_frequency`.
      bool periodic = false;
      for (std::size_t p = 1; p < n && !periodic; ++p) {
        if (n % p != 0) continue;
        periodic = true;
        for (std::size_t k = p; k < n && periodic; ++k) periodic = view.id(d + k) == view.id(d + (k % p));
      }
      if (periodic) continue;
      // Counts the copies in the run; two are already proven.
      std::size_t w = 2;
      while (d + (w + 1) * n <= count && block_equal(d, d + w * n, n)) ++w;
      acted = true;
      // The length test measures the first two copies, not the whole run. A run that is too short
      // or repeats too often is kept in full, and the scan jumps past all of it.
      if (view.utf16_span(d, d + 2 * n - 1) < min_length || w > max_frequency) {
        d += w * n;
        break;
      }
      // Each range runs to the start of the next copy, so the separators in between go too. With n
      // = 1 and copies at bytes 0, 4 and 8 this gives {0, 4} and {4, 8}, and the last copy stays.
      for (std::size_t k = 0; k + 1 < w; ++k)
        out.push_back({j.tokens[d + k * n].start, j.tokens[d + (k + 1) * n].start});
      // Lands on the surviving copy, not after it, so it can still open a retake or hold a shorter
      // repetition.
      d += (w - 1) * n;
    }
    if (acted) continue;
    // Reached only if no block length acted. The abandoned start is removed up to token `*i`,
    // where the scan resumes; the loop advances only if that index is greater than d.
    if (const auto i = detail::detect_retake(view, d, settings.duplicate.min_length)) {
      out.push_back({j.tokens[d].start, j.tokens[*i].start});
      d = *i;
    } else {
      ++d;
    }
  }
  return out;
}

}  // namespace

// `tokens` must come from this segment's own text, as their byte offsets index into it. The ranges
// are not merged and may overlap.
std::vector<ByteRange> find_filler_ranges(const RemoveWordsSegment& segment, std::span<const RemoveWordsToken> tokens,
                                          const RemoveWordsSettings& settings) {
  return filler_ranges(segment, tokens, filler_token_lists(settings), settings);
}

RemoveWordsAnalysis analyze_transcript_segments(std::span<const RemoveWordsSegment> segments,
                                                const RemoveWordsSettings& settings) {
  RemoveWordsAnalysis analysis;
  const std::int64_t min_pause = settings.pause.min_duration_ms;
  // The test for at least 1 ms keeps a transcript that starts at 0 from reporting a pause when the
  // minimum is 0.
  if (!segments.empty() && segments[0].start_ms >= 1 && segments[0].start_ms >= min_pause) {
    analysis.gap_keys.push_back("start-" + std::to_string(segments[0].id));
  }
  for (std::size_t k = 0; k + 1 < segments.size(); ++k) {
    const std::int64_t gap =
        static_cast<std::int64_t>(segments[k + 1].start_ms) - static_cast<std::int64_t>(segments[k].end_ms);
    // Overlapping segments have a negative gap and are never a pause, even if the settings were
    // not clamped. With a minimum of 500, segment 7 ending at 1000 and segment 8 starting at 1600
    // give the key "7-8".
    if (gap >= min_pause && gap >= 0) {
      analysis.gap_keys.push_back(std::to_string(segments[k].id) + "-" + std::to_string(segments[k + 1].id));
    }
  }

  const Joined joined = join_segments(segments);
  const std::vector<ByteRange> proposals = scan_repetitions(joined, settings);
  // Each proposal lands in every segment it overlaps, in proposal order.
  std::vector<std::vector<ByteRange>> per_segment(segments.size());
  for (const ByteRange& p : proposals) {
    // Finds the first segment starting after the proposal's start; the one before it holds that
    // start, or the line feed that ends it.
    auto it = std::upper_bound(joined.segment_ranges.begin(), joined.segment_ranges.end(), p.first,
                               [](std::size_t pos, const ByteRange& r) { return pos < r.first; });
    std::size_t k =
        it == joined.segment_ranges.begin() ? 0 : static_cast<std::size_t>(it - joined.segment_ranges.begin()) - 1;
    for (; k < segments.size() && joined.segment_ranges[k].first < p.second; ++k) {
      const ByteRange& s = joined.segment_ranges[k];
      const std::size_t a = std::max(p.first, s.first);
      const std::size_t b = std::min(p.second, s.second);
      // Offsets become relative to the segment. With segments "ab" and "cd", a proposal {1, 4}
      // gives {1, 2} in the first and {0, 1} in the second. An overlap with the line feed alone is
      // empty and is dropped.
      if (a < b) per_segment[k].push_back({a - s.first, b - s.first});
    }
  }

  const auto fillers = filler_token_lists(settings);
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const RemoveWordsSegment& segment = segments[k];
    const std::vector<RemoveWordsToken> tokens = tokenize(segment.text);
    std::vector<ByteRange> ranges = filler_ranges(segment, tokens, fillers, settings);
    // Snapping waits until here because it works on a segment's own text and offsets, not on the
    // joined text.
    for (const ByteRange& r : per_segment[k]) {
      ranges.push_back(snap_range_to_words(segment, r.first, r.second, settings.duplicate.prefix_offset,
                                           settings.duplicate.suffix_offset));
    }
    // Fillers and repetitions are merged together, as a filler may lie inside a repeated stretch.
    for (const ByteRange& r : merge_byte_ranges(std::move(ranges))) {
      if (auto record = make_text_range(segment.id, segment.text, r.first, r.second)) {
        analysis.text_ranges.push_back(std::move(*record));
      }
    }
  }
  return analysis;
}

std::vector<TranscriptTextRangeInput> subtract_existing_deletions(const TranscriptTextRangeInput& range,
                                                                  const ExistingDeletions& existing) {
  // Each existing deletion cuts the pieces left by those before it, so deletions may come in any
  // order and may overlap. Range 10 to 20 with deletions 12 to 14 and 18 to 25 leaves 10 to 12 and
  // 14 to 18.
  std::vector<std::pair<std::int32_t, std::int32_t>> pieces = {{range.start_offset, range.end_offset}};
  if (auto it = existing.find(range.segment_id); it != existing.end()) {
    for (const auto& [ds, de] : it->second) {
      std::vector<std::pair<std::int32_t, std::int32_t>> next;
      for (const auto& [a, b] : pieces) {
        // Ends are exclusive, so a deletion that only touches a piece leaves it whole. One in the
        // middle yields two pieces, and one that covers the piece yields none.
        if (a < de && ds < b) {
          if (a < ds) next.push_back({a, ds});
          if (de < b) next.push_back({de, b});
        } else {
          next.push_back({a, b});
        }
      }
      pieces = std::move(next);
    }
  }
  std::vector<TranscriptTextRangeInput> out;
  for (const auto& [a, b] : pieces) {
    if (a < range.start_offset || b < a) continue;
    // Offsets count from the segment's start while `range.text` begins at `start_offset`, hence
    // the subtraction: piece 14 to 18 of a range starting at 10 is slice 4 to 8. A piece that
    // cannot be sliced is dropped.
    const auto slice = text::utf16_slice(range.text, static_cast<std::size_t>(a - range.start_offset),
                                         static_cast<std::size_t>(b - range.start_offset));
    if (!slice) continue;
    out.push_back({range.segment_id, a, b, std::string(*slice)});
  }
  return out;
}

}  // namespace brelvo::remove_words
