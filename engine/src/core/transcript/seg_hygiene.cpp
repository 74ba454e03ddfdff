/*
 * Cleans up transcript segments in optional steps chosen by a Config, which config_from_env fills
 * from the environment. `apply` first shortens each segment and then tests it for non-verbal
 * content, so that test sees the shortened text. The survivors go to merge_repeats together, which
 * means gaps and runs are judged after the drops. Lengths and similarity are counted in UTF-8
 * characters, not bytes, so that limits mean the same for Latin and Japanese text.
 */
#include "core/transcript/seg_hygiene.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/runtime/env.h"

namespace orvikasr {

namespace core_seg_hygiene {
namespace {

// `out` is written only on success, so a variable that is empty or does not start with a number
// leaves the caller's default in place. Text after the number is ignored: "12abc" gives 12.
bool parse_double(const char* name, double& out) {
  const char* v = orvikasr_env::value(name);
  if (v == nullptr || v[0] == '\0') return false;
  char* end = nullptr;
  const double d = std::strtod(v, &end);
  if (end == v) return false;
  out = d;
  return true;
}

// Truncation toward zero, clamped to the target range (NaN gives 0).
template <typename T>
T truncate_to(double d) {
  if (!(d == d)) return 0;
  const double lo = static_cast<double>(std::numeric_limits<T>::min());
  const double hi = static_cast<double>(std::numeric_limits<T>::max());
  // The range tests must come before the cast, because converting an out-of-range double to an
  // integer is undefined. `>=` matters for 64-bit types, whose maximum rounds up to a power of two
  // as a double.
  if (d <= lo) return std::numeric_limits<T>::min();
  if (d >= hi) return std::numeric_limits<T>::max();
  return static_cast<T>(d);
}

size_t count_code_points(const std::string& s) {
  size_t n = 0;
  // Every byte that is not a continuation byte (10xxxxxx) starts a code point, so counting those
  // needs no decoding.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Byte offset of code point number `k` (0-based), or the size when there are fewer.
size_t offset_of_code_point(const std::string& s, size_t k) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == k) return i;
      ++seen;
    }
  }
  return s.size();
}

// Brackets are strings because the full-width ones take several bytes in UTF-8; they are compared
// whole, never byte by byte.
const std::vector<std::string>& open_brackets() {
  static const std::vector<std::string> v = {"[", "(", "{", "<", "（", "【", "〔", "「", "『", "〈", "《", "［"};
  return v;
}
const std::vector<std::string>& close_brackets() {
  static const std::vector<std::string> v = {"]", ")", "}", ">", "）", "】", "〕", "」", "』", "〉", "》", "］"};
  return v;
}

bool starts_with(const std::string& s, const std::string& p) {
  return s.compare(0, p.size(), p) == 0 && s.size() >= p.size();
}
bool ends_with(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

std::vector<std::string> utf8_chars(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 1;
    if ((c & 0xE0) == 0xC0)
      n = 2;
    else if ((c & 0xF0) == 0xE0)
      n = 3;
    else if ((c & 0xF8) == 0xF0)
      n = 4;
    // A character cut off by the end of the text is taken as single bytes, which keeps the slice
    // in range and the loop moving.
    if (i + n > s.size()) n = 1;
    out.emplace_back(s, i, n);
    i += n;
  }
  return out;
}

}  // namespace

