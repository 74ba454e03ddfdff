// Token-level beam search for the autoregressive recognisers.
//
// `run_with_probs` is the plain search: the family's callback re-feeds a
// hypothesis's whole token list and returns the next logits.
// `run_with_probs_branched` keeps a snapshot of the decoder state per beam
// (for example with core_buffers::BufferSet) and decodes one token per step.
// Both return the best hypothesis's tokens and per-token probabilities; the
// family strips a trailing end-of-sequence id itself. Both run on the calling
// thread and call the family's callables synchronously.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace orvikasr {

namespace core_beam_decode {

struct Config {
  int32_t max_new_tokens = 0;    // stop once the best hypothesis holds this many tokens
  int32_t eos_id = -1;           // end id when eos_ids is empty
  std::vector<int32_t> eos_ids;  // ids that end a hypothesis
  int32_t n_vocab = 0;           // logits per step; the search does nothing when <= 0
  int32_t beam_size = 1;         // below 2 means 1
};

struct Hypothesis {
  std::vector<int32_t> tokens;
  std::vector<float> probs;
  double score = 0.0;  // sum of log-probabilities
  bool done = false;
};

struct Result {
  std::vector<int32_t> tokens;
  std::vector<float> probs;
};

namespace detail {

// The best min(k, n) entries of log_softmax(logits), best first. Keeps a
// k-entry heap in a per-thread scratch vector instead of sorting the whole
// vocabulary.
void top_k_log_softmax(const float* logits, int32_t n, int32_t k, std::vector<int32_t>& ids,
                       std::vector<double>& logprobs);

struct Candidate {
  int32_t parent = 0;
  int32_t token = 0;
  double score = 0.0;
  float prob = 0.0f;
  bool done = false;
};

inline bool is_eos(const Config& cfg, int32_t token) {
  if (cfg.eos_ids.empty()) return token == cfg.eos_id;
  return std::find(cfg.eos_ids.begin(), cfg.eos_ids.end(), token) != cfg.eos_ids.end();
}

inline int32_t first_eos(const Config& cfg) { return cfg.eos_ids.empty() ? cfg.eos_id : cfg.eos_ids.front(); }

inline int32_t width(const Config& cfg) { return cfg.beam_size < 2 ? 1 : cfg.beam_size; }

// Scores the top-k continuations of one hypothesis.
inline void expand(const Config& cfg, int32_t parent, const Hypothesis& h, const float* logits,
                   std::vector<Candidate>& cands, std::vector<int32_t>& ids, std::vector<double>& lps) {
  top_k_log_softmax(logits, cfg.n_vocab, width(cfg), ids, lps);
  for (size_t j = 0; j < ids.size(); ++j) {
    cands.push_back(
        Candidate{parent, ids[j], h.score + lps[j], static_cast<float>(std::exp(lps[j])), is_eos(cfg, ids[j])});
  }
}

inline void carry_done(const Config& cfg, int32_t parent, const Hypothesis& h, std::vector<Candidate>& cands) {
  cands.push_back(Candidate{parent, first_eos(cfg), h.score, 1.0f, true});
}

inline void select(const Config& cfg, std::vector<Candidate>& cands) {
  const size_t keep = std::min(cands.size(), static_cast<size_t>(width(cfg)));
  std::partial_sort(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(keep), cands.end(),
                    [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  cands.resize(keep);
}

inline Hypothesis child(const Config& cfg, const Hypothesis& parent, const Candidate& c) {
  Hypothesis h = parent;
  if (!c.done) {
    h.tokens.push_back(c.token);
    h.probs.push_back(c.prob);
  }
  h.score = c.score;
  h.done = c.done || is_eos(cfg, c.token);
  return h;
}

inline std::vector<Hypothesis> start(const Config& cfg, const float* first_logits) {
  std::vector<int32_t> ids;
  std::vector<double> lps;
  top_k_log_softmax(first_logits, cfg.n_vocab, width(cfg), ids, lps);
  std::vector<Hypothesis> beam;
  for (size_t j = 0; j < ids.size(); ++j) {
    Hypothesis h;
    h.tokens.push_back(ids[j]);
    h.probs.push_back(static_cast<float>(std::exp(lps[j])));
    h.score = lps[j];
    h.done = is_eos(cfg, ids[j]);
    beam.push_back(std::move(h));
  }
  return beam;
}

inline bool go_on(const Config& cfg, const std::vector<Hypothesis>& beam) {
  return !beam.empty() && !beam.front().done && static_cast<int32_t>(beam.front().tokens.size()) < cfg.max_new_tokens;
}

inline Result result_of(const std::vector<Hypothesis>& beam) {
  Result r;
  if (!beam.empty()) {
    r.tokens = beam.front().tokens;
    r.probs = beam.front().probs;
  }
  return r;
}

}  // namespace detail

// `logits_after(ctx, tokens)` feeds the whole token list after the prompt and
// returns n_vocab logits (valid until its next call), or null on failure.
template <typename Ctx, typename LogitsAfter>
Result run_with_probs(Ctx* ctx, const float* first_logits, LogitsAfter&& logits_after, const Config& cfg) {
  if (cfg.n_vocab <= 0 || first_logits == nullptr) return {};
  std::vector<Hypothesis> beam = detail::start(cfg, first_logits);
  std::vector<detail::Candidate> cands;
  std::vector<int32_t> ids;
  std::vector<double> lps;
  while (detail::go_on(cfg, beam)) {
    cands.clear();
    for (size_t i = 0; i < beam.size(); ++i) {
      Hypothesis& h = beam[i];
      if (h.done) {
        detail::carry_done(cfg, static_cast<int32_t>(i), h, cands);
        continue;
      }
      const float* logits = logits_after(ctx, h.tokens);
      if (logits == nullptr) {
        h.done = true;
        continue;
      }
      detail::expand(cfg, static_cast<int32_t>(i), h, logits, cands, ids, lps);
    }
    if (cands.empty()) break;
    detail::select(cfg, cands);
    std::vector<Hypothesis> next;
    next.reserve(cands.size());
    for (const detail::Candidate& c : cands) next.push_back(detail::child(cfg, beam[static_cast<size_t>(c.parent)], c));
    beam = std::move(next);
  }
  return detail::result_of(beam);
}

// Branched search with per-beam decoder state. The family's callables:
//   take(ctx)                -> std::shared_ptr<Snapshot>, null on failure
//   restore(ctx, snapshot)   -> bool: puts the state tensors and position back
//   step(ctx, token)         -> bool: decodes one token
//   logits(ctx)              -> const float* of n_vocab values, or null
template <typename Ctx, typename Take, typename Restore, typename Step, typename Logits>
Result run_with_probs_branched(Ctx* ctx, const float* first_logits, Take&& take, Restore&& restore, Step&& step,
                               Logits&& logits, const Config& cfg) {
  if (cfg.n_vocab <= 0 || first_logits == nullptr) return {};
  using SnapPtr = decltype(take(ctx));
  std::vector<Hypothesis> beam = detail::start(cfg, first_logits);
  std::vector<SnapPtr> snaps(beam.size(), take(ctx));
  if (!snaps.empty() && !snaps.front()) {
    for (Hypothesis& h : beam) h.done = true;  // no state to branch from
  }
  std::vector<detail::Candidate> cands;
  std::vector<SnapPtr> cand_snaps;
  std::vector<int32_t> ids;
  std::vector<double> lps;
  std::vector<float> row(static_cast<size_t>(cfg.n_vocab));
  while (detail::go_on(cfg, beam)) {
    cands.clear();
    cand_snaps.clear();
    for (size_t i = 0; i < beam.size(); ++i) {
      Hypothesis& h = beam[i];
      if (h.done) {
        detail::carry_done(cfg, static_cast<int32_t>(i), h, cands);
        cand_snaps.push_back(snaps[i]);
        continue;
      }
      const float* out = nullptr;
      if (snaps[i] && restore(ctx, *snaps[i]) && step(ctx, h.tokens.back())) out = logits(ctx);
      if (out == nullptr) {
        h.done = true;
        continue;
      }
      std::copy(out, out + cfg.n_vocab, row.begin());
      SnapPtr after = take(ctx);
      if (!after) {
        h.done = true;
        continue;
      }
      detail::expand(cfg, static_cast<int32_t>(i), h, row.data(), cands, ids, lps);
      cand_snaps.resize(cands.size(), after);
    }
    if (cands.empty()) break;
    // Keep each candidate's snapshot with it through the selection.
    std::vector<size_t> order(cands.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    const size_t keep = std::min(order.size(), static_cast<size_t>(detail::width(cfg)));
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                      [&](size_t a, size_t b) { return cands[a].score > cands[b].score; });
    std::vector<Hypothesis> next;
    std::vector<SnapPtr> next_snaps;
    for (size_t k = 0; k < keep; ++k) {
      const detail::Candidate& c = cands[order[k]];
      next.push_back(detail::child(cfg, beam[static_cast<size_t>(c.parent)], c));
      next_snaps.push_back(cand_snaps[order[k]]);
    }
    beam = std::move(next);
    snaps = std::move(next_snaps);  // snapshots no beam holds any more are dropped here
  }
  return detail::result_of(beam);
}

}  // namespace core_beam_decode

}  // namespace orvikasr
