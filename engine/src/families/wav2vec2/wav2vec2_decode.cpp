// CTC decoding of wav2vec2 logits into tokens with a probability and a
// frame span each: greedy (runs collapsed) and the core's prefix beam search
// followed by a forward placement of the winning prefix on the frames.
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/decoding/ctc_beam.h"
#include "families/wav2vec2/wav2vec2.h"

namespace orvikasr {
namespace {

// The strict comparison resolves ties to the lowest id, which the run detection in both decoders
// depends on for stable results.
int32_t argmax(const float* row, int32_t V) {
  int32_t best = 0;
  for (int32_t v = 1; v < V; ++v) {
    if (row[v] > row[best]) best = v;
  }
  return best;
}

// Probability of token `id` in a row: 1 / sum exp(logit_v - logit_id).
float prob_of(const float* row, int32_t V, int32_t id) {
  // The term for id itself is 1, so s is at least 1 and the result at most 1. Two equal logits,
  // for instance, give 1 / 2.
  double s = 0.0;
  for (int32_t v = 0; v < V; ++v) s += std::exp(static_cast<double>(row[v]) - row[id]);
  return static_cast<float>(1.0 / s);
}

// The word delimiter "|" becomes a space; id must be a valid index into the token list.
std::string token_text(const wav2vec2_model& m, int32_t id) {
  const std::string& t = m.tokens[static_cast<size_t>(id)];
  return t == "|" ? std::string(" ") : t;
}

bool control_token(const std::string& t) { return t == "<s>" || t == "</s>" || t == "<unk>"; }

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
    // A run's probability is that of its first frame, not an average over the run.
    const float p = prob_of(row, V, id);
    int e = t;
    while (e + 1 < T && argmax(logits + static_cast<int64_t>(e + 1) * V, V) == id) ++e;
    // The logits may have more columns than there are tokens, so the id is checked before it is
    // used as an index.
    if (id != m.pad_token_id && id < vocab && !control_token(m.tokens[static_cast<size_t>(id)])) {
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
  core_ctc_beam::Config cfg;
  cfg.width = beam_width;
  cfg.margin = prune_margin;
  cfg.ties = core_ctc_beam::Ties::kEarlierKept;
  const std::vector<int32_t> prefix = core_ctc_beam::prefix_beam(logits, T, V, m.pad_token_id, cfg);
  if (prefix.empty()) return out;
  const auto vocab = static_cast<int32_t>(m.tokens.size());
  int q = 0;
  for (int32_t r : prefix) {
    if (r < 0 || r >= V || r >= vocab || q >= T) continue;
    int j = q;
    while (j < T && argmax(logits + static_cast<int64_t>(j) * V, V) != r) ++j;
    // A token that is nowhere the best from q on is dropped, and q stays put so the next token
    // searches the same frames.
    if (j >= T) continue;
    int e = j;
    while (e + 1 < T && argmax(logits + static_cast<int64_t>(e + 1) * V, V) == r) ++e;
    // Control tokens stay in this result with empty text, whereas the greedy decoder leaves them
    // out.
    std::string text;
    if (r < vocab && !control_token(m.tokens[static_cast<size_t>(r)])) text = token_text(m, r);
    out.push_back({std::move(text), r, prob_of(logits + static_cast<int64_t>(j) * V, V, r), j, e});
    q = e + 1;
  }
  return out;
}

}  // namespace orvikasr
