// SentencePiece-style tokenization (see core_spm.h).
#include "core/text/spm.h"

#include <algorithm>
#include <limits>

#include "core/text/wordpiece.h"

namespace orvikasr::core_spm {

namespace {

// kUnset marks a position that no path has reached. viterbi counts a position as reached only
// above kReachable, which lies halfway between that mark and zero.
constexpr double kUnset = -1e30;
constexpr double kReachable = -5e29;

// True for bytes of the form 10xxxxxx; the searches use it to avoid cutting inside a UTF-8
// character.
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// An id without a score counts as 0.0. With no scores at all, paths free of unknown characters
// tie, and the strict comparison in viterbi keeps the one found first.
double score_of(const std::vector<float>* scores, int32_t id) {
  if (scores == nullptr || id < 0 || static_cast<size_t>(id) >= scores->size()) return 0.0;
  return (*scores)[static_cast<size_t>(id)];
}

size_t char_len_at(const std::string& s, size_t i) {
  return std::min(core_wordpiece::utf8_length(static_cast<unsigned char>(s[i])), s.size() - i);
}

// The longest span from `pos` that the map holds (trying the whole rest
// first, one character less each time); 0 when none.
size_t longest_match(const Vocab& v, const std::string& s, size_t pos, size_t end, int32_t& id, bool non_negative) {
  size_t e = end;
  while (e > pos) {
    auto it = v.map->find(s.substr(pos, e - pos));
    // With non_negative set, a span with a negative id is passed over and shorter spans are still
    // tried.
    if (it != v.map->end() && (!non_negative || it->second >= 0)) {
      id = it->second;
      return e - pos;
    }
    // One byte less may land inside a character, so the end moves back until s[e] starts one. For
    // "aé" (three bytes) the tries are "aé" and then "a".
    --e;
    while (e > pos && continuation(static_cast<unsigned char>(s[e]))) --e;
  }
  return 0;
}

}  // namespace

std::string marks_to_spaces(const char* bytes, size_t n) {
  std::string out;
  if (bytes == nullptr) return out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (i + 2 < n && static_cast<unsigned char>(bytes[i]) == 0xE2 && static_cast<unsigned char>(bytes[i + 1]) == 0x96 &&
        static_cast<unsigned char>(bytes[i + 2]) == 0x81) {
      out += ' ';
      // These two steps and the loop's own ++i together pass the three bytes of the mark.
      i += 2;
    } else {
      out += bytes[i];
    }
  }
  return out;
}

std::string join_words(const std::string& text) {
  std::string out;
  for (const std::string& w : core_wordpiece::split_plain(text)) {
    out += kWordMark;
    out += w;
  }
  return out;
}

bool viterbi(const Vocab& v, const std::string& s, std::vector<int32_t>& ids) {
  ids.clear();
  const size_t n = s.size();
  if (n == 0) return true;
  // For the first e bytes, best[e] is the highest score found, from[e] the start of the last piece
  // and tok[e] its id. Ends are visited in ascending order, so best[st] is final by the time a
  // longer prefix builds on it.
  std::vector<double> best(n + 1, kUnset);
  std::vector<int64_t> from(n + 1, -1);
  std::vector<int32_t> tok(n + 1, -1);
  best[0] = 0.0;
  const size_t limit = v.max_piece_bytes > 0 ? static_cast<size_t>(v.max_piece_bytes) : 0;
  for (size_t e = 1; e <= n; ++e) {
    if (e < n && continuation(static_cast<unsigned char>(s[e]))) continue;
    // With a limit of 8 and e = 20, lo is 12 and the loop below visits the starts 19 down to 12.
    // The guard for limit >= e keeps the unsigned subtraction from wrapping.
    const size_t lo = (limit == 0 || limit >= e) ? 0 : e - limit;
    for (size_t st = e; st-- > lo;) {
      if (st > 0 && continuation(static_cast<unsigned char>(s[st]))) continue;
      if (!(best[st] > kReachable)) continue;
      auto it = v.map->find(s.substr(st, e - st));
      if (it == v.map->end()) continue;
      const double cand = best[st] + score_of(v.scores, it->second);
      // Starts run from near to far, so on equal scores the shorter last piece stays.
      if (cand > best[e]) {
        best[e] = cand;
        from[e] = static_cast<int64_t>(st);
        tok[e] = it->second;
      }
    }
    // Only an end that no piece reaches gets an unknown: its last character is taken alone, 10000
    // below the prefix before it. The cost adds up along a path, which steers the search away from
    // unknowns wherever known pieces offer another way.
    if (!(best[e] > kReachable)) {
      size_t st = e - 1;
      while (st > 0 && continuation(static_cast<unsigned char>(s[st]))) --st;
      if (best[st] > kReachable) {
        best[e] = best[st] - 10000.0;
        from[e] = static_cast<int64_t>(st);
        tok[e] = v.unk_id;
      }
    }
  }
  if (!(best[n] > kReachable)) return false;
  // from[p] lies below p, so the walk ends at 0. It yields the ids last to first, hence the
  // reversal.
  for (int64_t p = static_cast<int64_t>(n); p > 0;) {
    if (from[static_cast<size_t>(p)] < 0) {
      ids.clear();
      return false;
    }
    ids.push_back(tok[static_cast<size_t>(p)]);
    p = from[static_cast<size_t>(p)];
  }
  std::reverse(ids.begin(), ids.end());
  return true;
}

