/*
 * Turns the recogniser's JSON-like transcript into items and traces each item back to the tokens
 * that spelled it. The parser scans for opening braces and hands one shared cursor to the string
 * and bare-value readers, each of which moves it past what it has read. It is lenient about
 * separators and key spelling, but stops at the first malformed string and keeps the items before
 * it. The alignment then searches the joined token texts for each item's content, in item order. A
 * separate check recognises bracketed markers that stand for no speech.
 */
#include "families/vibevoice/vibevoice_transcript.h"

#include "core/text/bpe.h"

#include <cstdlib>
#include <cstring>

namespace orvikasr {

// Folds A to Z only, byte by byte, so the result does not depend on the locale and UTF-8 bytes
// must match exactly. A null b equals nothing.
bool iequals_ascii(const std::string& a, const char* b) {
  if (b == nullptr) return false;
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool parse_hex4(const std::string& text, size_t pos, int32_t& out) {
  // Testing pos first keeps the unsigned subtraction from wrapping. On any failure out is left as
  // it was.
  if (pos > text.size() || text.size() - pos < 4) return false;
  int32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    const char c = text[pos + i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = v * 16 + d;
  }
  out = v;
  return true;
}

// The cursor must stand on the opening quote and ends just past the closing one. On failure it may
// have moved and out may hold part of the string, so callers should drop both.
bool parse_json_string(const std::string& text, size_t& cursor, std::string& out) {
  if (cursor >= text.size() || text[cursor] != '"') return false;
  ++cursor;
  out.clear();
  while (cursor < text.size()) {
    const char c = text[cursor];
    if (c == '"') {
      ++cursor;
      return true;
    }
    if (c != '\\') {
      out += c;
      ++cursor;
      continue;
    }
    if (cursor + 1 >= text.size()) return false;  // backslash as the last byte
    const char e = text[cursor + 1];
    cursor += 2;
    switch (e) {
      case '"':
        out += '"';
        break;
      case '/':
        out += '/';
        break;
      case '\\':
        out += '\\';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        int32_t hi = 0;
        if (!parse_hex4(text, cursor, hi)) return false;
        cursor += 4;
        uint32_t cp = static_cast<uint32_t>(hi);
        int32_t lo = 0;
        // Joins a high surrogate with the low one that must follow it. The second escape is
        // consumed only if it is a valid low half; otherwise it is read as an escape of its own on
        // the next turn.
        if (hi >= 0xD800 && hi <= 0xDBFF && cursor + 1 < text.size() && text[cursor] == '\\' &&
            text[cursor + 1] == 'u' && parse_hex4(text, cursor + 2, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
          // The constant removes both surrogate bases and adds 0x10000 in one step: D83D with DE00
          // gives 0x361D200 - 0x35FDC00 = 0x1F600.
          cp = (static_cast<uint32_t>(hi) << 10) + static_cast<uint32_t>(lo) - 0x35FDC00u;
          cursor += 6;
        }
        core_bpe::append_utf8(out, cp);
        break;
      }
      default:
        // An unknown escape keeps its character and loses the backslash.
        out += e;
        break;
    }
  }
  return false;
}

// Leaves the cursor on the comma or brace, which the caller still has to see. Trailing blanks are
// cut, so "12.5 }" gives "12.5".
std::string read_bare_value(const std::string& text, size_t& cursor) {
  const size_t start = cursor;
  while (cursor < text.size() && text[cursor] != ',' && text[cursor] != '}') ++cursor;
  size_t end = cursor;
  while (end > start && static_cast<unsigned char>(text[end - 1]) < 0x21) --end;
  return text.substr(start, end - start);
}

namespace {

// Takes the leading number and ignores what follows, so "12.5s" gives 12.5. Without a number out
// is untouched and the item keeps its default time.
bool parse_number(const std::string& v, double& out) {
  if (v.empty()) return false;
  const char* s = v.c_str();
  char* end = nullptr;
  const double d = std::strtod(s, &end);
  if (end == s) return false;
  out = d;
  return true;
}

}  // namespace

// Text outside braces is skipped, so an enclosing array or stray words do no harm. An item counts
// only if it had a content key, and a repeated key overwrites the earlier value.
std::vector<vibevoice_item> parse_vibevoice_transcript(const std::string& text) {
  std::vector<vibevoice_item> items;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (text[i] != '{') {
      ++i;
      continue;
    }
    ++i;
    vibevoice_item item;
    bool has_content = false;
    bool syntax_error = false;
    while (true) {
      while (i < n && static_cast<unsigned char>(text[i]) <= 0x20) ++i;
      if (i >= n) break;  // end of text closes the item
      const char c = text[i];
      if (c == ',' || c == ':') {
        ++i;
        continue;
      }
      if (c == '}') {
        ++i;
        break;
      }
      std::string key;
      if (!parse_json_string(text, i, key)) {
        syntax_error = true;
        break;
      }
      while (i < n && (static_cast<unsigned char>(text[i]) < 0x21 || text[i] == ':')) ++i;
      std::string value;
      if (i < n && text[i] == '"') {
        if (!parse_json_string(text, i, value)) {
          syntax_error = true;
          break;
        }
      } else if (i < n) {
        // At the end of the text value stays empty, so a content key without a value still yields
        // an item with empty text.
        value = read_bare_value(text, i);
      }
      if (iequals_ascii(key, "Content") || iequals_ascii(key, "Text")) {
        item.text = value;
        has_content = true;
      } else if (iequals_ascii(key, "Start") || iequals_ascii(key, "Start time") || iequals_ascii(key, "StartTime")) {
        parse_number(value, item.start);
      } else if (iequals_ascii(key, "End") || iequals_ascii(key, "End time") || iequals_ascii(key, "EndTime")) {
        parse_number(value, item.end);
      }
    }
    // Drops the broken item and ends the scan, since the cursor may now stand inside a string
    // where a brace means nothing.
    if (syntax_error) break;
    if (has_content) items.push_back(std::move(item));
  }
  return items;
}

// The result runs parallel to items; one with empty or unfound text keeps an empty list. With
// tokens of 2, 2, 6 and 2 bytes and content at bytes 2 to 10, tokens 1 and 2 are listed.
std::vector<std::vector<int32_t>> align_items_to_tokens(const std::vector<vibevoice_item>& items,
                                                        const std::vector<std::string>& token_texts) {
  std::string all;
  std::vector<size_t> starts, lens;
  for (const std::string& t : token_texts) {
    starts.push_back(all.size());
    lens.push_back(t.size());
    all += t;
  }
  std::vector<std::vector<int32_t>> out(items.size());
  size_t cursor = 0;
  for (size_t k = 0; k < items.size(); ++k) {
    const std::string& s = items[k].text;
    if (s.empty()) continue;
    // Searching from the end of the last match gives repeated phrases successive places. The
    // second search, from the start, covers items that come out of order.
    size_t pos = all.find(s, cursor);
    if (pos == std::string::npos) pos = all.find(s);
    if (pos == std::string::npos) continue;
    const size_t end = pos + s.size();
    for (size_t j = 0; j < starts.size(); ++j) {
      // Overlap of half-open ranges, so a token only partly inside the content is listed too, and
      // one token may belong to two items.
      if (starts[j] < end && pos < starts[j] + lens[j]) out[k].push_back(static_cast<int32_t>(j));
    }
    cursor = end;
  }
  return out;
}

namespace core_vibevoice {

// The whole text must be one bracketed marker: "[Silence.]" matches, while "[silence] hello" and a
// bare "silence" do not.
bool is_non_speech_marker(const std::string& text) {
  static const char* const kMarkers[] = {"silence", "blank_audio", "blank audio", "no speech", "inaudible"};
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) < 0x21) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) < 0x21) --e;
  // The length test comes first, so empty text never reaches the character reads.
  if (e - b < 2 || text[b] != '[' || text[e - 1] != ']') return false;
  std::string inner = text.substr(b + 1, e - b - 2);
  while (!inner.empty() && (inner.back() == '.' || static_cast<unsigned char>(inner.back()) < 0x21)) inner.pop_back();
  for (const char* m : kMarkers) {
    if (iequals_ascii(inner, m)) return true;
  }
  return false;
}

}  // namespace core_vibevoice

}  // namespace orvikasr
