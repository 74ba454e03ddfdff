// Characters, tokens, clauses, offsets and word snapping of smart removal.
#include <algorithm>
#include <limits>

#include "common/scripts.hpp"
#include "common/text.hpp"
#include "core/text/remove_words/remove_words.hpp"
#include "core/text/remove_words/token_view.hpp"

namespace brelvo::remove_words {

namespace detail {

// The end of the text counts as a boundary and anything past it does not. UTF-8 continuation bytes
// have the form 10xxxxxx, so a byte with other top bits starts a character.
bool is_char_boundary(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return pos == text.size();
  return (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

std::optional<char32_t> char_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  return text::decode_at(text, pos).cp;
}

// Steps back over continuation bytes, at most four bytes in all, the longest UTF-8 character.
// `pos` has to be a boundary itself, or the bytes decoded are a truncated character.
std::optional<char32_t> char_before(std::string_view text, std::size_t pos) {
  if (pos == 0 || pos > text.size()) return std::nullopt;
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && !is_char_boundary(text, start)) --start;
  return text::decode_at(text, start).cp;
}

bool is_ascii_alnum(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

bool is_number_char(char32_t c) { return (c >= U'0' && c <= U'9') || (c >= 0xB2 && text::is_numeric(c)); }

std::string_view trim(std::string_view s) {
  std::size_t a = 0;
  while (a < s.size()) {
    const auto d = text::decode_at(s, a);
    if (!is_whitespace(d.cp)) break;
    a += d.len;
  }
  std::size_t b = s.size();
  // Stopping at `a` keeps blank input from being scanned past its front: there `a` has already
  // reached the end, and the result is an empty view.
  while (b > a) {
    const auto c = char_before(s, b);
    if (!c || !is_whitespace(*c)) break;
    std::size_t start = b - 1;
    while (start > a && !is_char_boundary(s, start)) --start;
    b = start;
  }
  return s.substr(a, b - a);
}

std::string_view trim_end_separators(std::string_view s) {
  std::size_t b = s.size();
  while (b > 0) {
    const auto c = char_before(s, b);
    if (!c || !is_separator(*c)) break;
    std::size_t start = b - 1;
    while (start > 0 && !is_char_boundary(s, start)) --start;
    b = start;
  }
  return s.substr(0, b);
}

std::vector<std::int64_t> utf16_positions(std::string_view text) {
  // One entry more than there are bytes, so the position just past the last character can be
  // looked up too.
  std::vector<std::int64_t> out(text.size() + 1, 0);
  std::int64_t u = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto d = text::decode_at(text, pos);
    out[pos] = u;
    for (std::size_t k = 1; k < d.len; ++k) out[pos + k] = u;
    // Code points above U+FFFF take a surrogate pair. For "a😀b" the entries are 0, then 1 for the
    // four emoji bytes, 3 for b and 4 for the end.
    u += d.cp > 0xFFFF ? 2 : 1;
    pos += d.len;
  }
  out[text.size()] = u;
  return out;
}

}  // namespace detail

namespace {

// True for the dot in "3.5" or "v1.2", which must split neither a token nor a clause. A final dot
// has no character after it and so is not inner, nor is either dot of "a..b".
bool is_inner_dot(std::string_view text, std::size_t pos) {
  if (pos == 0 || pos >= text.size() || text[pos] != '.') return false;
  const auto before = detail::char_before(text, pos);
  const auto after = detail::char_at(text, pos + 1);
  return before && after && detail::is_ascii_alnum(*before) && detail::is_ascii_alnum(*after);
}

bool skips_as_separator(std::string_view text, std::size_t pos, char32_t c) {
  return is_separator(c) && !(c == U'.' && is_inner_dot(text, pos));
}

void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c >= U'A' && c <= U'Z' ? c + 32 : c);
    return;
  }
  std::string one;
  text::append_utf8(one, c);
  out += text::to_lower(one);
}

bool is_clause_end(char32_t c) {
  switch (c) {
    case U'!':
    case U',':
    case U'.':
    case U':':
    case U';':
    case U'?':
    case 0x3002:
    case 0xFF01:
    case 0xFF0C:
    case 0xFF1A:
    case 0xFF1B:
    case 0xFF1F:
      return true;
    default:
      return false;
  }
}