std::vector<int32_t> greedy_words(const Vocab& v, const std::string& text) {
  std::vector<int32_t> ids;
  for (const std::string& w : core_wordpiece::split_plain(text)) {
    const std::string word = kWordMark + w;
    size_t pos = 0;
    while (pos < word.size()) {
      int32_t id = 0;
      // Negative ids are accepted here, unlike in greedy_string.
      const size_t len = longest_match(v, word, pos, word.size(), id, false);
      if (len == 0) {
        ids.push_back(v.unk_id);
        break;
      }
      ids.push_back(id);
      pos += len;
    }
  }
  return ids;
}

std::vector<int32_t> greedy_string(const Vocab& v, const std::string& s) {
  std::vector<int32_t> ids;
  size_t pos = 0;
  while (pos < s.size()) {
    int32_t id = 0;
    const size_t len = longest_match(v, s, pos, s.size(), id, true);
    if (len == 0) {
      ids.push_back(v.unk_id);
      // Skipping the whole character gives one unknown id for it, not one for each of its bytes.
      pos += char_len_at(s, pos);
      continue;
    }
    ids.push_back(id);
    pos += len;
  }
  return ids;
}

std::string normalize(const std::string& text) {
  std::string out = kWordMark;
  for (char c : text) {
    // Each blank gets its own mark, so runs are not collapsed: "a  b" becomes "▁a▁▁b". A carriage
    // return is kept as it is.
    if (c == ' ' || c == '\t' || c == '\n') {
      out += kWordMark;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<int32_t> encode_unigram(const PieceMap& map, const std::vector<float>& scores, int32_t unk_id,
                                    const std::string& text) {
  std::vector<int32_t> out;
  if (text.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max()) - 4) return out;
  const std::string s = normalize(text);
  const size_t n = s.size();
  std::vector<double> best(n + 1, kUnset);
  std::vector<int32_t> tok(n + 1, -1);
  std::vector<int64_t> back(n + 1, -1);
  best[0] = 0.0;
  // Where viterbi looks back from each end, this search pushes scores forward from each start.
  // Pieces only lead to higher positions, so best[i] is final when i is visited.
  for (size_t i = 0; i < n; ++i) {
    if (!(best[i] > kUnset)) continue;
    const size_t hi = std::min(i + 64, n);
    for (size_t j = i + 1; j <= hi; ++j) {
      if (j < n && continuation(static_cast<unsigned char>(s[j]))) continue;
      auto it = map.find(s.substr(i, j - i));
      if (it == map.end()) continue;
      const double cand = best[i] + score_of(&scores, it->second);
      if (cand > best[j]) {
        best[j] = cand;
        tok[j] = it->second;
        back[j] = static_cast<int64_t>(i);
      }
    }
    const size_t u = std::min(core_wordpiece::utf8_length(static_cast<unsigned char>(s[i])), n - i);
    // The unknown step competes even where a known piece fits, so a known way over the same
    // character that costs more than 100 loses to it.
    if (best[i] - 100.0 > best[i + u]) {
      best[i + u] = best[i] - 100.0;
      tok[i + u] = unk_id;
      back[i + u] = static_cast<int64_t>(i);
    }
  }
  std::vector<int32_t> rev;
  // An end that was never reached still has tok -1, which gives an empty result.
  for (int64_t p = static_cast<int64_t>(n); p >= 0 && tok[static_cast<size_t>(p)] >= 0;) {
    rev.push_back(tok[static_cast<size_t>(p)]);
    p = back[static_cast<size_t>(p)];
    if (p <= 0) break;
  }
  std::reverse(rev.begin(), rev.end());
  for (int32_t id : rev) {
    // Runs can be collapsed only now that the order is final: with unknown id 0, the ids 5, 0, 0,
    // 7 become 5, 0, 7.
    if (id == unk_id && !out.empty() && out.back() == unk_id) continue;
    out.push_back(id);
  }
  return out;
}

std::vector<int32_t> encode_bpe(const PieceMap& map, const std::vector<float>& scores, int32_t unk_id,
                                const std::string& text) {
  std::vector<int32_t> out;
  if (text.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max()) - 4) return out;
  const std::string s = normalize(text);
  std::vector<std::string> sym;
  for (size_t i = 0; i < s.size();) {
    const size_t len = char_len_at(s, i);
    sym.push_back(s.substr(i, len));
    i += len;
  }
  // A merge shortens the list by one, so the loop runs out of pairs before it runs out of rounds.
  const size_t rounds = sym.size() * 2;
  for (size_t r = 0; r < rounds && sym.size() > 1; ++r) {
    double best = kUnset;
    size_t at = sym.size();
    for (size_t k = 0; k + 1 < sym.size(); ++k) {
      auto it = map.find(sym[k] + sym[k + 1]);
      if (it == map.end()) continue;
      const int32_t id = it->second;
      // Unlike score_of, a missing score here means "never merge". With an empty score list no
      // pair is joined and each character is looked up by itself.
      const double sc = (id >= 0 && static_cast<size_t>(id) < scores.size()) ? scores[static_cast<size_t>(id)] : kUnset;
      if (sc > best) {
        best = sc;
        at = k;
      }
    }
    if (at == sym.size() || !(best > kUnset)) break;
    sym[at] += sym[at + 1];
    sym.erase(sym.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
  for (const std::string& p : sym) {
    auto it = map.find(p);
    // Neighbouring unknown symbols each add their own id here; encode_unigram merges them.
    out.push_back(it != map.end() ? it->second : unk_id);
  }
  return out;
}

std::vector<int32_t> encode_fallback(const PieceMap& map, const std::vector<float>& scores, int32_t end_id,
                                     int32_t unk_id, const std::string& text) {
  std::vector<int32_t> ids;
  if (map.empty()) return ids;
  const std::string s = " " + text;
  const size_t n = s.size();
  size_t longest = 0;
  // The longest key bounds the spans tried at each position, since a longer one could not be in
  // the map.
  for (const auto& kv : map) longest = std::max(longest, kv.first.size());
  auto lookup = [&](size_t p, size_t len, int32_t& id) {
    auto it = map.find(s.substr(p, len));
    if (it == map.end()) return false;
    id = it->second;
    return true;
  };
  if (scores.empty()) {
    for (size_t p = 0; p < n;) {
      // This search counts bytes, not characters: a two-byte character whose bytes match nothing
      // gives two unknown ids.
      size_t len = std::min(longest, n - p);
      int32_t id = unk_id;
      for (; len > 0; --len) {
        if (lookup(p, len, id)) break;
      }
      if (len == 0) {
        ids.push_back(unk_id);
        ++p;
      } else {
        ids.push_back(id);
        p += len;
      }
    }
  } else {
    std::vector<double> best(n + 1, kUnset);
    std::vector<size_t> step(n + 1, 0);
    best[0] = 0.0;
    for (size_t p = 0; p < n; ++p) {
      if (best[p] == kUnset) continue;
      for (size_t len = 1; len <= std::min(longest, n - p); ++len) {
        int32_t id = 0;
        if (!lookup(p, len, id)) continue;
        const double cand = best[p] + score_of(&scores, id);
        if (cand > best[p + len]) {
          best[p + len] = cand;
          step[p + len] = len;
        }
      }
      // All starts up to p have been tried, so kUnset here means that no known piece ends at p +
      // 1. The one-byte step then keeps the chain unbroken, so the end is reachable for every
      // text.
      if (best[p + 1] == kUnset) {
        best[p + 1] = best[p] - 100.0;
        step[p + 1] = 1;
      }
    }
    std::vector<size_t> lens;
    for (size_t p = n; p > 0 && step[p] > 0; p -= step[p]) lens.push_back(step[p]);
    std::reverse(lens.begin(), lens.end());
    size_t p = 0;
    for (size_t len : lens) {
      // Only lengths were recorded, so each span is looked up again; a step taken as unknown finds
      // nothing and gives unk_id.
      int32_t id = unk_id;
      if (!lookup(p, len, id)) id = unk_id;
      ids.push_back(id);
      p += len;
    }
  }
  ids.push_back(end_id);
  return ids;
}

}  // namespace orvikasr::core_spm
