// Word-piece tokenization (see core_wordpiece.h).
#include "core/text/wordpiece.h"

#include <algorithm>
#include <iterator>

namespace orvikasr::core_wordpiece {

namespace {

// One row of the fold table: `cp` turns into `length` code points read from kFoldOutput at
// `offset`. The rows must be sorted by `cp`, since fold_code_point finds them by binary search. A
// length of 0 makes the character vanish.
struct FoldEntry {
  uint32_t cp;
  uint32_t offset;
  uint32_t length;
};
struct CodeRange {
  uint32_t lo;
  uint32_t hi;
};

#include "core_text_fold_table.inc"

// upper_bound gives the first range that starts past `cp`, so only the range before it can hold
// `cp`. This needs ranges sorted by `lo` that do not overlap. With 10-20 and 30-40, cp 25 steps
// back to 10-20 and fails the upper bound.
template <size_t N>
bool in_ranges(const CodeRange (&ranges)[N], uint32_t cp) {
  const CodeRange* end = ranges + N;
  const CodeRange* it = std::upper_bound(ranges, end, cp, [](uint32_t v, const CodeRange& r) { return v < r.lo; });
  if (it == ranges) return false;
  --it;
  return cp >= it->lo && cp <= it->hi;
}

bool ascii_alnum(uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

uint32_t next_code_point(const std::string& s, size_t& i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  const size_t n = utf8_length(lead);
  if (n == 1) {
    ++i;
    return lead < 0x80 ? lead : 0xFFFD;
  }
  // The announced sequence runs past the end of the text. Only the lead byte is consumed, so the
  // bytes after it are decoded again on their own.
  if (i + n > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the payload bits of the lead byte. For E4 B8 AD, n is 3 and the mask 0x0F, so
  // cp goes 0x4, 0x138, 0x4E2D.
  uint32_t cp = lead & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    // Advancing one byte rather than n lets the byte that broke the sequence start a character of
    // its own.
    if ((c & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += n;
  return cp;
}

bool is_whitespace(uint32_t cp) {
  if (cp == ' ' || cp == '\t' || cp == '\n' || cp == 0x0B || cp == 0x0C || cp == '\r' || cp == 0x85) return true;
  return cp >= 0x80 && in_ranges(kSpaceRanges, cp);
}

bool is_control(uint32_t cp) {
  if (cp < 0x80) return cp <= 8 || (cp >= 14 && cp <= 31) || cp == 127;
  // White space wins over control: U+0085 therefore splits words in pretokenize instead of being
  // dropped.
  return !is_whitespace(cp) && in_ranges(kControlRanges, cp);
}

bool is_punctuation(uint32_t cp) {
  if (cp < 0x80) return cp > 0x20 && cp != 127 && !ascii_alnum(cp);
  return in_ranges(kPunctRanges, cp);
}

bool is_cjk(uint32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x20000 && cp <= 0x2A6DF) ||
         (cp >= 0x2A700 && cp <= 0x2CEAF) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x2F800 && cp <= 0x2FA1F);
}

void fold_code_point(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    return;
  }
  // Hangul syllables are computed, not looked up: 588 = 21 vowels * 28 finals, and a final index
  // of 0 means there is none. U+D55C gives s = 10588, hence U+1112, U+1161 and U+11AB.
  if (cp >= 0xAC00 && cp <= 0xD7A3) {
    const uint32_t s = cp - 0xAC00;
    append_utf8(out, 0x1100 + s / 588);
    append_utf8(out, 0x1161 + (s % 588) / 28);
    if (s % 28 != 0) append_utf8(out, 0x11A7 + s % 28);
    return;
  }
  const FoldEntry* end = kFoldEntries + std::size(kFoldEntries);
  const FoldEntry* it = std::lower_bound(kFoldEntries, end, cp, [](const FoldEntry& e, uint32_t v) { return e.cp < v; });
  if (it == end || it->cp != cp) {
    append_utf8(out, cp);
    return;
  }
  for (uint32_t k = 0; k < it->length; ++k) append_utf8(out, kFoldOutput[it->offset + k]);
}

std::string normalize_word(const std::string& word) {
  std::string out;
  out.reserve(word.size());
  for (size_t i = 0; i < word.size();) fold_code_point(next_code_point(word, i), out);
  return out;
}

// The words are slices of the input bytes, so folding is left to normalize_word. "Hi, 中x" gives
// "Hi", ",", "中" and "x".
std::vector<std::string> pretokenize(const std::string& text) {
  std::vector<std::string> words;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) words.push_back(std::move(cur));
    // A moved-from string has an unspecified value, so it is cleared before the next word is
    // gathered.
    cur.clear();
  };
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const uint32_t cp = next_code_point(text, i);
    // Dropped characters do not end the word: "a", U+0001, "b" reads as the one word "ab".
    if (cp == 0 || cp == 0xFFFD || is_control(cp)) continue;
    if (is_whitespace(cp)) {
      flush();
    } else if (is_cjk(cp) || is_punctuation(cp)) {
      flush();
      words.push_back(text.substr(start, i - start));
    } else {
      cur.append(text, start, i - start);
    }
  }
  flush();
  return words;
}

std::vector<std::string> split_plain(const std::string& text) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

namespace {

// The byte offset of the character start before `end` (end > 0).
size_t previous_boundary(const std::string& s, size_t end) {
  size_t p = end - 1;
  while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
  return p;
}

}  // namespace

// Takes the longest piece at each position and shortens the candidate one whole character at a
// time. With "un", "##aff" and "##able" in the map, "unaffable" gives those three. The word is
// looked up as passed, so any folding must come before.
int32_t encode_word(const PieceMap& map, const std::string& word, int32_t unk_id, Unmatched mode,
                    std::vector<int32_t>& ids, std::vector<std::string>* pieces) {
  if (word.empty()) return 0;
  auto emit = [&](int32_t id, const std::string& piece) {
    ids.push_back(id);
    if (pieces != nullptr) pieces->push_back(piece);
  };
  if (auto it = map.find(word); it != map.end()) {
    emit(it->second, word);
    return 1;
  }
  // Marks where this word's output starts, so that the per-character fallback removes only its own
  // pieces and the return value counts only its own ids.
  const size_t first = ids.size();
  const size_t first_piece = pieces != nullptr ? pieces->size() : 0;
  size_t start = 0;
  while (start < word.size()) {
    size_t end = word.size();
    bool found = false;
    while (end > start) {
      std::string span = word.substr(start, end - start);
      // Pieces that continue a word are stored with a "##" prefix, which keeps them apart from
      // pieces that start one.
      if (start > 0) span = "##" + span;
      if (auto it = map.find(span); it != map.end()) {
        emit(it->second, span);
        found = true;
        break;
      }
      end = previous_boundary(word, end);
    }
    if (!found) {
      if (mode == Unmatched::kUnknownTail) {
        emit(unk_id, "[UNK]");
      } else {
        ids.resize(first);
        if (pieces != nullptr) pieces->resize(first_piece);
        // The fallback starts again from the beginning of the word and looks each character up
        // without the "##" prefix.
        for (size_t i = 0; i < word.size();) {
          const size_t s = i;
          // The clamp keeps a sequence cut short by the end of the word from moving `i` past it.
          i += std::min(utf8_length(static_cast<unsigned char>(word[i])), word.size() - i);
          const std::string ch = word.substr(s, i - s);
          auto it = map.find(ch);
          emit(it != map.end() ? it->second : unk_id, ch);
        }
      }
      break;
    }
    start = end;
  }
  return static_cast<int32_t>(ids.size() - first);
}

}  // namespace orvikasr::core_wordpiece