// Narrower than is_clause_end: the ASCII dot, colons and semicolons do not stop here, so
// first_clause of "Note: 3.5 apples, two pears" is "Note: 3.5 apples".
bool is_first_clause_stop(char32_t c) {
  return c == 0xFF0C || c == U',' || c == 0x3002 || c == 0xFF01 || c == U'!' || c == 0xFF1F || c == U'?';
}

}  // namespace

bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// All ASCII punctuation separates, the apostrophe, hyphen and underscore included, so tokenize
// turns "don't" into "don" and "t".
bool is_separator(char32_t c) {
  if (is_whitespace(c)) return true;
  if ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E)) {
    return true;
  }
  switch (c) {
    case 0x2014:
    case 0x2018:
    case 0x2019:
    case 0x201C:
    case 0x201D:
    case 0x2026:
    case 0x3001:
    case 0x3002:
    case 0x300A:
    case 0x300B:
    case 0x3010:
    case 0x3011:
    case 0xFF01:
    case 0xFF08:
    case 0xFF09:
    case 0xFF0C:
    case 0xFF1A:
    case 0xFF1B:
    case 0xFF1F:
    case 0xFF5E:
      return true;
    default:
      return false;
  }
}

bool is_cjk_ideograph(char32_t c) {
  return scripts::is_cjk_unified_bmp(c) || scripts::is_cjk_compatibility_bmp(c) || scripts::is_cjk_extension_b(c) ||
         scripts::is_cjk_extensions_c_to_e(c);
}

// Each ideograph becomes its own token, while other characters run together until a separator or
// an ideograph. "Hi v1.2, 你好" gives "hi" at bytes 0-2, "v1.2" at 3-7, 你 at 9-12 and 好 at 12-15.
// Offsets refer to the source text and the token text is lowercased, so slice the source by
// offsets rather than searching it for the token.
std::vector<RemoveWordsToken> tokenize(std::string_view text) {
  std::vector<RemoveWordsToken> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto d = text::decode_at(text, pos);
    if (skips_as_separator(text, pos, d.cp)) {
      pos += d.len;
      continue;
    }
    if (is_cjk_ideograph(d.cp)) {
      out.push_back({std::string(text.substr(pos, d.len)), pos, pos + d.len});
      pos += d.len;
      continue;
    }
    RemoveWordsToken t;
    t.start = pos;
    append_lower(t.text, d.cp);
    pos += d.len;
    while (pos < text.size()) {
      const auto n = text::decode_at(text, pos);
      // Tested before `pos` moves, so an ideograph that ends the run is left for the outer loop to
      // emit.
      if (is_cjk_ideograph(n.cp) || skips_as_separator(text, pos, n.cp)) break;
      append_lower(t.text, n.cp);
      pos += n.len;
    }
    t.end = pos;
    out.push_back(std::move(t));
  }
  return out;
}

std::int32_t utf16_len(std::string_view text) {
  const std::size_t n = text::utf16_len(text);
  return n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
             ? std::numeric_limits<std::int32_t>::max()
             : static_cast<std::int32_t>(n);
}

// Takes byte offsets and stores UTF-16 ones. Nothing is returned for reversed or out-of-range
// offsets, a cut inside a character, or a piece that is empty or all whitespace.
std::optional<TranscriptTextRangeInput> make_text_range(std::int32_t segment_id, std::string_view text,
                                                        std::size_t start, std::size_t end) {
  if (start > end || end > text.size()) return std::nullopt;
  if (!detail::is_char_boundary(text, start) || !detail::is_char_boundary(text, end)) return std::nullopt;
  const std::string_view piece = text.substr(start, end - start);
  if (detail::trim(piece).empty()) return std::nullopt;
  TranscriptTextRangeInput r;
  r.segment_id = segment_id;
  // The piece is stored untrimmed, so its text keeps matching the two offsets.
  r.text = std::string(piece);
  r.start_offset = utf16_len(text.substr(0, start));
  r.end_offset = utf16_len(text.substr(0, end));
  return r;
}

