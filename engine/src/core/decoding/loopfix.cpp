/*
 * Shortens back-to-back repeats in decoded text and detects them at the end of a token sequence.
 * Word and character repair share the same passes, which work on indices into a list of strings
 * and run from the longest n-gram down to single items; the text is then rebuilt from the indices
 * that survive. remove_word_loops drops repeated words first and then repairs each surviving word
 * by its characters. The token check stands apart: it compares ids, changes nothing and does not
 * consult the off switch.
 */
#include "core/decoding/loopfix.h"

#include <cstdlib>

#include "core/runtime/env.h"

namespace orvikasr {

namespace core_loopfix {
namespace {

bool fix_off() { return orvikasr_env::flag("ORVIKASR_NGRAM_LOOPFIX_OFF", orvikasr_env::Rule::kLeadingIntNonZero); }

// A fixed ASCII set, so the split does not depend on the locale and cannot cut inside a UTF-8
// character, whose bytes are all 0x80 or above.
bool c_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// One pass with n-gram size n and repeat limit r over `idx`.
std::vector<int32_t> pass(const std::vector<std::string>& items, const std::vector<int32_t>& idx, size_t n, size_t r) {
  std::vector<int32_t> out;
  out.reserve(idx.size());
  auto same = [&](size_t a_out, size_t b_out, size_t len) {
    // out[a_out .. a_out+len) equals out[b_out .. b_out+len)
    for (size_t k = 0; k < len; ++k) {
      if (items[static_cast<size_t>(out[a_out + k])] != items[static_cast<size_t>(out[b_out + k])]) return false;
    }
    return true;
  };
  size_t i = 0;
  while (i < idx.size()) {
    // Both sides must hold a full n-gram; this also keeps the unsigned subtraction for `tail` from
    // wrapping.
    if (out.size() >= n && idx.size() - i >= n) {
      bool eq = true;
      const size_t tail = out.size() - n;
      for (size_t k = 0; k < n && eq; ++k) {
        eq = items[static_cast<size_t>(idx[i + k])] == items[static_cast<size_t>(out[tail + k])];
      }
      if (eq) {
        // Counts the copies already at the end of `out`, stepping back n items at a time.
        size_t t = 1;
        if (out.size() >= 2 * n) {
          size_t start = tail;
          while (start >= n && same(start - n, tail, n)) {
            ++t;
            start -= n;
          }
        }
        // The incoming copy would exceed the limit, so all n items are skipped. With n = 2 and r =
        // 2, "a b a b a b" has t = 2 at i = 4 and leaves "a b a b".
        if (t >= r) {
          i += n;
          continue;
        }
      }
    }
    out.push_back(idx[i]);
    ++i;
  }
  return out;
}

std::vector<int32_t> run_passes(const std::vector<std::string>& items, int32_t max_n) {
  std::vector<int32_t> idx(items.size());
  for (size_t i = 0; i < items.size(); ++i) idx[i] = static_cast<int32_t>(i);
  // Each pass works on the survivors of the longer one before it. Six times "no" become four at n
  // = 2 and three at n = 1. A max_n below 1 keeps everything.
  for (int32_t n = max_n; n >= 1; --n) {
    idx = pass(items, idx, static_cast<size_t>(n), n == 1 ? 3 : 2);
  }
  return idx;
}

// Ideographs, kana, CJK punctuation and full-width forms count; Hangul syllables do not.
bool is_cjk(uint32_t cp) {
  return (cp >= 0x3000 && cp <= 0x303F) || (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
         (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFF01 && cp <= 0xFF9F) ||
         (cp >= 0x20000 && cp <= 0x2A6DF);
}

}  // namespace

std::vector<int32_t> keep_indices(const std::vector<std::string>& items, int32_t max_n) {
  if (fix_off()) {
    std::vector<int32_t> all(items.size());
    for (size_t i = 0; i < items.size(); ++i) all[i] = static_cast<int32_t>(i);
    return all;
  }
  return run_passes(items, max_n);
}

std::string fix_cjk_word(const std::string& word, int32_t max_n) {
  if (fix_off()) return word;
  std::vector<std::string> chars;
  size_t cjk = 0;
  const size_t n = word.size();
  for (size_t i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(word[i]);
    size_t len = 1;
    uint32_t cp = c;
    if ((c & 0xE0) == 0xC0)
      len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
      len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
      len = 4, cp = c & 0x07;
    bool valid = len > 1 && i + len <= n;
    for (size_t k = 1; valid && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(word[i + k]);
      valid = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // ASCII, a malformed sequence or one cut off by the end becomes a one-byte item, so the items
    // joined in order always give back the input bytes.
    if (!valid) {
      len = 1;
      cp = c;
    }
    if (len > 1 && is_cjk(cp)) ++cjk;
    chars.emplace_back(word, i, len);
    i += len;
  }
  // The share is tested in integers: of 8 characters, 5 CJK pass (50 >= 48) and 4 do not (40 <
  // 48).
  if (chars.size() < 8 || cjk * 10 < chars.size() * 6) return word;
  std::string out;
  out.reserve(word.size());
  for (int32_t k : run_passes(chars, max_n)) out += chars[static_cast<size_t>(k)];
  return out;
}

std::string remove_word_loops(const std::string& text, int32_t max_n) {
  std::vector<std::string> words;
  for (size_t i = 0; i < text.size();) {
    while (i < text.size() && c_space(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !c_space(static_cast<unsigned char>(text[j]))) ++j;
    // After trailing white space j equals i, and no empty word is added.
    if (j > i) words.emplace_back(text, i, j - i);
    i = j;
  }
  std::string out;
  for (int32_t k : keep_indices(words, max_n)) {
    if (!out.empty()) out += ' ';
    out += fix_cjk_word(words[static_cast<size_t>(k)], 8);
  }
  return out;
}

bool tail_repeats(const std::vector<int32_t>& tokens, int32_t min_repeats, int32_t max_period) {
  if (max_period < 1) return false;
  const int64_t n = static_cast<int64_t>(tokens.size());
  const int64_t r = min_repeats > 2 ? min_repeats : 2;
  for (int64_t p = 1; p <= max_period; ++p) {
    // Longer periods need even more tokens, so the search can end here.
    if (n < r * p) break;
    bool all = true;
    for (int64_t c = 1; c < r && all; ++c) {
      for (int64_t k = 1; k <= p; ++k) {
        // Compares the last block with the one c blocks earlier. For 5 7 9 7 9 and r = 2, period 1
        // fails (9 against 7) and period 2 matches.
        if (tokens[static_cast<size_t>(n - k)] != tokens[static_cast<size_t>(n - k - c * p)]) {
          all = false;
          break;
        }
      }
    }
    if (all) return true;
  }
  return false;
}

}  // namespace core_loopfix

}  // namespace orvikasr
