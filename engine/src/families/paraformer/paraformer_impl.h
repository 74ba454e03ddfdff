// Paraformer's host steps, for the family's own code and its tests: the CIF
// predictor's weights and its integrate-and-fire, and the text assembly of
// the decoder's choices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvikasr::paraformer_impl {

// The predictor's weights as host floats: conv [D, D, 3] at (o * D + i) * 3 + j
// (tap 0 the previous frame), bias [D], output weight [D] and bias.
struct CifWeights {
  std::vector<float> conv_w;
  std::vector<float> conv_b;
  std::vector<float> out_w;
  float out_b = 0.0f;
};

// Per-frame weights: sigmoid(c + u . ReLU(b + conv3(H))), H being T rows of D.
std::vector<float> cif_alphas(const CifWeights& w, const float* H, int32_t T, int32_t D);

// Integrate and fire: a token each time the running sum reaches 1.0
// (inclusive), the frame's remaining weight starting the next one; a
// remainder strictly above 0.45 after the last frame is one more token.
// N x D acoustic embeddings; n_tokens receives N.
std::vector<float> cif_fire(const std::vector<float>& alphas, const float* H, int32_t T, int32_t D,
                            int32_t& n_tokens);

// cif_alphas then cif_fire.
std::vector<float> cif_predict(const CifWeights& w, const float* H, int32_t T, int32_t D, int32_t& n_tokens);

// The lowest id of the largest value of each of the n rows of V logits;
// ids 0..2, V-1 and those past the vocabulary skipped; "x@@" pieces joined
// to the next one; one space between two ASCII letters of separate words.
std::string assemble_text(const float* logits, int32_t n, int32_t V, const std::vector<std::string>& vocab);

}  // namespace orvikasr::paraformer_impl