namespace {

// Byte spans of the segment's words, found in order from a cursor.
std::vector<ByteRange> word_spans(const RemoveWordsSegment& segment) {
  std::vector<ByteRange> spans;
  std::size_t cursor = 0;
  for (const RemoveWordsWord& w : *segment.words) {
    // Searching from the cursor gives repeated words successive places: in "the cat the" the
    // second "the" maps to byte 8, not 0.
    std::size_t at = cursor <= segment.text.size() ? segment.text.find(w.text, cursor) : std::string::npos;
    // A word that is not found still gets an entry, because snap_range_to_words uses one index for
    // both words and spans.
    if (at == std::string::npos) at = cursor;
    spans.push_back({at, at + w.text.size()});
    cursor = at + w.text.size();
  }
  return spans;
}

}  // namespace

// Goes from bytes to time and back: the words touched by the range give a time span, the span is
// padded, and the words overlapping it give the new byte range. In "so we go" timed 0-400, 400-900
// and 900-1500 ms, bytes 3-5 with a prefix of 100 and no suffix give the window 300-900. That also
// reaches "so", and the result is 0-5.
ByteRange snap_range_to_words(const RemoveWordsSegment& segment, std::size_t start, std::size_t end,
                              std::int32_t prefix_ms, std::int32_t suffix_ms) {
  if (!segment.words || segment.words->empty()) return {start, end};
  const std::vector<RemoveWordsWord>& words = *segment.words;
  const std::vector<ByteRange> spans = word_spans(segment);
  std::int64_t t0 = std::numeric_limits<std::int64_t>::max();
  std::int64_t t1 = std::numeric_limits<std::int64_t>::min();
  bool any = false;
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (spans[k].first < end && start < spans[k].second) {
      any = true;
      t0 = std::min<std::int64_t>(t0, words[k].start_ms);
      t1 = std::max<std::int64_t>(t1, words[k].end_ms);
    }
  }
  if (!any) return {start, end};
  // Negative padding counts as zero, and the window never extends beyond the segment's own times.
  // The 64-bit arithmetic keeps the padding from overflowing.
  const std::int64_t window_start = std::max<std::int64_t>(t0 - std::max(prefix_ms, 0), segment.start_ms);
  const std::int64_t window_end = std::min<std::int64_t>(t1 + std::max(suffix_ms, 0), segment.end_ms);
  std::optional<std::size_t> first, last;
  for (std::size_t k = 0; k < words.size(); ++k) {
    // Both comparisons are strict, so a word that merely touches the window's edge is not pulled
    // in.
    if (window_start < words[k].end_ms && words[k].start_ms < window_end) {
      if (!first) first = k;
      last = k;
    }
  }
  // Words of zero duration with no padding leave an empty window that overlaps nothing, so the
  // range stays as it was.
  if (!first) return {start, end};
  return {spans[*first].first, spans[*last].second};
}

// The clauses cover the text without gaps, each keeping its end mark and any leading blank: "Hi,
// v1.2 ok" gives "Hi," at 0 and " v1.2 ok" at 3. Consecutive marks each end a clause, so "what?!"
// yields "what?" and "!".
std::vector<Clause> split_clauses(std::string_view text) {
  std::vector<Clause> out;
  std::size_t begin = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto d = text::decode_at(text, pos);
    pos += d.len;
    // `pos` is already past the character, so the dot test has to step back by its length.
    if (is_clause_end(d.cp) && !(d.cp == U'.' && is_inner_dot(text, pos - d.len))) {
      out.push_back({begin, text.substr(begin, pos - begin)});
      begin = pos;
    }
  }
  if (begin < text.size()) out.push_back({begin, text.substr(begin)});
  return out;
}

// Returns an empty string when the text opens with a stop, and the whole trimmed text when it has
// none.
std::string first_clause(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto d = text::decode_at(text, pos);
    if (is_first_clause_stop(d.cp)) break;
    pos += d.len;
  }
  return std::string(detail::trim(text.substr(0, pos)));
}

std::vector<ByteRange> merge_byte_ranges(std::vector<ByteRange> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<ByteRange> out;
  for (const ByteRange& r : ranges) {
    // Sorting by start means only the last merged range can meet the next one. Touching ranges
    // merge as well: 5-8, 0-3 and 3-4 become 0-4 and 5-8.
    if (!out.empty() && r.first <= out.back().second) {
      // The maximum matters for nested ranges: 2-4 after 0-10 must not shorten it.
      out.back().second = std::max(out.back().second, r.second);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

}  // namespace brelvo::remove_words
