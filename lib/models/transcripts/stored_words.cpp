/*
 * Reads a segment's stored word list by matching the exact bytes the JSON writer produces, and
 * gives up at the first difference. A cursor moves once over the text, `walk_written_words` checks
 * the fixed key order and hands each word to a callback, and the two public functions differ only
 * in that callback: one builds word records, the other collects views of the texts. Giving up
 * means only that the text has another form, so the caller can still turn to the general reader.
 */
#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/json.hpp"
#include "common/text.hpp"
#include "models/transcripts/stored_transcript.hpp"

namespace brelvo::models::transcripts {

namespace {

// `p` never passes `e`. Only `literal` leaves the cursor in place when it fails; the number and
// string readers may stop midway, so their callers abandon the walk.
struct Cursor {
  const char* p;
  const char* e;

  bool literal(std::string_view s) {
    if (static_cast<std::size_t>(e - p) < s.size() || std::memcmp(p, s.data(), s.size()) != 0) return false;
    p += s.size();
    return true;
  }
  bool digit() const { return p < e && *p >= '0' && *p <= '9'; }
  // -?(0|[1-9][0-9]*), the integer part of a JSON number.
  bool integer_part() {
    if (p < e && *p == '-') ++p;
    if (!digit()) return false;
    if (*p == '0') {
      ++p;
      // A leading zero must stand alone: "0" passes, "07" does not.
      return !digit();
    }
    while (digit()) ++p;
    return true;
  }
};

bool read_int(Cursor& c, std::int32_t& v) {
  const char* begin = c.p;
  if (!c.integer_part()) return false;
  // "-0" is a floating-point zero to the general reader, no integer.
  if (c.p - begin == 2 && begin[0] == '-') return false;
  // The syntax is already checked, so what can still fail is the range: 2147483648 is refused.
  const auto r = std::from_chars(begin, c.p, v);
  return r.ec == std::errc() && r.ptr == c.p;
}

// Checks the JSON grammar before converting, because `from_chars` alone would also take forms such
// as "1." or "inf".
bool read_number(Cursor& c, double& v) {
  const char* begin = c.p;
  if (!c.integer_part()) return false;
  if (c.p < c.e && *c.p == '.') {
    ++c.p;
    if (!c.digit()) return false;
    while (c.digit()) ++c.p;
  }
  if (c.p < c.e && (*c.p == 'e' || *c.p == 'E')) {
    ++c.p;
    if (c.p < c.e && (*c.p == '+' || *c.p == '-')) ++c.p;
    if (!c.digit()) return false;
    while (c.digit()) ++c.p;
  }
  const auto r = std::from_chars(begin, c.p, v);
  return r.ec == std::errc() && r.ptr == c.p;
}

// A string without escapes or control characters, valid UTF-8.
bool read_plain_string(Cursor& c, std::string_view& out) {
  if (!c.literal("\"")) return false;
  const char* begin = c.p;
  while (c.p < c.e && *c.p != '"') {
    const auto b = static_cast<unsigned char>(*c.p);
    if (b < 0x20 || b == '\\') return false;
    ++c.p;
  }
  // The text ended before the closing quote.
  if (c.p == c.e) return false;
  const std::string_view s(begin, static_cast<std::size_t>(c.p - begin));
  ++c.p;
  if (!text::is_valid_utf8(s)) return false;
  out = s;
  return true;
}

// Walks a word list of the writer's form, handing each word's fields to
// `on_word(id, text, start, end, confidence text (empty for null), its
// value)`;
// false at the first departure from that form (or when `on_word` says so).
template <class OnWord>
bool walk_written_words(std::string_view json, std::size_t& count, OnWord&& on_word) {
  Cursor c{json.data(), json.data() + json.size()};
  count = 0;
  if (!c.literal("[")) return false;
  // An empty list is accepted with a count of zero, provided nothing follows it.
  if (c.literal("]")) return c.p == c.e;
  for (;;) {
    std::int32_t id = 0, start = 0, end = 0;
    std::string_view word;
    if (!c.literal("{\"id\":") || !read_int(c, id) || !c.literal(",\"word\":") || !read_plain_string(c, word) ||
        !c.literal(",\"startMs\":") || !read_int(c, start) || !c.literal(",\"endMs\":") || !read_int(c, end) ||
        !c.literal(",\"confidence\":")) {
      return false;
    }
    std::string_view confidence;
    double value = 0;
    // An empty `confidence` can stand for null because a number that was read has at least one
    // digit.
    if (!c.literal("null")) {
      const char* begin = c.p;
      if (!read_number(c, value)) return false;
      confidence = std::string_view(begin, static_cast<std::size_t>(c.p - begin));
    }
    if (!c.literal("}")) return false;
    if (!on_word(id, word, start, end, confidence, value)) return false;
    ++count;
    if (c.literal("]")) break;
    if (!c.literal(",")) return false;
  }
  // Bytes after the closing bracket, even a space, make the walk fail.
  return c.p == c.e;
}

}  // namespace

std::optional<std::vector<StoredTranscriptWord>> read_written_stored_words(std::string_view json) {
  std::vector<StoredTranscriptWord> words;
  // Each word opens one brace, so this is enough room for all of them; braces inside word texts
  // only make it larger.
  words.reserve(static_cast<std::size_t>(std::count(json.begin(), json.end(), '{')));
  std::size_t count = 0;
  const bool ok = walk_written_words(json, count, [&](std::int32_t id, std::string_view word, std::int32_t start,
                                                      std::int32_t end, std::string_view confidence, double value) {
    StoredTranscriptWord& w = words.emplace_back();
    w.id = id;
    w.word.assign(word);
    w.start_ms = start;
    w.end_ms = end;
    if (!confidence.empty()) w.confidence = value;
    return true;
  });
  // Words gathered before the departure are dropped, never returned as a partial list.
  if (!ok) return std::nullopt;
  return words;
}

bool is_written_word_list(std::string_view json, std::vector<std::string_view>& texts) {
  texts.clear();
  std::size_t count = 0;
  const bool ok = walk_written_words(json, count, [&](std::int32_t, std::string_view word, std::int32_t,
                                                      std::int32_t, std::string_view confidence, double) {
    // Integers need no such test, since `read_int` takes just one spelling of each value, but the
    // same double can be written in several ways.
    if (!confidence.empty() && !json::is_written_f64(confidence)) return false;
    texts.push_back(word);
    return true;
  });
  // "[]" walks without error yet answers false here. After a false answer `texts` may still hold
  // the words met so far.
  return ok && count > 0;
}

}  // namespace brelvo::models::transcripts
