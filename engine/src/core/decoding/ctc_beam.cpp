/*
 * Turns per-frame token scores into token sequences by greedy collapse or by one of two prefix
 * beam searches. Both searches rebuild the beam on each frame: every kept prefix passes its score
 * on to itself and to its one-token extensions, contributions to the same prefix are summed in the
 * log domain, and the result is pruned. prefix_beam normalises raw logits first and finds prefixes
 * by hash through CtcNext, while nbest_topk takes log-probabilities and finds them in an ordered
 * map. The state is local to each call.
 */
#include "core/decoding/ctc_beam.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <unordered_map>

namespace orvikasr::core_ctc_beam {
namespace {

constexpr double kCtcLogZero = -1e30;

// Factoring out the larger term avoids underflow: for a = b = -1000 both plain exponentials would
// be 0, while this gives -999.31.
double ctc_logsum(double a, double b) {
  if (a == kCtcLogZero) return b;
  if (b == kCtcLogZero) return a;
  const double m = std::max(a, b);
  return m + std::log(std::exp(a - m) + std::exp(b - m));
}

struct CtcHyp {
  std::vector<int32_t> prefix;
  double pb = kCtcLogZero;
  double pnb = kCtcLogZero;
  uint64_t hash = 0;  // of the prefix, see ctc_extend
  double score() const { return ctc_logsum(pb, pnb); }
};

constexpr uint64_t kEmptyPrefix = 0x9e3779b97f4a7c15ull;

// Derives a prefix's hash from its parent's in constant time. Equal prefixes get equal hashes
// because each chain starts at kEmptyPrefix, but different prefixes may collide, so users of the
// hash also compare the tokens.
uint64_t ctc_extend(uint64_t h, int32_t token) {
  uint64_t x = h ^ (static_cast<uint64_t>(static_cast<uint32_t>(token)) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return x;
}

// The next frame's candidates in creation order, with an index by prefix
// hash beside the list, so a lookup does not scan the list.
class CtcNext {
 public:
  // The candidate whose prefix is `base` followed by `token` (none when
  // token is negative), appended with both scores at log 0 when new.
  CtcHyp& slot(const CtcHyp& base, int32_t token) {
    const uint64_t h = token < 0 ? base.hash : ctc_extend(base.hash, token);
    const size_t len = base.prefix.size() + (token < 0 ? 0 : 1);
    auto range = index_.equal_range(h);
    for (auto it = range.first; it != range.second; ++it) {
      CtcHyp& c = list_[it->second];
      // The length test comes first: it keeps std::equal inside `c.prefix` and guarantees that
      // `back()` exists when a token was given.
      if (c.prefix.size() != len || !std::equal(base.prefix.begin(), base.prefix.end(), c.prefix.begin())) continue;
      if (token < 0 || c.prefix.back() == token) return c;
    }
    CtcHyp c;
    c.prefix.reserve(len);
    c.prefix = base.prefix;
    if (token >= 0) c.prefix.push_back(token);
    c.hash = h;
    // Stores a position rather than a pointer, since `list_` may reallocate as it grows. It must
    // run before the push_back, while size() is still the new entry's index.
    index_.emplace(h, list_.size());
    list_.push_back(std::move(c));
    // Valid only until a later call appends, so callers finish with one slot before asking for
    // another.
    return list_.back();
  }
  // Once the caller reorders or shrinks this list, `index_` no longer matches it and slot() must
  // not be called again.
  std::vector<CtcHyp>& list() { return list_; }

 private:
  std::vector<CtcHyp> list_;
  std::unordered_multimap<uint64_t, size_t> index_;
};

int32_t ctc_argmax(const float* row, int32_t V) {
  int32_t best = 0;
  for (int32_t v = 1; v < V; ++v) {
    if (row[v] > row[best]) best = v;
  }
  return best;
}

}  // namespace

std::vector<int32_t> prefix_beam(const float* logits, int32_t T, int32_t V, int32_t blank, const Config& cfg) {
  if (logits == nullptr || T <= 0 || V <= 0) return {};
  const int32_t width = cfg.width;
  std::vector<float> lp(static_cast<size_t>(T) * static_cast<size_t>(V));
  for (int32_t t = 0; t < T; ++t) {
    const float* row = logits + static_cast<int64_t>(t) * V;
    const float mx = row[ctc_argmax(row, V)];
    double s = 0.0;
    for (int32_t v = 0; v < V; ++v) s += std::exp(static_cast<double>(row[v]) - mx);
    const double lse = mx + std::log(s);
    for (int32_t v = 0; v < V; ++v) lp[static_cast<size_t>(t) * V + v] = static_cast<float>(row[v] - lse);
  }
  std::vector<CtcHyp> hyps(1);
  // The empty prefix starts with probability 1, as if a blank preceded the first frame.
  hyps[0].pb = 0.0;
  hyps[0].hash = kEmptyPrefix;
  for (int32_t t = 0; t < T && !hyps.empty(); ++t) {
    const float* l = lp.data() + static_cast<size_t>(t) * V;
    // Whether hyps[i] followed by token c is itself one of the beam's prefixes.
    auto in_beam = [&](const CtcHyp& h, int32_t c) {
      const uint64_t key = ctc_extend(h.hash, c);
      for (const CtcHyp& o : hyps) {
        if (o.hash == key && o.prefix.size() == h.prefix.size() + 1 && o.prefix.back() == c &&
            std::equal(h.prefix.begin(), h.prefix.end(), o.prefix.begin())) {
          return true;
        }
      }
      return false;
    };
    // With a margin, an extension that is not one of the beam's prefixes
    // gets exactly one contribution, so it can be judged before it is made:
    // the frame's best total comes first (the beam's own prefixes
    // accumulated in the loop's order, the other extensions as they are),
    // and an extension the margin would drop is never created. The list
    // keeps the same survivors in the same order.
    double skip_below = -std::numeric_limits<double>::infinity();
    if (cfg.margin > 0.0f) {
      CtcNext own;
      double best = kCtcLogZero;
      for (const CtcHyp& h : hyps) {
        const double s = h.score();
        {
          CtcHyp& c = own.slot(h, -1);
          c.pb = ctc_logsum(c.pb, s + l[blank]);
        }
        for (int32_t c = 0; c < V; ++c) {
          if (c == blank) continue;
          const bool repeat = !h.prefix.empty() && c == h.prefix.back();
          if (repeat) {
            CtcHyp& same = own.slot(h, -1);
            same.pnb = ctc_logsum(same.pnb, h.pnb + l[c]);
          }
          const double v = repeat ? h.pb + l[c] : s + l[c];
          if (in_beam(h, c)) {
            CtcHyp& grown = own.slot(h, c);
            grown.pnb = ctc_logsum(grown.pnb, v);
          } else {
            best = std::max(best, v);
          }
        }
      }
      // Read only after the whole loop, because a prefix's total is incomplete until each beam
      // entry has contributed.
      for (const CtcHyp& c : own.list()) best = std::max(best, c.score());
      skip_below = best - cfg.margin - 1e-9;  // a hair below the cut, so rounding never drops a survivor
    }
    CtcNext next;
    for (const CtcHyp& h : hyps) {
      const double s = h.score();
      {
        // A blank leaves the prefix unchanged and may follow either ending, so the full score `s`
        // is used.
        CtcHyp& c = next.slot(h, -1);
        c.pb = ctc_logsum(c.pb, s + l[blank]);
      }
      for (int32_t c = 0; c < V; ++c) {
        if (c == blank) continue;
        // A repeated token has two readings. With prefix [7], pb = -2, pnb = -1 and l[7] = -0.5,
        // holding the token gives [7] a pnb term of -1.5, and starting a new one after a blank
        // gives [7, 7] a term of -2.5.
        if (!h.prefix.empty() && c == h.prefix.back()) {
          CtcHyp& same = next.slot(h, -1);
          same.pnb = ctc_logsum(same.pnb, h.pnb + l[c]);
          const double v = h.pb + l[c];
          // Prefixes already in the beam are exempt, since they can collect several contributions
          // and even a small one belongs in their total. Without a margin `skip_below` is minus
          // infinity and nothing is skipped.
          if (v < skip_below && !in_beam(h, c)) continue;
          CtcHyp& grown = next.slot(h, c);
          grown.pnb = ctc_logsum(grown.pnb, v);
        } else {
          const double v = s + l[c];
          if (v < skip_below && !in_beam(h, c)) continue;
          CtcHyp& grown = next.slot(h, c);
          grown.pnb = ctc_logsum(grown.pnb, v);
        }
      }
    }
    std::vector<CtcHyp>& cand = next.list();
    if (cfg.margin > 0.0f && !cand.empty()) {
      double best = kCtcLogZero;
      for (const CtcHyp& c : cand) best = std::max(best, c.score());
      std::vector<CtcHyp> kept;
      for (CtcHyp& c : cand) {
        // A score exactly on the cut stays: with best -1 and margin 5, -6 is kept and -6.1
        // dropped. Survivors keep their order, which the tie rule below relies on.
        if (!(c.score() < best - cfg.margin)) kept.push_back(std::move(c));
      }
      cand.swap(kept);
    }
    // A width of zero or less empties the beam here, which ends the frame loop and returns an
    // empty result.
    if (static_cast<int64_t>(cand.size()) > std::max(width, 0)) {
      if (cfg.ties == Ties::kPartialSort) {
        std::partial_sort(cand.begin(), cand.begin() + std::max(width, 0), cand.end(),
                          [](const CtcHyp& a, const CtcHyp& b) { return a.score() > b.score(); });
        cand.resize(static_cast<size_t>(std::max(width, 0)));
      } else {
        // The W highest scores, best first; a later candidate displaces the
        // lowest kept one only when strictly higher.
        std::vector<CtcHyp> top;
        for (CtcHyp& c : cand) {
          if (width <= 0) break;
          if (static_cast<int32_t>(top.size()) < width) {
            top.push_back(std::move(c));
          } else {
            // With width 2 and scores -3, -1, -2, -3, the third replaces the first, the fourth is
            // not higher than -2, and the sort leaves -1, -2.
            auto low = std::min_element(top.begin(), top.end(),
                                        [](const CtcHyp& a, const CtcHyp& b) { return a.score() < b.score(); });
            if (c.score() > low->score()) *low = std::move(c);
          }
        }
        std::stable_sort(top.begin(), top.end(),
                         [](const CtcHyp& a, const CtcHyp& b) { return a.score() > b.score(); });
        cand.swap(top);
      }
    }
    hyps.swap(cand);
  }
  if (hyps.empty()) return {};
  const CtcHyp* win = &hyps[0];
  // The scan is needed because a beam that never exceeded the width is still in creation order,
  // not sorted by score.
  for (const CtcHyp& h : hyps) {
    if (h.score() > win->score()) win = &h;
  }
  return win->prefix;
}

namespace {

// Log-addition with -inf as log 0.
double log_add(double a, double b) {
  constexpr double kNegInf = -std::numeric_limits<double>::infinity();
  // These returns also prevent NaN: with both inputs at minus infinity, `a - m` would be
  // undefined.
  if (a == kNegInf) return b;
  if (b == kNegInf) return a;
  const double m = std::max(a, b);
  return m + std::log(std::exp(a - m) + std::exp(b - m));
}

struct TopkHyp {
  std::vector<int32_t> prefix;
  double pb;
  double pnb;
  double total() const { return log_add(pb, pnb); }
};

}  // namespace

std::vector<Scored> nbest_topk(const float* log_probs, int32_t T, int32_t V, int32_t blank, int32_t width) {
  constexpr double kNegInf = -std::numeric_limits<double>::infinity();
  // T = 0 is allowed and returns the starting beam, one empty prefix with score 0.
  if (log_probs == nullptr || T < 0 || V <= 0 || width < 1) return {};
  const int32_t K = std::min(width, V);
  std::vector<TopkHyp> beam{{{}, 0.0, kNegInf}};
  std::vector<int32_t> ids(static_cast<size_t>(V));
  for (int32_t t = 0; t < T; ++t) {
    const float* r = log_probs + static_cast<size_t>(t) * static_cast<size_t>(V);
    std::iota(ids.begin(), ids.end(), 0);
    std::partial_sort(ids.begin(), ids.begin() + K, ids.end(), [r](int32_t a, int32_t b) {
      return r[a] > r[b] || (r[a] == r[b] && a < b);
    });
    std::vector<TopkHyp> next;
    // Maps a prefix to its position in `next`; positions survive the vector's growth, references
    // do not.
    std::map<std::vector<int32_t>, size_t> where;
    auto entry = [&](const std::vector<int32_t>& p) -> TopkHyp& {
      auto it = where.find(p);
      if (it == where.end()) {
        it = where.emplace(p, next.size()).first;
        next.push_back({p, kNegInf, kNegInf});
      }
      return next[it->second];
    };
    // Tokens form the outer loop, so creation order follows token rank first, and that order
    // settles equal totals in the stable sort below.
    for (int32_t k = 0; k < K; ++k) {
      const int32_t c = ids[static_cast<size_t>(k)];
      const double p = r[c];
      for (const TopkHyp& h : beam) {
        // A blank outside the K most likely tokens adds nothing on this frame, so a prefix then
        // survives unchanged only by repeating its last token.
        if (c == blank) {
          TopkHyp& e = entry(h.prefix);
          e.pb = log_add(e.pb, h.total() + p);
        } else if (!h.prefix.empty() && h.prefix.back() == c) {
          {
            TopkHyp& e = entry(h.prefix);
            e.pnb = log_add(e.pnb, h.pnb + p);
          }
          std::vector<int32_t> grown = h.prefix;
          grown.push_back(c);
          TopkHyp& e = entry(grown);
          e.pnb = log_add(e.pnb, h.pb + p);
        } else {
          std::vector<int32_t> grown = h.prefix;
          grown.push_back(c);
          TopkHyp& e = entry(grown);
          e.pnb = log_add(e.pnb, h.total() + p);
        }
      }
    }
    std::stable_sort(next.begin(), next.end(),
                     [](const TopkHyp& a, const TopkHyp& b) { return a.total() > b.total(); });
    if (static_cast<int32_t>(next.size()) > K) next.resize(static_cast<size_t>(K));
    beam.swap(next);
  }
  std::vector<Scored> out;
  out.reserve(beam.size());
  // total() reads only the two scores, so moving the prefix out first does not affect it.
  for (TopkHyp& h : beam) out.push_back({std::move(h.prefix), h.total()});
  return out;
}

std::vector<int32_t> greedy(const float* logits, int32_t T, int32_t V, int32_t blank) {
  std::vector<int32_t> ids;
  GreedyCollapse collapse(blank);
  for (int32_t t = 0; t < T; ++t) {
    const float* row = logits + static_cast<size_t>(t) * static_cast<size_t>(V);
    int32_t best = 0;
    for (int32_t v = 1; v < V; ++v) {
      if (row[v] > row[best]) best = v;
    }
    // Called on every frame, blanks included, because it also records the previous id. With blank
    // 0, best ids 5, 5, 0, 5 yield 5, 5.
    if (collapse.emits(best)) ids.push_back(best);
  }
  return ids;
}

}  // namespace orvikasr::core_ctc_beam