Config config_from_env() {
  Config c;
  double d = 0;
  // A value between 0 and 1 truncates to 0, which `apply` treats as off.
  if (parse_double("ORVIKASR_SEG_MAX_CHARS", d) && d > 0) c.max_chars = truncate_to<size_t>(d);
  c.drop_nonverbal = orvikasr_env::flag("ORVIKASR_SEG_DROP_NONVERBAL", orvikasr_env::Rule::kFirstCharNotZero);
  c.merge_repeats = orvikasr_env::flag("ORVIKASR_SEG_MERGE_REPEATS", orvikasr_env::Rule::kFirstCharNotZero);
  if (c.merge_repeats) {
    if (parse_double("ORVIKASR_SEG_MERGE_SIMILARITY", d)) c.merge_similarity = d;
    if (parse_double("ORVIKASR_SEG_MERGE_GAP_CS", d)) c.merge_gap_cs = truncate_to<int64_t>(d);
    if (parse_double("ORVIKASR_SEG_MERGE_MIN_RUN", d)) c.merge_min_run = truncate_to<int32_t>(d);
  }
  return c;
}

std::string cap_chars(const std::string& text, const Config& cfg) {
  if (count_code_points(text) <= cfg.max_chars) return text;
  const std::string cut = text.substr(0, offset_of_code_point(text, cfg.max_chars));
  const auto min_keep = truncate_to<size_t>(cfg.min_keep_ratio * static_cast<double>(cfg.max_chars));
  static const char* const kMarks[] = {"。", "．", ".", "！", "!", "？", "?", "、", ","};
  for (const char* mark : kMarks) {
    const size_t pos = cut.rfind(mark);
    if (pos == std::string::npos) continue;
    std::string cand = cut.substr(0, pos + std::strlen(mark));
    if (count_code_points(cand) >= min_keep) return cand;
  }
  return cut;
}

