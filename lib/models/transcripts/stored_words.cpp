#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/text.hpp"
#include "models/transcripts/stored_transcript.hpp"

namespace brelvo::commands::transcription {

namespace {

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
  const auto r = std::from_chars(begin, c.p, v);
  return r.ec == std::errc() && r.ptr == c.p;
}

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
bool read_plain_string(Cursor& c, std::string& out) {
  if (!c.literal("\"")) return false;
  const char* begin = c.p;
  while (c.p < c.e && *c.p != '"') {
    const auto b = static_cast<unsigned char>(*c.p);
    if (b < 0x20 || b == '\\') return false;
    ++c.p;
  }
  if (c.p == c.e) return false;
  const std::string_view s(begin, static_cast<std::size_t>(c.p - begin));
  ++c.p;
  if (!text::is_valid_utf8(s)) return false;
  out.assign(s);
  return true;
}

}  // namespace

std::optional<std::vector<StoredTranscriptWord>> read_written_stored_words(std::string_view json) {
  Cursor c{json.data(), json.data() + json.size()};
  std::vector<StoredTranscriptWord> words;
  words.reserve(static_cast<std::size_t>(std::count(json.begin(), json.end(), '{')));
  if (!c.literal("[")) return std::nullopt;
  if (c.literal("]")) return c.p == c.e ? std::optional(std::move(words)) : std::nullopt;
  for (;;) {
    StoredTranscriptWord& w = words.emplace_back();
    if (!c.literal("{\"id\":") || !read_int(c, w.id) || !c.literal(",\"word\":") || !read_plain_string(c, w.word) ||
        !c.literal(",\"startMs\":") || !read_int(c, w.start_ms) || !c.literal(",\"endMs\":") ||
        !read_int(c, w.end_ms) || !c.literal(",\"confidence\":")) {
      return std::nullopt;
    }
    if (!c.literal("null")) {
      double v = 0;
      if (!read_number(c, v)) return std::nullopt;
      w.confidence = v;
    }
    if (!c.literal("}")) return std::nullopt;
    if (c.literal("]")) break;
    if (!c.literal(",")) return std::nullopt;
  }
  if (c.p != c.e) return std::nullopt;
  return words;
}

}  // namespace brelvo::commands::transcription
