// The successor-chain trick: weights with which a random-weight decoder
// decodes a planned token sequence end to end. Token embeddings are one-hot
// (token i lights hidden unit i), every block's output projections are
// near-zero (add them with GgufModel::add_tensor(..., scale = 1e-4f)), so the
// hidden state stays close to the one-hot of the current token, and the
// output head maps unit i to a large logit of the planned next token.
//
//   auto chain = SuccessorChain::plan(n_vocab, {bos, 5, 9, 7, eos});
//   m.add_tensor("token_embd.weight", {n_embd, n_vocab}, GGML_TYPE_F32, chain.embedding(n_embd));
//   m.add_tensor("output.weight", {n_embd, n_vocab}, GGML_TYPE_F32, chain.head(n_embd));
//   // greedy decoding from bos now yields 5, 9, 7, eos
//
// A model narrower than its vocabulary (n_embd < n_vocab) gets one unit per
// token of the plan instead (`fits` says whether they are few enough); the
// other tokens light no unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvikasr_testkit {

class SuccessorChain {
 public:
  // next[t] for each step of `sequence` (tokens not in it map to `fallback`).
  // ok() is false when a token of the sequence would need two different
  // successors, or a token lies outside [0, n_vocab).
  static SuccessorChain plan(int32_t n_vocab, const std::vector<int32_t>& sequence, int32_t fallback = 0);

  bool ok() const { return ok_; }
  int32_t n_vocab() const { return static_cast<int32_t>(next_.size()); }
  int32_t next(int32_t token) const { return next_.at(static_cast<size_t>(token)); }

  // [n_vocab rows][n_embd] (ggml shape {n_embd, n_vocab}): row i is one-hot
  // at unit(i).
  std::vector<float> embedding(int32_t n_embd) const;
  // [n_vocab rows][n_embd]: row j (logit of token j) has `gain` at every unit
  // i whose successor is j.
  std::vector<float> head(int32_t n_embd, float gain = 8.0f) const;
  // The unit token i lights at width n_embd: i itself when the width holds
  // the vocabulary, else its rank among the plan's tokens; -1 for none.
  int32_t unit(int32_t token, int32_t n_embd) const;
  // True when every token of the plan has a unit at width n_embd.
  bool fits(int32_t n_embd) const;
  // The units no token lights at width n_embd.
  std::vector<bool> free_units(int32_t n_embd) const;
  // The token ids greedy decoding yields from `start`, at most `max` of them,
  // stopping after `stop` (when not negative).
  std::vector<int32_t> decode(int32_t start, int32_t max, int32_t stop = -1) const;

 private:
  std::vector<int32_t> next_;
  std::vector<int32_t> rank_;  // rank among the plan's tokens, -1 outside it
  bool ok_ = false;
};

}  // namespace orvikasr_testkit
