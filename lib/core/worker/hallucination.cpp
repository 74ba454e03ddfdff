/*
 * Filters recognised text line by line, then judges the surviving text as a whole. A line falls
 * when it equals a known phrase, repeats itself, or mostly lists hot words. The last two tests
 * compare normalised keys, so case and punctuation do not matter.
 */
#include "core/worker/hallucination.hpp"

#include <map>
#include <set>

#include "common/text.hpp"

namespace brelvo::worker {
namespace {

// Whole-line phrases that a recogniser reads into silence.
constexpr std::string_view kPhrases[] = {
    "字幕由 Amara.org 社群提供",
    "字幕由 Amara.org 社区提供",
    "请不吝点赞 订阅 转发 打赏支持明镜与点点栏目",
    "感谢观看",
    "谢谢观看",
};

bool is_alnum(char32_t c) {
  if (c < 128) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return text::is_alphanumeric(c);
}

// Keeps letters and digits only, in lower case: "Hello!" gives "hello", and pure punctuation gives
// "", which callers drop.
std::string key_of(std::u32string_view piece) {
  std::string out;
  for (char32_t c : piece) {
    if (!is_alnum(c)) continue;
    text::append_utf8(out, c);
  }
  return text::to_lower(out);
}

// The apostrophe is among these, so "it's" counts as two tokens, "it" and "s".
bool is_word_separator(char32_t c) {
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  switch (c) {
    case U'、':
    case U'。':
    case U'！':
    case U'，':
    case U'：':
    case U'；':
    case U'？':
    case 0x2014:
    case 0x2026:
      return true;
    default:
      break;
  }
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x1680 || c == 0x3000) return true;
  if ((c >= 0x80 && c <= 0xFF) || (c >= 0x2000 && c <= 0x20FF)) return text::is_whitespace(c);
  return false;
}

template <class Sep>
std::vector<std::string> tokens(std::string_view s, Sep is_sep) {
  std::vector<std::string> out;
  const std::u32string cps = text::decode(s);
  size_t start = 0;
  // Runs one step past the end so that the last piece is closed without a separator after it.
  for (size_t i = 0; i <= cps.size(); ++i) {
    if (i == cps.size() || is_sep(cps[i])) {
      std::string k = key_of(std::u32string_view(cps).substr(start, i - start));
      if (!k.empty()) out.push_back(std::move(k));
      start = i + 1;
    }
  }
  return out;
}

// Only ASCII letters are folded; the bytes of Chinese characters must match exactly.
bool ascii_fold_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool is_repetitive_illusion(std::string_view t) {
  size_t alnum = 0;
  for (char32_t c : text::decode(t)) alnum += is_alnum(c) ? 1 : 0;
  if (alnum < 40) return false;
  const auto toks = tokens(t, is_word_separator);
  // Twelve tokens are the least that is judged. Chinese without spaces or punctuation is a single
  // token and passes.
  if (toks.size() <= 11) return false;
  std::map<std::string, size_t> counts;
  size_t top = 0;
  for (const auto& k : toks) top = std::max(top, ++counts[k]);
  const double n = static_cast<double>(toks.size());
  // One token dominates: 7 of 12 is 0.58 and counts as repetition, 6 of 12 is 0.50 and does not.
  if (static_cast<double>(top) / n >= 0.55) return true;
  // Longer text may also cycle through a few words: 4 different ones in 24 tokens is 0.17, while 5
  // is 0.21 and passes.
  return static_cast<double>(counts.size()) / n <= 0.18 && toks.size() > 23;
}

bool keep_non_illusion_line(std::string_view line, const std::vector<std::string>& hotwords) {
  if (line.empty()) return false;
  for (auto phrase : kPhrases) {
    if (ascii_fold_equal(line, phrase)) return false;
  }
  if (is_repetitive_illusion(line)) return false;
  // A set of keys, so "GPU" and "gpu" count once towards the four needed below.
  std::set<std::string> hot;
  for (const auto& h : hotwords) {
    std::string k = key_of(text::decode(h));
    if (!k.empty()) hot.insert(std::move(k));
  }
  if (hot.size() >= 4) {
    const auto list =
        tokens(line, [](char32_t c) { return c == U',' || c == U';' || c == U'、' || c == U'，' || c == U'；'; });
    if (list.size() >= 5) {
      size_t matched = 0;
      std::set<std::string> distinct;
      for (const auto& k : list) {
        if (hot.count(k)) {
          ++matched;
          distinct.insert(k);
        }
      }
      // Repeats count towards the share but not towards `distinct`. Five entries with four
      // different hot words give 0.8 and the line falls; one hot word said five times does not
      // fall here.
      if (static_cast<double>(matched) / static_cast<double>(list.size()) >= 0.55 && distinct.size() >= 4) return false;
    }
  }
  return true;
}

std::string clear_illusion_text(std::string_view t, const std::vector<std::string>& hotwords) {
  std::string out;
  bool first = true;
  size_t pos = 0;
  // The last line sets `pos` beyond the size, which ends the loop. Empty text or a final newline
  // yields one empty line, which is dropped.
  while (pos <= t.size()) {
    size_t nl = t.find('\n', pos);
    if (nl == std::string_view::npos) nl = t.size();
    std::string_view line = text::trim(t.substr(pos, nl - pos));
    if (keep_non_illusion_line(line, hotwords)) {
      if (!first) out += '\n';
      out += line;
      first = false;
    }
    pos = nl + 1;
  }
  // Catches repetition spread over lines too short to be judged alone: twenty lines of "thank you"
  // make 40 tokens with 2 different ones, a share of 0.05.
  if (is_repetitive_illusion(out)) return std::string();
  return out;
}

}  // namespace brelvo::worker
