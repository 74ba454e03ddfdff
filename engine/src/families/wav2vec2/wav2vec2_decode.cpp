// CTC decoding of wav2vec2 logits into tokens with a probability and a
// frame span each: greedy (runs collapsed) and prefix beam search followed
// by a forward placement of the winning prefix on the frames.
#include <algorithm>
#include <cmath>
#include <vector>

#include "families/wav2vec2/wav2vec2.h"

namespace orvikasr {
namespace {

constexpr double kLogZero = -1e30;

double logsum(double a, double b) {
  if (a == kLogZero) return b;
  if (b == kLogZero) return a;
  const double m = std::max(a, b);
  return m + std::log(std::exp(a - m) + std::exp(b - m));
}

int32_t argmax(const float* row, int32_t V) {
  int32_t best = 0;
  for (int32_t v = 1; v < V; ++v) {
    if (row[v] > row[best]) best = v;
  }
  return best;
}

// Probability of token `id` in a row: 1 / sum exp(logit_v - logit_id).
float prob_of(const float* row, int32_t V, int32_t id) {
  double s = 0.0;
  for (int32_t v = 0; v < V; ++v) s += std::exp(static_cast<double>(row[v]) - row[id]);
  return static_cast<float>(1.0 / s);
}

std::string token_text(const wav2vec2_model& m, int32_t id) {
  const std::string& t = m.tokens[static_cast<size_t>(id)];
  return t == "|" ? std::string(" ") : t;
}

bool special(const std::string& t) { return t == "<s>" || t == "</s>" || t == "<unk>"; }

struct Hyp {
  std::vector<int32_t> prefix;
  double pb = kLogZero;
  double pnb = kLogZero;
  double score() const { return logsum(pb, pnb); }
};

Hyp& find_or_add(std::vector<Hyp>& list, const std::vector<int32_t>& prefix) {
  for (Hyp& h : list) {
    if (h.prefix == prefix) return h;
  }
  list.push_back({prefix, kLogZero, kLogZero});
  return list.back();
}

}  // namespace

std::vector<wav2vec2_decoded_token> wav2vec2_greedy_decode_with_probs(const wav2vec2_model& m, const float* logits,
                                                                      int T) {
  std::vector<wav2vec2_decoded_token> out;
  const int32_t V = m.vocab_size;
  if (logits == nullptr || T <= 0 || V <= 0) return out;
  out.reserve(static_cast<size_t>(T / 2));
  const auto vocab = static_cast<int32_t>(m.tokens.size());
  int t = 0;
  while (t < T) {
    const float* row = logits + static_cast<int64_t>(t) * V;
    const int32_t id = argmax(row, V);
    const float p = prob_of(row, V, id);
    int e = t;
    while (e + 1 < T && argmax(logits + static_cast<int64_t>(e + 1) * V, V) == id) ++e;
    if (id != m.pad_token_id && id < vocab && !special(m.tokens[static_cast<size_t>(id)])) {
      out.push_back({token_text(m, id), id, p, t, e});
    }
    t = e + 1;
  }
  return out;
}

std::vector<wav2vec2_decoded_token> wav2vec2_beam_decode_with_probs(const wav2vec2_model& m, const float* logits, int T,
                                                                    int beam_width, float prune_margin) {
  std::vector<wav2vec2_decoded_token> out;
  const int32_t V = m.vocab_size;
  if (logits == nullptr || T <= 0 || V <= 0) return out;
  const int32_t blank = m.pad_token_id;
  std::vector<float> lp(static_cast<size_t>(T) * static_cast<size_t>(V));
  for (int t = 0; t < T; ++t) {
    const float* row = logits + static_cast<int64_t>(t) * V;
    const float mx = row[argmax(row, V)];
    double s = 0.0;
    for (int32_t v = 0; v < V; ++v) s += std::exp(static_cast<double>(row[v]) - mx);
    const double lse = mx + std::log(s);
    for (int32_t v = 0; v < V; ++v) lp[static_cast<size_t>(t) * V + v] = static_cast<float>(row[v] - lse);
  }
  std::vector<Hyp> hyps = {{{}, 0.0, kLogZero}};
  for (int t = 0; t < T && !hyps.empty(); ++t) {
    const float* l = lp.data() + static_cast<size_t>(t) * V;
    std::vector<Hyp> cand;
    cand.reserve(hyps.size() * static_cast<size_t>(V));
    for (const Hyp& h : hyps) {
      const double s = h.score();
      {
        Hyp& c = find_or_add(cand, h.prefix);
        c.pb = logsum(c.pb, s + l[blank]);
      }
      for (int32_t c = 0; c < V; ++c) {
        if (c == blank) continue;
        std::vector<int32_t> ext = h.prefix;
        ext.push_back(c);
        if (!h.prefix.empty() && c == h.prefix.back()) {
          Hyp& same = find_or_add(cand, h.prefix);
          same.pnb = logsum(same.pnb, h.pnb + l[c]);
          Hyp& grown = find_or_add(cand, ext);
          grown.pnb = logsum(grown.pnb, h.pb + l[c]);
        } else {
          Hyp& grown = find_or_add(cand, ext);
          grown.pnb = logsum(grown.pnb, s + l[c]);
        }
      }
    }
    if (prune_margin > 0.0f && !cand.empty()) {
      double best = kLogZero;
      for (const Hyp& c : cand) best = std::max(best, c.score());
      std::vector<Hyp> kept;
      for (Hyp& c : cand) {
        if (!(c.score() < best - prune_margin)) kept.push_back(std::move(c));
      }
      cand.swap(kept);
    }
    if (static_cast<int64_t>(cand.size()) > std::max(beam_width, 0)) {
      // The W highest scores, best first; a later candidate displaces the
      // lowest kept one only when strictly higher.
      std::vector<Hyp> top;
      for (Hyp& c : cand) {
        if (beam_width <= 0) break;
        if (static_cast<int>(top.size()) < beam_width) {
          top.push_back(std::move(c));
        } else {
          auto low = std::min_element(top.begin(), top.end(),
                                      [](const Hyp& a, const Hyp& b) { return a.score() < b.score(); });
          if (c.score() > low->score()) *low = std::move(c);
        }
      }
      std::stable_sort(top.begin(), top.end(), [](const Hyp& a, const Hyp& b) { return a.score() > b.score(); });
      cand.swap(top);
    }
    hyps.swap(cand);
  }
  if (hyps.empty()) return out;
  const Hyp* win = &hyps[0];
  for (const Hyp& h : hyps) {
    if (h.score() > win->score()) win = &h;
  }
  const auto vocab = static_cast<int32_t>(m.tokens.size());
  int q = 0;
  for (int32_t r : win->prefix) {
    if (r < 0 || r >= V || r >= vocab || q >= T) continue;
    int j = q;
    while (j < T && argmax(logits + static_cast<int64_t>(j) * V, V) != r) ++j;
    if (j >= T) continue;
    int e = j;
    while (e + 1 < T && argmax(logits + static_cast<int64_t>(e + 1) * V, V) == r) ++e;
    std::string text;
    if (r < vocab && !special(m.tokens[static_cast<size_t>(r)])) text = token_text(m, r);
    out.push_back({std::move(text), r, prob_of(logits + static_cast<int64_t>(j) * V, V, r), j, e});
    q = e + 1;
  }
  return out;
}

}  // namespace orvikasr
