/*
 * Encodes vectors by exhaustive search, stage by stage, over a working copy of the input. The
 * per-stage entry point derives the squared norms, wraps the caller's tables as codebooks, runs
 * the flat encoder and regroups its codes by stage. Stages must run in order, since each reads the
 * residual the previous one left, while vectors do not affect one another.
 */
#include "core/kernels/rvq.h"

#include <cstdio>

namespace orvikasr {

namespace core_rvq {

bool encode_euclidean(const float* x, int n, int dim, const Codebook* stages, int n_stages, int* codes) {
  if (n_stages < 1 || dim < 1 || n < 1 || x == nullptr || stages == nullptr || codes == nullptr) return false;
  // Every stage is checked before the search starts, so a malformed last stage still leaves codes
  // untouched.
  for (int s = 0; s < n_stages; ++s) {
    const Codebook& cb = stages[s];
    if (cb.embed == nullptr || cb.norm == nullptr || cb.dim != dim || cb.K < 1) {
      std::fprintf(stderr, "core_rvq: stage %d malformed (embed=%p, norm=%p, dim=%d, K=%d)\n", s,
                   static_cast<const void*>(cb.embed), static_cast<const void*>(cb.norm), cb.dim, cb.K);
      return false;
    }
  }
  const size_t d = static_cast<size_t>(dim);
  std::vector<float> residual(x, x + static_cast<size_t>(n) * d);
  for (int s = 0; s < n_stages; ++s) {
    const Codebook& cb = stages[s];
    for (int t = 0; t < n; ++t) {
      float* r = residual.data() + static_cast<size_t>(t) * d;
      float best = -1e30f;
      int best_c = 0;
      for (int c = 0; c < cb.K; ++c) {
        const float* e = cb.embed + static_cast<size_t>(c) * d;
        float dot = 0.0f;
        for (size_t i = 0; i < d; ++i) dot += r[i] * e[i];
        // Squared distance is |r|² - 2 r·e + |e|², and |r|² is the same for every c, so the
        // largest score marks the nearest entry. With r = (3, 1), e = (2, 0) scores 12 - 4 = 8
        // (distance 2) and e = (3, 3) scores 24 - 18 = 6 (distance 4).
        const float score = 2.0f * dot - cb.norm[c];
        // The strict comparison keeps the lowest index on a tie.
        if (score > best) {
          best = score;
          best_c = c;
        }
      }
      codes[static_cast<size_t>(t) * static_cast<size_t>(n_stages) + static_cast<size_t>(s)] = best_c;
      const float* e = cb.embed + static_cast<size_t>(best_c) * d;
      for (size_t i = 0; i < d; ++i) r[i] -= e[i];
    }
  }
  return true;
}

bool encode_euclidean_per_stage(const float* x, int n, int dim, const float* const* embeds, const int* ks, int n_stages,
                                std::vector<std::vector<int32_t>>& out) {
  if (n_stages < 1 || dim < 1 || n < 1 || x == nullptr || embeds == nullptr || ks == nullptr) return false;
  const size_t d = static_cast<size_t>(dim);
  // The codebooks point into these vectors, so they must stay alive and unresized until the
  // encoder returns.
  std::vector<std::vector<float>> norms(static_cast<size_t>(n_stages));
  std::vector<Codebook> books(static_cast<size_t>(n_stages));
  for (int s = 0; s < n_stages; ++s) {
    if (embeds[s] == nullptr || ks[s] < 1) return false;
    std::vector<float>& nv = norms[static_cast<size_t>(s)];
    nv.resize(static_cast<size_t>(ks[s]));
    for (int c = 0; c < ks[s]; ++c) {
      const float* e = embeds[s] + static_cast<size_t>(c) * d;
      float acc = 0.0f;
      for (size_t i = 0; i < d; ++i) acc += e[i] * e[i];
      nv[static_cast<size_t>(c)] = acc;
    }
    books[static_cast<size_t>(s)] = Codebook{embeds[s], nv.data(), ks[s], dim};
  }
  std::vector<int> codes(static_cast<size_t>(n) * static_cast<size_t>(n_stages));
  if (!encode_euclidean(x, n, dim, books.data(), n_stages, codes.data())) return false;
  out.assign(static_cast<size_t>(n_stages), std::vector<int32_t>(static_cast<size_t>(n), 0));
  for (int s = 0; s < n_stages; ++s) {
    for (int t = 0; t < n; ++t) {
      // With 4 stages, vector 2 at stage 1 is read from codes[9] into out[1][2].
      out[static_cast<size_t>(s)][static_cast<size_t>(t)] =
          codes[static_cast<size_t>(t) * static_cast<size_t>(n_stages) + static_cast<size_t>(s)];
    }
  }
  return true;
}

}  // namespace core_rvq

}  // namespace orvikasr
