/*
 * Turns text into vocabulary ids and back for byte-level BPE. encode_words cuts raw text at
 * blanks, rewrites each byte as a code point and hands every word to encode_word, which merges
 * pieces and looks them up. qwen_pretokenize only cuts raw text, so its pieces must go through the
 * byte encoder before encode_word can take them. detokenize goes the other way, one token at a
 * time through token_to_bytes. The byte tables are the only shared state and do not change once
 * built.
 */
#include "core/text/bpe.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <mutex>

namespace orvikasr {

namespace core_bpe {
namespace {

struct Tables {
  std::vector<int32_t> enc;
  std::unordered_map<int32_t, uint8_t> dec;
};

// C++ runs the initializer of a local static once even when several threads arrive together, so
// the returned references need no lock and stay valid until the program ends.
const Tables& tables() {
  static const Tables t = [] {
    Tables r;
    r.enc.assign(256, 0);
    int32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      // Bytes in these ranges keep their value; the other 68 are numbered from 256 in byte order.
      // Line feed (10) becomes 266 and space (32) becomes 288, which is U+0120.
      const bool self = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      r.enc[static_cast<size_t>(b)] = self ? b : next++;
    }
    r.dec.max_load_factor(1.0f);
    r.dec.reserve(256);
    // The inverse loses nothing: kept values lie below 256 and assigned ones start at 256, so no
    // two bytes share a code point.
    for (int b = 0; b < 256; ++b) r.dec[r.enc[static_cast<size_t>(b)]] = static_cast<uint8_t>(b);
    return r;
  }();
  return t;
}

// Length of the UTF-8 character starting at s[i] by its lead byte; a lead
// byte that claims more bytes than remain, or any other byte, counts as one.
size_t char_len(const std::string& s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = 1;
  if ((c & 0xE0) == 0xC0)
    n = 2;
  else if ((c & 0xF0) == 0xE0)
    n = 3;
  else if ((c & 0xF8) == 0xF0)
    n = 4;
  return i + n <= s.size() ? n : 1;
}

std::vector<std::string> split_chars(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = char_len(s, i);
    out.emplace_back(s, i, n);
    i += n;
  }
  return out;
}

bool is_letter(unsigned char c) { return std::isalpha(c) != 0 || c >= 0x80; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_break(unsigned char c) { return c == '\r' || c == '\n'; }

}  // namespace

const std::vector<int32_t>& byte_encoder() { return tables().enc; }
const std::unordered_map<int32_t, uint8_t>& byte_decoder() { return tables().dec; }

// Each round joins the pair with the lowest rank, the leftmost one on a tie because of the strict
// comparison. With "l o" at rank 0 and "lo w" at rank 1, the pieces l, o, w become lo, w and then
// low.
void encode_word(const Vocab& vocab, const Merges& merges, const std::string& word, std::vector<int32_t>& out) {
  if (word.empty()) return;
  std::vector<std::string> pieces = split_chars(word);
  if (!merges.empty()) {
    // Every merge removes one piece, so n pieces allow at most n - 1 merges and this bound never
    // ends the loop early.
    const size_t max_rounds = pieces.size();
    std::string key;
    for (size_t round = 0; round < max_rounds && pieces.size() >= 2; ++round) {
      int32_t best_rank = INT32_MAX;
      size_t best = 0;
      for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        // The space is an unambiguous separator, since the byte encoder turns byte 32 into another
        // code point.
        key.assign(pieces[i]).append(" ").append(pieces[i + 1]);
        auto it = merges.find(key);
        if (it != merges.end() && it->second < best_rank) {
          best_rank = it->second;
          best = i;
        }
      }
      if (best_rank == INT32_MAX) break;
      pieces[best] += pieces[best + 1];
      pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
  }
  for (const std::string& p : pieces) {
    auto it = vocab.find(p);
    if (it != vocab.end()) {
      out.push_back(it->second);
      continue;
    }
    // A merged piece that is not in the vocabulary falls back to its single characters; those that
    // are missing too add nothing to the output.
    for (const std::string& c : split_chars(p)) {
      auto ci = vocab.find(c);
      if (ci != vocab.end()) out.push_back(ci->second);
    }
  }
}

std::vector<int32_t> encode_words(const Vocab& vocab, const Merges& merges, const std::string& text) {
  std::vector<int32_t> ids;
  const auto& enc = byte_encoder();
  auto sep = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  bool first = true;
  size_t i = 0;
  std::string word;
  while (i < text.size()) {
    while (i < text.size() && sep(text[i])) ++i;
    if (i >= text.size()) break;
    size_t j = i;
    while (j < text.size() && !sep(text[j])) ++j;
    word.clear();
    // Only the order of words counts, not the blanks seen: "  a   b" gives "a" without a space and
    // "b" with exactly one.
    if (!first) append_utf8(word, static_cast<uint32_t>(enc[' ']));
    // The cast to unsigned char keeps the index within 0 to 255; where char is signed, bytes from
    // 0x80 up would otherwise index below the table.
    for (size_t k = i; k < j; ++k) append_utf8(word, static_cast<uint32_t>(enc[static_cast<unsigned char>(text[k])]));
    encode_word(vocab, merges, word, ids);
    first = false;
    i = j;
  }
  return ids;
}

std::vector<std::string> qwen_pretokenize(const std::string& text) {
  static const char* const kContractions[] = {"'s", "'t", "'re", "'ve", "'m", "'ll", "'d"};
  std::vector<std::string> out;
  const size_t n = text.size();
  auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  size_t p = 0;
  while (p < n) {
    const unsigned char c = at(p);
    size_t end = p;

    // 1. Contractions, case-insensitive.
    if (c == '\'' && p + 1 < n) {
      // No entry is a prefix of another, so their order does not matter. What follows a match is
      // not looked at: "'sir" gives "'s" and "ir".
      for (const char* con : kContractions) {
        const size_t len = std::strlen(con);
        if (p + len > n) continue;
        bool eq = true;
        for (size_t k = 0; k < len && eq; ++k) eq = std::tolower(at(p + k)) == static_cast<unsigned char>(con[k]);
        if (eq) {
          end = p + len;
          break;
        }
      }
    }
    // 2. Letters, with one optional leading byte that is no break, letter or digit.
    if (end == p) {
      // The optional byte may be a space or punctuation, so " you" and "!yes" each stay one piece.
      // If no letter follows it, end stays at p and the later rules decide.
      const size_t q = (is_break(c) || is_letter(c) || is_digit(c)) ? p : p + 1;
      if (q < n && is_letter(at(q))) {
        size_t e = q;
        while (e < n && is_letter(at(e))) ++e;
        end = e;
      }
    }
    // 3. One digit.
    if (end == p && is_digit(c)) end = p + 1;
    // 4. Punctuation run (optionally after one space) and trailing line breaks.
    if (end == p) {
      const size_t s = c == ' ' ? p + 1 : p;
      size_t e = s;
      while (e < n && !is_space(at(e)) && !is_letter(at(e)) && !is_digit(at(e))) ++e;
      // A lone space leaves e == s and falls through. Otherwise the line breaks join the run, so
      // "?!" followed by two line feeds is one piece.
      if (e > s) {
        while (e < n && is_break(at(e))) ++e;
        end = e;
      }
    }
    // 5. White space ending in line breaks.
    if (end == p) {
      // The first loop stops at a line break, so two spaces, a line feed and " x" are cut after
      // the line feed, which leaves " x" whole for rule 2.
      size_t e = p;
      while (e < n && is_space(at(e)) && !is_break(at(e))) ++e;
      if (e < n && is_break(at(e))) {
        while (e < n && is_break(at(e))) ++e;
        end = e;
      }
    }
    // 6. A run of white space.
    if (end == p && is_space(c)) {
      size_t e = p;
      while (e < n && is_space(at(e))) ++e;
      end = e;
    }
    // 7. Anything else: one byte.
    if (end == p) end = p + 1;
    out.emplace_back(text, p, end - p);
    p = end;
  }
  return out;
}

std::string token_to_bytes(const std::string& token) {
  const auto& dec = byte_decoder();
  std::string out;
  const size_t n = token.size();
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(token[i]);
    uint32_t cp = 0;
    size_t len = 0;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      ++i;  // stray continuation byte
      continue;
    }
    if (i + len > n) {
      ++i;  // lead byte without enough bytes after it
      continue;
    }
    // Each following byte adds six bits: C4 A0 gives (0x04 << 6) | 0x20 = 0x120, the code point
    // that stands for a space.
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(token[i + k]) & 0x3F);
    i += len;
    auto it = dec.find(static_cast<int32_t>(cp));
    // Code points that stand for no byte are dropped, even a literal space, because the table
    // holds 288 for it and not 32.
    if (it != dec.end()) out += static_cast<char>(it->second);
  }
  return out;
}

std::string detokenize(const std::vector<std::string>& vocab, const int32_t* ids, size_t n) {
  std::string out;
  if (ids == nullptr) return out;
  out.reserve(n * 4);
  for (size_t i = 0; i < n; ++i) {
    const int32_t id = ids[i];
    if (id < 0 || static_cast<size_t>(id) >= vocab.size()) continue;
    // One token may hold only part of a UTF-8 character; appending raw bytes lets the next token
    // complete it, so the result should be judged as a whole and not per token.
    out += token_to_bytes(vocab[static_cast<size_t>(id)]);
  }
  return out;
}

}  // namespace core_bpe

}  // namespace orvikasr