namespace detail {

std::string trim(const std::string& text) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t b = 0, e = text.size();
  while (b < e && ws(text[b])) ++b;
  while (e > b && ws(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// Opening and closing brackets are peeled off independently and need not match in kind:
// "[(music)]" and "(music]" both give "music".
std::string strip_brackets(const std::string& text) {
  std::string t = trim(text);
  for (bool again = true; again && !t.empty();) {
    again = false;
    for (const std::string& b : open_brackets()) {
      if (starts_with(t, b)) {
        t.erase(0, b.size());
        again = true;
        break;
      }
    }
  }
  for (bool again = true; again && !t.empty();) {
    again = false;
    for (const std::string& b : close_brackets()) {
      if (ends_with(t, b)) {
        t.erase(t.size() - b.size());
        again = true;
        break;
      }
    }
  }
  return trim(t);
}

// True for "♪ ~ ♫". Separators alone, as in "...", give false because `found` is never set, and
// any other character, as in "♪ la", ends the scan with false.
bool is_note_only(const std::string& text) {
  static const char* const kNotes[] = {"♪", "♫", "♬", "🎵", "🎶"};
  const std::string t = trim(text);
  if (t.empty()) return false;
  bool found = false;
  size_t i = 0;
  while (i < t.size()) {
    bool note = false;
    for (const char* n : kNotes) {
      const size_t len = std::strlen(n);
      if (t.compare(i, len, n) == 0) {
        found = true;
        note = true;
        i += len;
        break;
      }
    }
    if (note) continue;
    const char c = t[i];
    if (c == ' ' || c == ',' || c == '-' || c == '.' || c == '~') {
      ++i;
      continue;
    }
    return false;
  }
  return found;
}

// Twice the length of the longest common subsequence over the sum of both lengths, in characters.
// "abcd" and "abed" share "abd", so the result is 2 * 3 / 8 = 0.75.
double similarity(const std::string& a, const std::string& b) {
  if (a == b) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const std::vector<std::string> x = utf8_chars(a), y = utf8_chars(b);
  // The table costs time proportional to the product of the lengths, so longer texts that are not
  // equal count as entirely different.
  if (x.size() > 4096 || y.size() > 4096) return 0.0;  // equal texts returned above
  std::vector<size_t> prev(y.size() + 1, 0), cur(y.size() + 1, 0);
  for (size_t i = 1; i <= x.size(); ++i) {
    for (size_t j = 1; j <= y.size(); ++j) {
      cur[j] = x[i - 1] == y[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
    }
    // Two rows are enough, since a cell needs only the row above and its left neighbour. After the
    // last swap the finished row is in `prev`, which the return reads.
    std::swap(prev, cur);
  }
  return 2.0 * static_cast<double>(prev[y.size()]) / static_cast<double>(x.size() + y.size());
}

}  // namespace detail

// Words count only inside text that opens with a bracket, so a spoken "music" is kept while
// "[Music]" is dropped. The search is by substring: "(laughing)" matches through "laugh".
bool looks_nonverbal(const std::string& text) {
  static const char* const kNonVerbal[] = {"music",  "applause", "laugh",   "laughter", "sfx",     "sound effect",
                                           "noise",  "silence",  "ambient", "moan",     "groan",   "sigh",
                                           "breath", "cough",    "sniff",   "grunt",    "chuckle", "gasp",
                                           "喘ぎ",   "うめき",   "笑い",    "拍手",     "音楽"};
  if (detail::is_note_only(text)) return true;
  const std::string t = detail::trim(text);
  if (t.empty()) return false;
  bool opened = false;
  for (const std::string& b : open_brackets()) opened = opened || starts_with(t, b);
  if (!opened) return false;
  std::string inner = detail::strip_brackets(t);
  for (char& c : inner) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (inner.empty()) return false;
  for (const char* w : kNonVerbal) {
    if (inner.find(w) != std::string::npos) return true;
  }
  return false;
}

// "Don't," and "dont" both give "dont"; a text of ASCII punctuation alone gives an empty key.
std::string word_key(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// Each run is collapsed into its first segment, stretched to the end of the last. Three equal
// texts at 0-100, 150-250 and 300-400 have gaps of 50, so the defaults turn them into one segment
// 0-400.
std::vector<Segment> merge_repeats(const std::vector<Segment>& segs, const Config& cfg) {
  if (!cfg.merge_repeats || cfg.merge_min_run < 0 || segs.size() < static_cast<size_t>(cfg.merge_min_run)) return segs;
  std::vector<Segment> out;
  size_t b = 0;
  while (b < segs.size()) {
    const std::string head = detail::trim(segs[b].text);
    size_t i = b;
    while (i + 1 < segs.size()) {
      // The gap is measured between neighbours, so a run may last long as a whole. Overlapping
      // segments give a negative gap, which passes.
      const int64_t gap = segs[i + 1].t0 - segs[i].t1;
      if (gap > cfg.merge_gap_cs) break;
      // Every candidate is compared with the head of the run, not with its predecessor, so small
      // changes cannot add up along a run.
      if (detail::similarity(head, detail::trim(segs[i + 1].text)) < cfg.merge_similarity) break;
      ++i;
    }
    const size_t run = i - b + 1;
    if (static_cast<int64_t>(run) >= cfg.merge_min_run) {
      Segment m = segs[b];
      m.t1 = segs[i].t1;
      out.push_back(std::move(m));
    } else {
      // A run below the minimum length is copied out unchanged, so a phrase said twice survives
      // the default of 3.
      for (size_t k = b; k <= i; ++k) out.push_back(segs[k]);
    }
    b = i + 1;
  }
  return out;
}

std::vector<Segment> apply(const std::vector<Segment>& segs, const Config& cfg, int32_t& dropped) {
  dropped = 0;
  if (cfg.max_chars == 0 && !cfg.drop_nonverbal && !cfg.merge_repeats) return segs;
  std::vector<Segment> kept;
  kept.reserve(segs.size());
  for (const Segment& s : segs) {
    Segment c = s;
    if (cfg.max_chars > 0) c.text = cap_chars(c.text, cfg);
    if (cfg.drop_nonverbal && looks_nonverbal(c.text)) {
      ++dropped;
      continue;
    }
    kept.push_back(std::move(c));
  }
  return merge_repeats(kept, cfg);
}

}  // namespace core_seg_hygiene

}  // namespace orvikasr
